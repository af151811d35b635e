#include "matcher.h"

#include <algorithm>
#include <cstdio>

namespace logmatch {

CodePtr compilePattern(const char *re) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re), PCRE2_ZERO_TERMINATED, 0, &errorCode,
                             &errorOffset, nullptr));
  if (!code) {
    // 256 bytes hold every message the library has.
    PCRE2_UCHAR errorText[256];
    pcre2_get_error_message(errorCode, errorText, sizeof errorText);
    fprintf(stderr, "pcre_compile failed '%s'\n", reinterpret_cast<const char *>(errorText));
  }
  return code;
}

bool patternSetsLimit(const pcre2_code *code) {
  uint32_t limit = 0;
  return pcre2_pattern_info(code, PCRE2_INFO_MATCHLIMIT, &limit) == 0 ||
         pcre2_pattern_info(code, PCRE2_INFO_DEPTHLIMIT, &limit) == 0 ||
         pcre2_pattern_info(code, PCRE2_INFO_HEAPLIMIT, &limit) == 0;
}

void prepareJit(pcre2_code *code) {
  // The JIT takes no depth or heap limit and counts the match limit its own
  // way, so a pattern that sets one of them is left to the interpreter.
  if (!patternSetsLimit(code)) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
}

LineMatcher::LineMatcher(const pcre2_code *code, Engine engine, uint32_t pairs)
    : code_(code), matchData_(pcre2_match_data_create(pairs, nullptr)) {
  if (engine == Engine::jit) setUpJit();
}

void LineMatcher::setUpJit() {
  if (patternSetsLimit(code_)) return;
  // (*NO_JIT) compiles without error and without code.
  size_t jitSize = 0;
  if (pcre2_pattern_info(code_, PCRE2_INFO_JITSIZE, &jitSize) != 0 || jitSize == 0) return;
  jitContext_.reset(pcre2_match_context_create(nullptr));
  // Four nested groups repeated over a 4094-character line take some
  // 300 KiB; a line that needs more than this is left to the interpreter.
  // The stack is reserved once and touched only as deep as a match goes.
  jitStack_.reset(pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr));
  if (!jitContext_ || !jitStack_) return;
  pcre2_jit_stack_assign(jitContext_.get(), nullptr, jitStack_.get());
  // The JIT counts fewer steps than the interpreter for the same work (a
  // thirteenth for a twelve-way alternation). Where it gives up, the line
  // is matched again by the interpreter with its own limit, so a low limit
  // here leaves the interpreter to decide every line that comes near it.
  uint32_t interpreterLimit = 0;
  pcre2_config(PCRE2_CONFIG_MATCHLIMIT, &interpreterLimit);
  pcre2_set_match_limit(jitContext_.get(), std::max<uint32_t>(interpreterLimit / 1000, 1));
  jit_ = true;
}

int LineMatcher::match(std::string_view subject, PCRE2_SIZE start, uint32_t options) {
  const auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  if (jit_) {
    // pcre2_match, unlike the JIT's own entry, applies the pattern's
    // start-of-pattern options and the UTF check before running the code.
    // Options the JIT lacks (PCRE2_ANCHORED) make it run the interpreter
    // with the JIT's low limit, so any failure is decided again below.
    const int ret = pcre2_match(code_, text, subject.size(), start, options, matchData_.get(),
                                jitContext_.get());
    if (ret >= PCRE2_ERROR_NOMATCH) return ret;
    return pcre2_match(code_, text, subject.size(), start, options | PCRE2_NO_JIT, matchData_.get(),
                       nullptr);
  }
  return pcre2_match(code_, text, subject.size(), start, options, matchData_.get(), nullptr);
}

}  // namespace logmatch
