// One piece through the matcher into the report and the counts.
#include "scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace {

TEST(ScanPiece, CountsPastTheRangeOfAnInt) {
  tarn::test::ScopedTempDir dir;
  const std::string path = dir.file("report.out");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto report = std::make_unique<logmatch::Report>(fd);
  const logmatch::CodePtr code = logmatch::compilePattern("b");
  ASSERT_TRUE(code);
  logmatch::LineMatcher matcher(code.get(), logmatch::Engine::interpreter);
  logmatch::Scan scan{matcher, *report, {}};
  scan.counts.line = INT_MAX;
  scan.counts.match = INT_MAX;
  logmatch::scanPiece(scan, "a\n");
  logmatch::scanPiece(scan, "b\n");
  logmatch::reportTotals(*report, scan.counts.line, scan.counts.match);
  ASSERT_TRUE(report->flush());
  close(fd);
  EXPECT_EQ(tarn::test::readFile(path),
            "\nLine 2147483649 matches 1 'b\n'\nMatch is substring 0:1\n"
            "read 2147483649 lines, 2147483648 matches\n");
}

}  // namespace
