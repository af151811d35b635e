// The compiled pattern and the matcher that runs it over one subject at a
// time, with the interpreter's results whichever engine runs.
#ifndef LOGMATCH_MATCHER_H
#define LOGMATCH_MATCHER_H

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string_view>

namespace logmatch {

template <auto Release>
struct Deleter {
  template <typename T>
  void operator()(T *handle) const {
    Release(handle);
  }
};
using CodePtr = std::unique_ptr<pcre2_code, Deleter<&pcre2_code_free>>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, Deleter<&pcre2_match_data_free>>;
using MatchContextPtr = std::unique_ptr<pcre2_match_context, Deleter<&pcre2_match_context_free>>;
using JitStackPtr = std::unique_ptr<pcre2_jit_stack, Deleter<&pcre2_jit_stack_free>>;

// The whole match and capture groups 1 to 9; a match in which a higher group
// takes part yields 0.
constexpr uint32_t kOffsetPairs = 10;

// compilePattern compiles `re` with no options; on failure it prints
// "pcre_compile failed '<message>'" on standard error and returns null.
CodePtr compilePattern(const char *re);

// patternSetsLimit is true when the pattern sets its own match, depth or heap limit.
bool patternSetsLimit(const pcre2_code *code);

enum class Engine { interpreter, jit };

// prepareJit compiles the JIT code of `code` where the pattern allows it; once,
// before any matcher of the pattern is made.
void prepareJit(pcre2_code *code);

class LineMatcher {
 public:
  // The pattern stays the caller's. With Engine::jit the JIT code runs where
  // the pattern allows it (prepareJit must have been called on it). The match
  // data holds `pairs` offset pairs.
  LineMatcher(const pcre2_code *code, Engine engine, uint32_t pairs = kOffsetPairs);

  bool ready() const { return matchData_ != nullptr; }
  pcre2_match_data *matchData() const { return matchData_.get(); }

  int match(std::string_view subject, PCRE2_SIZE start = 0, uint32_t options = 0);

 private:
  void setUpJit();

  const pcre2_code *code_;
  MatchDataPtr matchData_;
  MatchContextPtr jitContext_;
  JitStackPtr jitStack_;
  bool jit_ = false;
};

}  // namespace logmatch

#endif  // LOGMATCH_MATCHER_H
