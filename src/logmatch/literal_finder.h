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

  // What a search passed over before the occurrence it found (or before `to`).
  struct Passed {
    size_t newlines = 0;              // in [from, the occurrence or `to`)
    const char *lineStart = nullptr;  // just past the last of them; `from` when none
    // False only when no line in [from, lineStart) holds more than `lineMax`
    // bytes before its newline (true may be said of shorter lines as well).
    bool longLine = false;
  };

  // find, counting the newlines on the way in the same pass over the bytes.
  const char *findCounting(const char *from, const char *to, size_t lineMax, Passed &passed) const;

 private:
  std::string literal_;
  BytePair pair_{};
};

}  // namespace logmatch

#endif  // LOGMATCH_LITERAL_FINDER_H
