// logmatch: runs a regular expression over every line of a log file and
// reports each matching line with its offsets and captured substrings.
//
// Built with LOGMATCH_NO_JIT it is the plain reference form: fgets line by
// line and the interpreter on every line. The delivered form reads the file in
// large blocks, calls the matcher only on lines that can match and runs the
// JIT code; the tests hold the two to byte-identical output.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#if !defined(LOGMATCH_NO_JIT) && defined(__x86_64__)
#include <immintrin.h>
#define LOGMATCH_X86_64 1
#endif

const char *versionStr = "TeskVersion 1.0";

namespace {

template <auto Release>
struct Deleter {
  template <typename T>
  void operator()(T *handle) const {
    Release(handle);
  }
};
using CodePtr = std::unique_ptr<pcre2_code, Deleter<&pcre2_code_free>>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, Deleter<&pcre2_match_data_free>>;
using FilePtr = std::unique_ptr<FILE, Deleter<&fclose>>;
#ifndef LOGMATCH_NO_JIT
using MatchContextPtr = std::unique_ptr<pcre2_match_context, Deleter<&pcre2_match_context_free>>;
using JitStackPtr = std::unique_ptr<pcre2_jit_stack, Deleter<&pcre2_jit_stack_free>>;
#endif

// 255 as the shell sees it: the status the program has always used for a
// file it cannot examine.
constexpr int kFailure = 255;

// The whole match and capture groups 1 to 9; a match in which a higher group
// takes part yields 0.
constexpr uint32_t kOffsetPairs = 10;
// A read takes at most 4094 characters: fgets with a limit of 4095 into a
// 4096-byte buffer.
constexpr int kBufferSize = 4096;
constexpr int kReadLimit = kBufferSize - 1;
constexpr size_t kPieceMax = kReadLimit - 1;
constexpr int kNoMatch = PCRE2_ERROR_NOMATCH;

constexpr size_t kDigitsMax = 24;  // a 64-bit value with its sign

// Standard output, buffered here so that the first failed write is kept with
// its errno and reported once at the end.
class Report {
 public:
  void put(std::string_view text) {
    if (text.size() > sizeof buffer_ - used_) {
      flush();
      if (text.size() > sizeof buffer_) {
        writeOut(text.data(), text.size());
        return;
      }
    }
    memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }

  void putInt(long long value) {
    char digits[kDigitsMax];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    put(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
  }

  // Room for `size` bytes (at most the buffer's size) to be written straight
  // in, then handed back with commit.
  char *reserve(size_t size) {
    if (size > sizeof buffer_ - used_) flush();
    return buffer_ + used_;
  }
  void commit(const char *end) { used_ = static_cast<size_t>(end - buffer_); }

  // Writes what is buffered; false once any write has failed.
  bool flush() {
    writeOut(buffer_, used_);
    used_ = 0;
    return error_ == 0;
  }

  int error() const { return error_; }

 private:
  void writeOut(const char *data, size_t size) {
    while (size > 0 && error_ == 0) {
      const ssize_t n = write(STDOUT_FILENO, data, size);
      if (n < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
  }

  char buffer_[1 << 18];
  size_t used_ = 0;
  int error_ = 0;
};

Report report;

// Offsets print as the signed ints of the classic offset vector: an unset one is -1.
long long classicOffset(PCRE2_SIZE offset) {
  return offset == PCRE2_UNSET ? -1 : static_cast<long long>(offset);
}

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

#ifndef LOGMATCH_NO_JIT
bool patternSetsLimit(const pcre2_code *code) {
  uint32_t limit = 0;
  return pcre2_pattern_info(code, PCRE2_INFO_MATCHLIMIT, &limit) == 0 ||
         pcre2_pattern_info(code, PCRE2_INFO_DEPTHLIMIT, &limit) == 0 ||
         pcre2_pattern_info(code, PCRE2_INFO_HEAPLIMIT, &limit) == 0;
}
#endif

// Matches one subject with the interpreter's result, through the JIT code
// where the pattern has it.
class LineMatcher {
 public:
  explicit LineMatcher(pcre2_code *code)
      : code_(code), matchData_(pcre2_match_data_create(kOffsetPairs, nullptr)) {
#ifndef LOGMATCH_NO_JIT
    // The JIT takes no depth or heap limit and counts the match limit its own
    // way, so a pattern that sets one of them is left to the interpreter.
    if (patternSetsLimit(code_) || pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) != 0) return;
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
#endif
  }

  bool ready() const { return matchData_ != nullptr; }
  pcre2_match_data *matchData() const { return matchData_.get(); }

  int match(std::string_view subject) {
    const auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
#ifndef LOGMATCH_NO_JIT
    if (jit_) {
      // pcre2_match, unlike the JIT's own entry, applies the pattern's
      // start-of-pattern options and the UTF check before running the code.
      const int ret =
          pcre2_match(code_, text, subject.size(), 0, 0, matchData_.get(), jitContext_.get());
      if (ret >= kNoMatch) return ret;
      return pcre2_match(code_, text, subject.size(), 0, PCRE2_NO_JIT, matchData_.get(), nullptr);
    }
#endif
    return pcre2_match(code_, text, subject.size(), 0, 0, matchData_.get(), nullptr);
  }

 private:
  pcre2_code *code_;
  MatchDataPtr matchData_;
#ifndef LOGMATCH_NO_JIT
  MatchContextPtr jitContext_;
  JitStackPtr jitStack_;
  bool jit_ = false;
#endif
};

// Writes into room reserved for a whole record.
class Appender {
 public:
  explicit Appender(char *at) : at_(at) {}
  void text(std::string_view text) {
    memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void number(long long value) { at_ = std::to_chars(at_, at_ + kDigitsMax, value).ptr; }
  const char *end() const { return at_; }

 private:
  char *at_;
};

void reportMatch(int line, int ret, std::string_view subject, pcre2_match_data *matchData) {
  // A matcher error leaves the offsets of an earlier line in the match data:
  // nothing of them belongs to this line.
  const int groups = ret < kNoMatch ? 0 : ret;
  // The fixed texts of a line take less than 64 bytes with their numbers; the
  // first line holds the subject and no group is longer: at most twelve times
  // 4158 bytes, well inside the buffer.
  Appender out(report.reserve((2 + groups) * (64 + subject.size())));
  out.text("\nLine ");
  out.number(line);
  out.text(" matches ");
  out.number(ret);
  out.text(" '");
  out.text(subject);
  out.text("'\n");
  if (ret >= kNoMatch) {
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(matchData);
    out.text("Match is substring ");
    out.number(classicOffset(ovector[0]));
    out.text(":");
    out.number(classicOffset(ovector[1]));
    out.text("\n");
    for (int i = 1; i < ret; i++) {
      const PCRE2_SIZE start = ovector[2 * i];
      const PCRE2_SIZE end = ovector[2 * i + 1];
      out.text("Substring ");
      out.number(i);
      out.text(" is '");
      // A group that did not take part prints as empty text.
      if (start != PCRE2_UNSET && start < end && end <= subject.size()) {
        out.text(subject.substr(start, end - start));
      }
      out.text("'\n");
    }
  }
  report.commit(out.end());
}

struct Counts {
  int line = 0;
  int match = 0;
};

void scanPiece(std::string_view piece, LineMatcher &matcher, Counts &counts) {
  counts.line++;
  // The subject ends at the first NUL, whatever the read took in past it.
  const std::string_view subject = piece.substr(0, std::min(piece.find('\0'), piece.size()));
  const int ret = matcher.match(subject);
  if (ret == kNoMatch) return;
  reportMatch(counts.line, ret, subject, matcher.matchData());
  counts.match++;
}

#ifdef LOGMATCH_NO_JIT

// Reads the file line by line; the result is 0 at its end or the errno of a
// failed read.
int scanLines(FILE *file, LineMatcher &matcher, Counts &counts) {
  char buffer[kBufferSize];
  while (fgets(buffer, kReadLimit, file) != nullptr) {
    scanPiece(std::string_view(buffer, strlen(buffer)), matcher, counts);
  }
  return ferror(file) ? errno : 0;
}

#else

// A text that every match must contain: the literal characters that open the
// pattern, when nothing can make them optional. Lines without it cannot
// match, and the interpreter says so on them without running into any limit,
// so they need not be matched at all. Empty when there is no such text.
std::string requiredLiteral(const char *re, const pcre2_code *code) {
  const std::string_view pattern(re);
  // An alternative (wherever the bar stands) may do without the opening text.
  if (pattern.find('|') != std::string_view::npos) return {};
  // Start-of-pattern items and option settings (case, UTF, extended, limits)
  // all start with '(', but the compiled options are checked as well.
  uint32_t options = 0;
  pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &options);
  if ((options & ~PCRE2_ANCHORED) != 0 || patternSetsLimit(code)) return {};

  size_t start = 0;
  if (pattern.starts_with('^')) start = 1;
  size_t end = start;
  constexpr std::string_view kSpecial = "\\^$.[]|(){}?*+#";
  while (end < pattern.size() && pattern[end] >= 0x20 && pattern[end] < 0x7f &&
         kSpecial.find(pattern[end]) == std::string_view::npos) {
    end++;
  }
  // A quantifier after the run may make its last character optional, also
  // across a comment or an empty \Q\E: that character is left out.
  if (end < pattern.size() && end > start) end--;
  if (end == start) return {};

  // The library's own analysis must agree on the first character.
  uint32_t firstType = 0;
  uint32_t firstUnit = 0;
  pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &firstType);
  pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &firstUnit);
  if (firstType != 1 || firstUnit != static_cast<unsigned char>(pattern[start])) return {};
  return std::string(pattern.substr(start, end - start));
}

// Where two bytes of a literal stand at their distances from its start.
struct BytePair {
  char first;
  size_t firstAt;
  char second;
  size_t secondAt;  // not less than firstAt
};

#ifdef LOGMATCH_X86_64
// The block scans, sixteen bytes at a time on every x86-64 and thirty-two
// where the processor has AVX2.
const bool haveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

// The first start in [at, last] where the literal is found, or null; starts
// too near `end` for a whole vector are left to the caller, which gets the
// start to go on from in `resume`.
template <typename Verify>
const char *findPairSse2(const char *at, const char *last, const char *end, const BytePair &pair,
                         Verify verify, const char *&resume) {
  const __m128i first = _mm_set1_epi8(pair.first);
  const __m128i second = _mm_set1_epi8(pair.second);
  for (; end - at >= static_cast<ptrdiff_t>(pair.secondAt + 16); at += 16) {
    const auto a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + pair.firstAt));
    const auto b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + pair.secondAt));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    for (; mask != 0; mask &= mask - 1) {
      const char *candidate = at + __builtin_ctz(mask);
      if (candidate > last) {
        resume = end;
        return nullptr;
      }
      if (verify(candidate)) return candidate;
    }
  }
  resume = at;
  return nullptr;
}

template <typename Verify>
__attribute__((target("avx2"))) const char *findPairAvx2(const char *at, const char *last,
                                                         const char *end, const BytePair &pair,
                                                         Verify verify, const char *&resume) {
  const __m256i first = _mm256_set1_epi8(pair.first);
  const __m256i second = _mm256_set1_epi8(pair.second);
  const auto maskAt = [&](const char *p) __attribute__((target("avx2"))) {
    const auto a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + pair.firstAt));
    const auto b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + pair.secondAt));
    return _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second));
  };
  for (; end - at >= static_cast<ptrdiff_t>(pair.secondAt + 64); at += 64) {
    const __m256i m0 = maskAt(at);
    const __m256i m1 = maskAt(at + 32);
    if (_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) continue;
    uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(m0)) |
                    (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(m1))) << 32);
    for (; mask != 0; mask &= mask - 1) {
      const char *candidate = at + __builtin_ctzll(mask);
      if (candidate > last) {
        resume = end;
        return nullptr;
      }
      if (verify(candidate)) return candidate;
    }
  }
  resume = at;
  return nullptr;
}

size_t countNewlinesSse2(const char *&from, const char *to) {
  size_t count = 0;
  const __m128i newline = _mm_set1_epi8('\n');
  while (to - from >= 16) {
    // Byte counters that would overflow after 255 rounds, summed before.
    __m128i counters = _mm_setzero_si128();
    const int rounds = static_cast<int>(std::min<ptrdiff_t>((to - from) / 16, 255));
    for (int r = 0; r < rounds; r++, from += 16) {
      const auto bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, newline));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  return count;
}

__attribute__((target("avx2"))) size_t countNewlinesAvx2(const char *&from, const char *to) {
  size_t count = 0;
  const __m256i newline = _mm256_set1_epi8('\n');
  while (to - from >= 32) {
    __m256i counters = _mm256_setzero_si256();
    const int rounds = static_cast<int>(std::min<ptrdiff_t>((to - from) / 32, 255));
    for (int r = 0; r < rounds; r++, from += 32) {
      const auto bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from));
      counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(bytes, newline));
    }
    const __m256i sums = _mm256_sad_epu8(counters, _mm256_setzero_si256());
    count += static_cast<size_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<size_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<size_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<size_t>(_mm256_extract_epi64(sums, 3));
  }
  return count;
}
#endif

size_t countNewlines(const char *from, const char *to) {
  size_t count = 0;
#ifdef LOGMATCH_X86_64
  count = haveAvx2 ? countNewlinesAvx2(from, to) : countNewlinesSse2(from, to);
#endif
  return count + static_cast<size_t>(std::count(from, to, '\n'));
}

// Finds a literal text in a block, looking first for two of its bytes that are
// rare in log text, at their distance apart.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string literal) : literal_(std::move(literal)) {
    if (literal_.size() < 2) return;
    // Bytes in falling order of how often they turn up in logs; any other byte
    // counts as rarer than all of these.
    constexpr std::string_view kCommon =
        " e0t1a2o3i4n5s6r7h8l9d:c.u-m/p=f_gwyb,vkESTRAIONCLDPMUxjqzG";
    const auto rarity = [&](size_t at) {
      const size_t found = kCommon.find(literal_[at]);
      return found == std::string_view::npos ? 0 : kCommon.size() - found;
    };
    size_t rare1 = 0;
    for (size_t i = 1; i < literal_.size(); i++) {
      if (rarity(i) < rarity(rare1)) rare1 = i;
    }
    // The second byte, a different one where the literal has one.
    size_t rare2 = rare1 == 0 ? 1 : 0;
    for (size_t i = 0; i < literal_.size(); i++) {
      if (i == rare1) continue;
      const bool differs = literal_[i] != literal_[rare1];
      const bool bestDiffers = literal_[rare2] != literal_[rare1];
      if ((differs && !bestDiffers) || (differs == bestDiffers && rarity(i) < rarity(rare2))) {
        rare2 = i;
      }
    }
    if (rare2 < rare1) std::swap(rare1, rare2);
    pair_ = {literal_[rare1], rare1, literal_[rare2], rare2};
  }

  bool empty() const { return literal_.empty(); }

  // The first occurrence lying wholly in [from, to), or null.
  const char *find(const char *from, const char *to) const {
    const size_t length = literal_.size();
    if (static_cast<size_t>(to - from) < length) return nullptr;
    if (length == 1) return static_cast<const char *>(memchr(from, literal_[0], to - from));
    const char *last = to - length;  // the last place an occurrence can start
    const char *at = from;
#ifdef LOGMATCH_X86_64
    const auto verify = [&](const char *candidate) {
      return memcmp(candidate, literal_.data(), length) == 0;
    };
    const char *found = haveAvx2 ? findPairAvx2(at, last, to, pair_, verify, at)
                                 : findPairSse2(at, last, to, pair_, verify, at);
    if (found != nullptr) return found;
#endif
    for (; at <= last; at++) {
      at = static_cast<const char *>(memchr(at, literal_[0], last - at + 1));
      if (at == nullptr) return nullptr;
      if (memcmp(at, literal_.data(), length) == 0) return at;
    }
    return nullptr;
  }

 private:
  std::string literal_;
  BytePair pair_{};
};

// Small enough for the block to stay in the processor's cache between the
// read and the scans over it.
constexpr size_t kReadSize = 1 << 17;

// Reads the file in large blocks and cuts them into the pieces fgets with a
// limit of 4095 would return: up to and including a newline, at most 4094
// characters, the rest of the file at its end.
class BlockScanner {
 public:
  BlockScanner(char *block, LineMatcher &matcher, const LiteralFinder &finder, Counts &counts)
      : block_(block), matcher_(matcher), finder_(finder), counts_(counts) {}

  // 0 at the end of the file or the errno of a failed read. A piece cut short
  // by a failed read is not scanned, as fgets drops it.
  int scan(int fd) {
    size_t held = 0;
    for (;;) {
      const ssize_t n = read(fd, block_ + held, kReadSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      held += static_cast<size_t>(n);
      const bool atEnd = n == 0;
      const size_t used = atEnd || finder_.empty() ? scanAll(held, atEnd) : scanCandidates(held);
      if (atEnd) return 0;
      // What is left is the start of a piece whose end has not been read.
      memmove(block_, block_ + used, held - used);
      held -= used;
    }
  }

 private:
  // The end of the piece that starts at `at`, or null when it is not all here.
  const char *pieceEnd(const char *at, const char *end, bool atEnd) const {
    const size_t room = std::min<size_t>(end - at, kPieceMax);
    if (const void *newline = memchr(at, '\n', room)) return static_cast<const char *>(newline) + 1;
    if (room == kPieceMax || (atEnd && at < end)) return at + room;
    return nullptr;
  }

  size_t scanAll(size_t held, bool atEnd) {
    const char *at = block_;
    const char *end = block_ + held;
    while (const char *next = pieceEnd(at, end, atEnd)) {
      scanPiece(std::string_view(at, next - at), matcher_, counts_);
      at = next;
    }
    return at - block_;
  }

  // Counts the pieces of whole lines in [at, to) (`to` just past a newline).
  void countLines(const char *at, const char *to) {
    while (at < to) {
      // Every newline in the next 4094 characters ends one piece: the first
      // piece starts at `at`, and the lines after it are shorter still.
      const size_t room = std::min<size_t>(to - at, kPieceMax);
      const auto newline = static_cast<const char *>(memrchr(at, '\n', room));
      if (newline == nullptr) {
        counts_.line++;
        at += kPieceMax;
        continue;
      }
      counts_.line += static_cast<int>(countNewlines(at, newline + 1));
      at = newline + 1;
    }
  }

  // Scans only the pieces that hold the literal and counts the others.
  size_t scanCandidates(size_t held) {
    const char *at = block_;
    const char *end = block_ + held;
    for (;;) {
      const char *hit = finder_.find(at, end);
      const char *upTo = hit != nullptr ? hit : end;
      const auto newline = static_cast<const char *>(memrchr(at, '\n', upTo - at));
      const char *lineStart = newline != nullptr ? newline + 1 : at;
      countLines(at, lineStart);
      // Pieces of a long line before the one that holds `upTo` are full ones.
      const size_t fullPieces = (upTo - lineStart) / kPieceMax;
      counts_.line += static_cast<int>(fullPieces);
      at = lineStart + fullPieces * kPieceMax;
      if (hit == nullptr) return at - block_;
      const char *next = pieceEnd(at, end, false);
      if (next == nullptr) return at - block_;
      scanPiece(std::string_view(at, next - at), matcher_, counts_);
      at = next;
    }
  }

  char *block_;
  LineMatcher &matcher_;
  const LiteralFinder &finder_;
  Counts &counts_;
};

// Room for one read after the unfinished piece kept from the last one.
char scanBlock[kPieceMax + kReadSize];

#endif

void keepStandardStreamsOpen() {
  // A closed standard descriptor would be taken by the log file, and the
  // report would go to it.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) _exit(kFailure);
  }
}

void printUsage(const char *program) {
  fprintf(stderr, "Usage: %s filename regex\n\n", program);
  fprintf(stderr,
          "This program uses the same PCRE library, that Orrery uses, and will allow you to "
          "test regular expressions against logfiles\n");
}

void printHelp(const char *program) {
  report.put("Usage: ");
  report.put(program);
  report.put(" filename regex\n       ");
  report.put(program);
  report.put(
      " --help | --version\n\n"
      "This program uses the same PCRE library, that Orrery uses, and will allow you to test "
      "regular expressions against logfiles\n\n"
      "Each line of the file (pieces of at most 4094 characters) that the regex matches is\n"
      "printed with its match offsets and captured substrings, then the line and match counts.\n\n"
      "Options, given alone in place of filename and regex:\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and the PCRE2 version in use, and exit\n\n"
      "Exit status: 0 when the whole file was scanned and reported, 255 on any failure.\n");
}

void printVersion() {
  // The version text is 24 code units at most, with its NUL.
  char pcreVersion[64] = "";
  pcre2_config(PCRE2_CONFIG_VERSION, pcreVersion);
  report.put("logmatch " TARN_VERSION " (PCRE2 ");
  report.put(pcreVersion);
  report.put(")\n");
}

// Writes out the report; a failed write turns the status into a failure.
int finish(int status) {
  if (!report.flush() || close(STDOUT_FILENO) != 0) {
    fprintf(stderr, "logmatch: write error: %s\n",
            strerror(report.error() ? report.error() : errno));
    return kFailure;
  }
  return status;
}

}  // namespace

int scan_file(const char *filename, const char *re) {
  Counts counts;
  if (filename == nullptr || re == nullptr) {
    fprintf(stderr, "scan_file: invalid args\n");
    return -1;
  }

  CodePtr p = compilePattern(re);
  if (!p) return -1;
  LineMatcher matcher(p.get());
  if (!matcher.ready()) {
    fprintf(stderr, "scan_file: out of memory\n");
    return -1;
  }

  FilePtr file(fopen(filename, "r"));
  if (!file) {
    perror("fopen file failed");
    return -1;
  }

#ifdef LOGMATCH_NO_JIT
  const int readError = scanLines(file.get(), matcher, counts);
#else
  const LiteralFinder finder(requiredLiteral(re, p.get()));
  BlockScanner scanner(scanBlock, matcher, finder, counts);
  const int readError = scanner.scan(fileno(file.get()));
#endif
  file.reset();
  report.put("read ");
  report.putInt(counts.line);
  report.put(" lines, ");
  report.putInt(counts.match);
  report.put(" matches\n");
  if (readError != 0) {
    // The counts come first where both streams share a terminal.
    report.flush();
    fprintf(stderr, "logmatch: read error: %s\n", strerror(readError));
    return -1;
  }
  return 0;
}

int main(int argc, char **argv) {
  keepStandardStreamsOpen();
  const char *program = argc > 0 ? argv[0] : "logmatch";
  // Options stand alone: two arguments are a file name and a pattern, whatever
  // they look like, as they always were.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printHelp(program);
    return finish(0);
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printVersion();
    return finish(0);
  }
  if (argc != 3) {
    printUsage(program);
    return kFailure;
  }

  struct stat info;
  if (stat(argv[1], &info) != 0) {
    fprintf(stderr, "failed to stat %s, %d\n", argv[1], errno);
    return kFailure;
  }
  if (!S_ISREG(info.st_mode)) {
    fprintf(stderr, "%s is not a regular file\n", argv[1]);
    return kFailure;
  }

  const int result = scan_file(argv[1], argv[2]);
  return finish(result == 0 ? 0 : kFailure);
}
