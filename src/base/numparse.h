// Reading numbers the way atoi and atoll do, without their undefined
// behaviour on overflow.
#ifndef TARN_BASE_NUMPARSE_H
#define TARN_BASE_NUMPARSE_H

#include <cstdint>
#include <limits>
#include <string_view>

namespace tarn::detail {

// Skips leading blanks (space, \t, \n, \v, \f, \r), takes one optional sign,
// then decimal digits up to the first other character; no digits give 0.
// A value beyond the int64_t range saturates at its nearest limit.
constexpr int64_t atollSaturating(std::string_view text) noexcept {
  size_t i = 0;
  auto isBlank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so that INT64_MIN is reachable.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (saturated) continue;
    if (value < (kMin + digit) / 10) {
      saturated = true;
      value = kMin;
      continue;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::numeric_limits<int64_t>::max();
  return -value;
}

// As atollSaturating, clamped to the int range.
constexpr int atoiSaturating(std::string_view text) noexcept {
  const int64_t v = atollSaturating(text);
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The text of a fixed-width field: up to its first NUL, at most width bytes.
constexpr std::string_view fieldText(const char *field, size_t width) noexcept {
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return {field, n};
}

}  // namespace tarn::detail

#endif  // TARN_BASE_NUMPARSE_H
