#include "literal_finder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "matcher.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define LOGMATCH_X86_64 1
#endif

namespace logmatch {

// Lines without the literal cannot match, and the interpreter says so on them
// without running into any limit, so they need not be matched at all.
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

namespace {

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

// The pair's matches at the 32 starts from `p`: each byte all ones where the
// first byte and the second byte of the pair stand at their distance.
__attribute__((target("avx2"))) inline __m256i pairMatchesAvx2(const char *p, const BytePair &pair,
                                                               __m256i first, __m256i second) {
  const auto a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + pair.firstAt));
  const auto b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + pair.secondAt));
  return _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second));
}

// One bit a byte of two byte masks, the first one's in the low half.
__attribute__((target("avx2"))) inline uint64_t bitsOf(__m256i low, __m256i high) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32);
}

template <typename Verify>
__attribute__((target("avx2"))) const char *findPairAvx2(const char *at, const char *last,
                                                         const char *end, const BytePair &pair,
                                                         Verify verify, const char *&resume) {
  const __m256i first = _mm256_set1_epi8(pair.first);
  const __m256i second = _mm256_set1_epi8(pair.second);
  for (; end - at >= static_cast<ptrdiff_t>(pair.secondAt + 64); at += 64) {
    const __m256i m0 = pairMatchesAvx2(at, pair, first, second);
    const __m256i m1 = pairMatchesAvx2(at + 32, pair, first, second);
    if (_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) continue;
    uint64_t mask = bitsOf(m0, m1);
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

// findPairAvx2 that also counts the newlines before the occurrence in the
// same 64-byte steps, in byte counters summed every window of 31 steps (so
// that no counter passes 62). A line of more than 4093 bytes holds a whole
// window without a newline, which `longLine` tells (shorter lines can do so
// too). Returns null, with `at` where the steps stopped, when there is no
// occurrence in them.
template <typename Verify>
__attribute__((target("avx2,popcnt"))) const char *findPairCountingAvx2(
    const char *&at, const char *last, const char *end, const BytePair &pair, Verify verify,
    LiteralFinder::Passed &passed) {
  constexpr int kWindow = 31;
  const __m256i first = _mm256_set1_epi8(pair.first);
  const __m256i second = _mm256_set1_epi8(pair.second);
  const __m256i newline = _mm256_set1_epi8('\n');
  const auto newlinesAt = [&](const char *p) __attribute__((target("avx2"))) {
    return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), newline);
  };
  __m256i sums = _mm256_setzero_si256();  // four 64-bit sums of the windows summed
  __m256i counters = _mm256_setzero_si256();
  int steps = 0;
  bool emptyWindow = false;
  const auto sumWindow = [&]() __attribute__((target("avx2"))) {
    const __m256i window = _mm256_sad_epu8(counters, _mm256_setzero_si256());
    emptyWindow |= steps == kWindow && _mm256_testz_si256(window, window);
    sums = _mm256_add_epi64(sums, window);
    counters = _mm256_setzero_si256();
    steps = 0;
  };
  const auto total = [&]() __attribute__((target("avx2"))) {
    sumWindow();
    return static_cast<size_t>(_mm256_extract_epi64(sums, 0)) +
           static_cast<size_t>(_mm256_extract_epi64(sums, 1)) +
           static_cast<size_t>(_mm256_extract_epi64(sums, 2)) +
           static_cast<size_t>(_mm256_extract_epi64(sums, 3));
  };
  for (; end - at >= static_cast<ptrdiff_t>(pair.secondAt + 64); at += 64) {
    const __m256i n0 = newlinesAt(at);
    const __m256i n1 = newlinesAt(at + 32);
    const __m256i m0 = pairMatchesAvx2(at, pair, first, second);
    const __m256i m1 = pairMatchesAvx2(at + 32, pair, first, second);
    if (!_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) {
      uint64_t mask = bitsOf(m0, m1);
      bool pastLast = false;
      for (; mask != 0; mask &= mask - 1) {
        const int offset = __builtin_ctzll(mask);
        const char *candidate = at + offset;
        if (candidate > last) {
          pastLast = true;
          break;
        }
        if (!verify(candidate)) continue;
        const uint64_t before = bitsOf(n0, n1) & ((uint64_t{1} << offset) - 1);
        passed.newlines = total() + static_cast<size_t>(__builtin_popcountll(before));
        passed.longLine = emptyWindow;
        return candidate;
      }
      // The steps end here; the bytes left are searched one by one.
      if (pastLast) break;
    }
    counters = _mm256_sub_epi8(counters, _mm256_add_epi8(n0, n1));
    if (++steps == kWindow) sumWindow();
  }
  passed.newlines = total();
  passed.longLine = emptyWindow;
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

}  // namespace

size_t countNewlines(const char *from, const char *to) {
  size_t count = 0;
#ifdef LOGMATCH_X86_64
  count = haveAvx2 ? countNewlinesAvx2(from, to) : countNewlinesSse2(from, to);
#endif
  return count + static_cast<size_t>(std::count(from, to, '\n'));
}

LiteralFinder::LiteralFinder(std::string literal) : literal_(std::move(literal)) {
  // One byte is found as a pair of itself.
  if (literal_.size() == 1) pair_ = {literal_[0], 0, literal_[0], 0};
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

const char *LiteralFinder::find(const char *from, const char *to) const {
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

namespace {

// The newlines in [from, to) one byte at a time, for the few bytes the vector
// steps leave; `passed.lineStart` is where the line open at `from` starts.
void countPassed(const char *from, const char *to, size_t lineMax, LiteralFinder::Passed &passed) {
  for (const char *at = from; at < to; at++) {
    if (*at != '\n') continue;
    passed.newlines++;
    passed.longLine |= static_cast<size_t>(at - passed.lineStart) > lineMax;
    passed.lineStart = at + 1;
  }
}

// Where the line that holds `at` starts, no earlier than `from`.
const char *lineStartBefore(const char *from, const char *at) {
  const auto newline = static_cast<const char *>(memrchr(from, '\n', at - from));
  return newline != nullptr ? newline + 1 : from;
}

}  // namespace

const char *LiteralFinder::findCounting(const char *from, const char *to, size_t lineMax,
                                        Passed &passed) const {
  passed = {0, from, false};
  const char *at = from;
#ifdef LOGMATCH_X86_64
  // The vector steps tell long lines apart from lines of at most 2 * 1984 - 1
  // bytes only.
  constexpr size_t kVectorLineMax = 3967;
  if (haveAvx2 && lineMax >= kVectorLineMax && !literal_.empty() &&
      static_cast<size_t>(to - from) >= literal_.size()) {
    const size_t length = literal_.size();
    const auto verify = [&](const char *candidate) {
      return memcmp(candidate, literal_.data(), length) == 0;
    };
    const char *found = findPairCountingAvx2(at, to - length, to, pair_, verify, passed);
    passed.lineStart = lineStartBefore(from, found != nullptr ? found : at);
    // No line in a stretch of that size is long.
    if (static_cast<size_t>(passed.lineStart - from) <= lineMax) passed.longLine = false;
    if (found != nullptr) return found;
  }
#endif
  const char *found = find(at, to);
  const char *stop = found != nullptr ? found : to;
  if (at == from) {
    // Nothing was counted yet: the vectors count, and a line is called long
    // wherever one could be.
    passed.lineStart = lineStartBefore(from, stop);
    passed.newlines = countNewlines(from, passed.lineStart);
    passed.longLine = static_cast<size_t>(passed.lineStart - from) > lineMax;
    return found;
  }
  // The bytes the vector steps left.
  countPassed(at, stop, lineMax, passed);
  return found;
}

}  // namespace logmatch
