// Finding a literal that every match must hold, and counting newlines, over
// whole blocks of text: the vector code of the program lives here alone.
#ifndef LOGMATCH_LITERAL_FINDER_H
#define LOGMATCH_LITERAL_FINDER_H

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <string>

namespace logmatch {

// requiredLiteral gives a text that every match of `code` (compiled from
// `re`) must contain: the literal characters that open the pattern, when
// nothing can make them optional. Empty when there is no such text.
std::string requiredLiteral(const char *re, const pcre2_code *code);

// countNewlines counts the newline bytes in [from, to).
size_t countNewlines(const char *from, const char *to);

// Where two bytes of a literal stand at their distances from its start.
struct BytePair {
  char first;
  size_t firstAt;
  char second;
  size_t secondAt;  // not less than firstAt
};

// Finds a literal text in a block, looking first for two of its bytes that are
// rare in log text, at their distance apart.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string literal);

  bool empty() const { return literal_.empty(); }

  // The first occurrence lying wholly in [from, to), or null.
  const char *find(const char *from, const char *to) const;

 private:
  std::string literal_;
  BytePair pair_{};
};

}  // namespace logmatch

#endif  // LOGMATCH_LITERAL_FINDER_H
