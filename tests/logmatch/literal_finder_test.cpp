// The literal a pattern needs, the search for it in a block and the newline
// count, each checked against a plain scan over the same bytes.
#include "literal_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "matcher.h"

namespace {

using logmatch::countNewlines;
using logmatch::LiteralFinder;
using logmatch::requiredLiteral;

struct LiteralCase {
  const char *pattern;
  const char *literal;
  const char *why;
};

const LiteralCase kLiteralCases[] = {
    {R"(error (\d+) at (\w+))", "error", "the opening text, less the character before a group"},
    {"^error", "error", "a leading anchor is not part of the text"},
    {"needle", "needle", "a whole literal pattern"},
    {"errors?", "error", "the optional letter is left out"},
    {"error{0} ", "erro", "a zero repeat removes the last letter"},
    {"ab+", "a", "the character before a quantifier is left out"},
    {"(?i)error", "", "caseless: the bytes vary"},
    {"(*UTF)error", "", "a start-of-pattern option"},
    {"error|warn", "", "an alternative may do without the text"},
    {"[|]|error", "", "a bar anywhere, even in a class"},
    {"\\berror", "", "an escape first"},
    {"e.ror", "", "the text stops at a dot, and its last character is left out"},
    {"x*", "", "a quantified first character"},
    {"(*LIMIT_MATCH=1000)abc", "", "a limit set in the pattern"},
};

TEST(RequiredLiteral, IsTheOpeningTextNothingCanMakeOptional) {
  for (const auto &c : kLiteralCases) {
    SCOPED_TRACE(std::string(c.pattern) + ": " + c.why);
    const logmatch::CodePtr code = logmatch::compilePattern(c.pattern);
    ASSERT_TRUE(code);
    EXPECT_EQ(requiredLiteral(c.pattern, code.get()), c.literal);
  }
}

// Text in which the literal's bytes turn up often, at every alignment.
std::string haystack(size_t size, unsigned seed) {
  const char alphabet[] = "errorr o \n";
  std::string text(size, ' ');
  for (auto &c : text) {
    seed = seed * 1103515245u + 12345u;
    c = alphabet[(seed >> 16) % (sizeof alphabet - 1)];
  }
  return text;
}

TEST(LiteralFinder, FindsWhatAPlainSearchFinds) {
  const char *literals[] = {"error ", "rr", "o\n", "e", "error error", "r o r"};
  for (const char *literal : literals) {
    const LiteralFinder finder(literal);
    for (unsigned seed = 1; seed <= 20; seed++) {
      // Sizes around the vector widths and the finder's unrolled stride.
      const std::string text = haystack(17 + seed * 13, seed);
      for (size_t from = 0; from < 40 && from <= text.size(); from += 3) {
        for (size_t cut = 0; cut < 40 && cut <= text.size() - from; cut += 5) {
          const size_t to = text.size() - cut;
          SCOPED_TRACE(std::string("literal '") + literal + "' in [" + std::to_string(from) + ", " +
                       std::to_string(to) + ") of seed " + std::to_string(seed));
          const std::string_view window(text.data() + from, to - from);
          const size_t expected = window.find(literal);
          const char *found = finder.find(text.data() + from, text.data() + to);
          if (expected == std::string_view::npos) {
            EXPECT_EQ(found, nullptr);
          } else {
            EXPECT_EQ(found, text.data() + from + expected);
          }
        }
      }
    }
  }
}

TEST(LiteralFinder, LiteralAtTheVeryEndOfTheBlock) {
  // The last whole-vector load must not stop short of an occurrence that ends
  // on the block's last byte.
  for (size_t size = 6; size < 200; size++) {
    std::string text(size, 'x');
    text.replace(size - 6, 6, "error ");
    const LiteralFinder finder("error ");
    EXPECT_EQ(finder.find(text.data(), text.data() + size), text.data() + size - 6) << size;
    EXPECT_EQ(finder.find(text.data(), text.data() + size - 1), nullptr) << size;
  }
}

TEST(CountNewlines, CountsEveryNewlineAtEveryLengthAndAlignment) {
  const std::string text = haystack(9000, 7);
  for (size_t from = 0; from < 33; from++) {
    for (size_t to : {from, from + 1, from + 31, from + 32, from + 33, from + 4096, size_t{9000}}) {
      SCOPED_TRACE("[" + std::to_string(from) + ", " + std::to_string(to) + ")");
      EXPECT_EQ(countNewlines(text.data() + from, text.data() + to),
                static_cast<size_t>(std::count(text.begin() + from, text.begin() + to, '\n')));
    }
  }
}

TEST(CountNewlines, CountsPastTheByteCountersLimit) {
  // Per-byte counters wrap after 255 vectors: a block of newlines only is the
  // worst case.
  const std::string text(255 * 32 * 3 + 17, '\n');
  EXPECT_EQ(countNewlines(text.data(), text.data() + text.size()), text.size());
}

}  // namespace
