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

// Lines of every kind of length, short ones mostly, some near and past the
// 4093 bytes of one piece, with the literal's bytes often in them.
std::string linesOfMixedLengths(unsigned seed) {
  std::string text;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int line = 0; line < 60; line++) {
    const unsigned kind = next() % 10;
    size_t length = next() % 150;
    if (kind == 7) length = 1950 + next() % 100;
    if (kind == 8) length = 4060 + next() % 60;
    if (kind == 9 && seed % 3 == 0) length = 8100 + next() % 300;
    for (size_t i = 0; i < length; i++) text += "errorr o x"[next() % 10];
    text += '\n';
  }
  return text;
}

struct Counted {
  size_t found;  // npos when none
  size_t newlines;
  size_t lineStart;
  bool longLine;
};

// What findCounting must tell, by a plain scan: a line is long when more than
// lineMax bytes stand before its newline.
Counted countByHand(std::string_view window, std::string_view literal, size_t lineMax) {
  Counted expected{window.find(literal), 0, 0, false};
  const size_t stop = std::min(expected.found, window.size());
  for (size_t at = 0; at < stop; at++) {
    if (window[at] != '\n') continue;
    expected.newlines++;
    expected.longLine |= at - expected.lineStart > lineMax;
    expected.lineStart = at + 1;
  }
  return expected;
}

TEST(LiteralFinder, CountsTheNewlinesBeforeWhatItFinds) {
  constexpr size_t kLineMax = 4093;
  const char *literals[] = {"error ", "rr", "o\n", "e", "r o r", "x\nx"};
  for (const char *literal : literals) {
    const LiteralFinder finder(literal);
    for (unsigned seed = 1; seed <= 12; seed++) {
      const std::string text = linesOfMixedLengths(seed);
      for (size_t from = 0; from < 70; from += 7) {
        for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{500}}) {
          const size_t to = text.size() - cut;
          SCOPED_TRACE(std::string("literal '") + literal + "' in [" + std::to_string(from) + ", " +
                       std::to_string(to) + ") of seed " + std::to_string(seed));
          // From every occurrence on to the next, as the reader goes.
          const char *at = text.data() + from;
          for (int round = 0; round < 100000; round++) {
            const std::string_view window(at, text.data() + to - at);
            const Counted expected = countByHand(window, literal, kLineMax);
            LiteralFinder::Passed passed;
            const char *found = finder.findCounting(at, text.data() + to, kLineMax, passed);
            ASSERT_EQ(found,
                      expected.found == std::string_view::npos ? nullptr : at + expected.found);
            ASSERT_EQ(passed.newlines, expected.newlines);
            ASSERT_EQ(passed.lineStart, at + expected.lineStart);
            if (expected.longLine) {
              ASSERT_TRUE(passed.longLine);
            }
            if (found == nullptr) break;
            at = found + 1;
          }
        }
      }
    }
  }
}

TEST(LiteralFinder, CallsNoLineLongWhereAllAreShort) {
  // Otherwise the reader would count every line again.
  std::string text;
  for (int line = 0; line < 2000; line++) text += std::string(line % 200, 'x') + '\n';
  text += "needle";
  const LiteralFinder finder("needle");
  LiteralFinder::Passed passed;
  EXPECT_NE(finder.findCounting(text.data(), text.data() + text.size(), 4093, passed), nullptr);
  EXPECT_EQ(passed.newlines, 2000u);
  EXPECT_FALSE(passed.longLine);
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
