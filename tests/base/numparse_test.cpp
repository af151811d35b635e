/*
 * Checks the reading of numbers and text fields: parsing that clamps to the limits of 64-bit or
 * int instead of overflowing, and fields of fixed width that may lack a closing NUL.
 */
#include "numparse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using tarn::detail::atoiSaturating;
using tarn::detail::atollSaturating;
using tarn::detail::fieldText;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct AtollCase {
  const char *text;
  int64_t expected;
  const char *why;
};

TEST(AtollSaturating, ReadsLikeAtollAndSaturates) {
  // Each limit is tested with the last value that fits and the first that does not; both give the
  // same result, as 9223372036854775807 and 9223372036854775808 both give kMax.
  const AtollCase cases[] = {
      {"1234", 1234, "plain digits"},
      {"  \t\n-42xyz", -42, "leading blanks, sign, stops at the first other character"},
      {"+7", 7, "explicit plus"},
      {"", 0, "empty text"},
      {"abc", 0, "no digits"},
      {"- 5", 0, "a sign must be followed by digits"},
      {"9223372036854775807", kMax, "largest value"},
      {"9223372036854775808", kMax, "one past the largest saturates"},
      {"-9223372036854775808", kMin, "smallest value"},
      {"-9223372036854775809", kMin, "one past the smallest saturates"},
      {"99999999999999999999999999", kMax, "many digits saturate"},
      {"00000000000000000000000012", 12, "leading zeros do not overflow"},
  };
  for (const auto &c : cases) EXPECT_EQ(atollSaturating(c.text), c.expected) << c.why;
}

TEST(AtoiSaturating, ClampsToIntRange) {
  EXPECT_EQ(atoiSaturating("2147483647"), 2147483647);
  EXPECT_EQ(atoiSaturating("2147483648"), std::numeric_limits<int>::max());
  // This fits in 64 bits, so the clamp has to be to int's own range: plain narrowing would keep
  // the low 32 bits and give 1215752191.
  EXPECT_EQ(atoiSaturating("99999999999"), std::numeric_limits<int>::max());
  EXPECT_EQ(atoiSaturating("-2147483649"), std::numeric_limits<int>::min());
  EXPECT_EQ(atoiSaturating("-12"), -12);
}

TEST(FieldText, StopsAtNulOrWidth) {
  const char withNul[4] = {'1', '\0', 'x', 'x'};
  // There is no NUL here, so only the width of 4 stops the read.
  const char full[4] = {'1', '2', '3', '4'};
  EXPECT_EQ(fieldText(withNul, 4), "1");
  EXPECT_EQ(fieldText(full, 4), "1234");
}

}  // namespace
