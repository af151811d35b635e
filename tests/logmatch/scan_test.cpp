// One piece through the matcher into a range's output and the counts, and the
// in-order writing of that output.
#include "scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace {

using logmatch::RangeOutput;
using logmatch::Report;

// Runs pieces through a scan with the given settings and gives back what the
// range's output writes with `lineBase`.
class ScanFixture : public testing::Test {
 protected:
  std::string scanPieces(const char *pattern, std::initializer_list<std::string_view> pieces,
                         bool firstRange, long long lineBase, logmatch::Totals *counts = nullptr,
                         long long startLine = 0) {
    const logmatch::CodePtr code = logmatch::compilePattern(pattern);
    EXPECT_TRUE(code);
    const logmatch::PatternInfo info = logmatch::describePattern(code.get());
    const logmatch::ScanSettings settings{logmatch::Format::text, false, &info};
    logmatch::LineMatcher matcher(code.get(), logmatch::Engine::interpreter);
    RangeOutput out(firstRange);
    logmatch::Scan scan{settings, matcher, out, {}, {}};
    // Starts the line count as if that many lines had been read before the first piece.
    scan.counts.lines = startLine;
    for (const auto piece : pieces) logmatch::scanPiece(scan, piece, 0);
    if (counts != nullptr) *counts = scan.counts;
    const std::string path = dir_.file("report.out");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    auto report = std::make_unique<Report>(fd);
    // The base is added only here, since a later range does not know how many lines came before it
    // while it is scanned.
    out.writeTo(*report, lineBase);
    EXPECT_TRUE(report->flush());
    close(fd);
    return tarn::test::readFile(path);
  }

  tarn::test::ScopedTempDir dir_;
};

TEST_F(ScanFixture, CountsPastTheRangeOfAnInt) {
  logmatch::Totals counts;
  EXPECT_EQ(scanPieces("b", {"a\n", "b\n"}, true, 0, &counts, INT_MAX),
            "\nLine 2147483649 matches 1 'b\n'\nMatch is substring 0:1\n");
  EXPECT_EQ(counts.lines, 2147483649LL);
}

TEST_F(ScanFixture, LineNumbersOfALaterRangeAreFilledInWhenWritten) {
  // Numbers of widths that differ from the placeholders' count.
  EXPECT_EQ(scanPieces("x", {"x1\n", "y\n", "x2\n"}, false, 99998),
            "\nLine 99999 matches 1 'x1\n'\nMatch is substring 0:1\n"
            "\nLine 100001 matches 1 'x2\n'\nMatch is substring 0:1\n");
  EXPECT_EQ(scanPieces("x", {"x1\n"}, true, 0),
            "\nLine 1 matches 1 'x1\n'\nMatch is substring 0:1\n");
}

TEST_F(ScanFixture, MatchErrorsAreKeptForTheWriterByRangeLine) {
  const logmatch::CodePtr code = logmatch::compilePattern("(*UTF)x");
  ASSERT_TRUE(code);
  const logmatch::PatternInfo info = logmatch::describePattern(code.get());
  const logmatch::ScanSettings settings{logmatch::Format::text, false, &info};
  logmatch::LineMatcher matcher(code.get(), logmatch::Engine::interpreter);
  RangeOutput out(false);
  logmatch::Scan scan{settings, matcher, out, {}, {}};
  for (int i = 0; i < 30; i++) logmatch::scanPiece(scan, i % 2 ? "\xff\n" : "x\n", 0);
  EXPECT_EQ(scan.counts.errors, 15);
  // Failed lines count as reported along with the matches, 15 of each.
  EXPECT_EQ(scan.counts.reported, 30);
  ASSERT_EQ(out.errors().size(), 15u);
  EXPECT_EQ(out.errors()[0].line, 2);
  EXPECT_EQ(out.errors()[0].code, PCRE2_ERROR_UTF8_ERR21);
}

}  // namespace
