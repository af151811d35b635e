// The report's records and its buffered writes, read back from a real file.
#include "report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "matcher.h"
#include "support/temp_dir.h"

namespace {

using logmatch::Report;

// A report into a file of a temporary directory; `contents` flushes it and
// reads the file back.
class ReportFile {
 public:
  ReportFile() : path_(dir_.file("report.out")) {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    report_ = std::make_unique<Report>(fd_);
  }
  ~ReportFile() { close(fd_); }
  ReportFile(const ReportFile &) = delete;
  ReportFile &operator=(const ReportFile &) = delete;

  Report &report() { return *report_; }
  // Flushes before reading, as text may still sit in the report's buffer. The file is read by its
  // path, so the write position of fd_ plays no part.
  std::string contents() {
    EXPECT_TRUE(report_->flush());
    return tarn::test::readFile(path_);
  }

 private:
  // Must stay declared before path_, which the constructor derives from it; members are built in
  // declaration order.
  tarn::test::ScopedTempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<Report> report_;
};

struct RecordCase {
  const char *pattern;
  std::string subject;
  std::string record;
  const char *why;
};

// In the first row the match ends at 16, before the newline that the subject still carries, and 3
// is the highest group set plus one. In the second, 'b' sits at offset 3, and group 2 is set while
// group 1 is not, so the return value is again 3.
const RecordCase kRecordCases[] = {
    {R"(error (\d+) at (\w+))", "error 42 at disk\n",
     "\nLine 7 matches 3 'error 42 at disk\n'\nMatch is substring 0:16\n"
     "Substring 1 is '42'\nSubstring 2 is 'disk'\n",
     "the worked example"},
    {"(a)|(b)", "to b",
     "\nLine 7 matches 3 'to b'\nMatch is substring 3:4\nSubstring 1 is ''\n"
     "Substring 2 is 'b'\n",
     "a group that did not take part prints as empty text"},
    {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "xabcdefghij",
     "\nLine 7 matches 0 'xabcdefghij'\nMatch is substring 1:11\n",
     "group 10 does not fit the ten pairs: 0 and no substrings"},
    {"(*UTF)x", "\xff", "\nLine 7 matches -23 '\xff'\n", "a matcher error prints the line alone"},
};

TEST(TextRecord, WritesTheRecordOfOnePiece) {
  for (const auto &c : kRecordCases) {
    SCOPED_TRACE(std::string(c.pattern) + ": " + c.why);
    const logmatch::CodePtr code = logmatch::compilePattern(c.pattern);
    ASSERT_TRUE(code);
    logmatch::LineMatcher matcher(code.get(), logmatch::Engine::interpreter);
    const int ret = matcher.match(c.subject);
    logmatch::RangeOutput out(true);
    logmatch::textRecordStart(out, 7, ret, c.subject);
    // PCRE2 returns 0 when a match has more groups than the offset vector holds; the first pair is
    // set even then, so 0 belongs to the matches. A negative value here brings no match to print.
    if (ret >= 0) {
      logmatch::textRecordMatch(out, ret, c.subject,
                                pcre2_get_ovector_pointer(matcher.matchData()));
    }
    ReportFile file;
    out.writeTo(file.report(), 0);
    EXPECT_EQ(file.contents(), c.record);
  }
}

struct JsonTextCase {
  std::string bytes;
  const char *json;
  const char *why;
};

// Bytes that are not valid UTF-8 turn the whole text into base64, its valid part included: the row
// starting with ab comes out as YWLArw==, which covers all four bytes. The single 0xff splits into
// the indices 63 and 48, hence /w and two pads.
const JsonTextCase kJsonTextCases[] = {
    {"plain", "\"plain\"", "ASCII as it is"},
    {"q\"b\\n\n\r\t", "\"q\\\"b\\\\n\\n\\r\\t\"", "quote, backslash and the short escapes"},
    {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\"",
     "other controls as \\u00XX; DEL needs no escape in JSON"},
    {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
     "valid UTF-8 stays as it is"},
    {"\xff", "{\"bytes\":\"/w==\"}", "a byte that is never UTF-8"},
    {"ab\xC0\xAF", "{\"bytes\":\"YWLArw==\"}", "an overlong form"},
    {"\xED\xA0\x80", "{\"bytes\":\"7aCA\"}", "a surrogate"},
    {"\xF4\x90\x80\x80", "{\"bytes\":\"9JCAgA==\"}", "past U+10FFFF"},
    {"\xE2\x82", "{\"bytes\":\"4oI=\"}", "a character cut short"},
    {"", "\"\"", "empty"},
};

TEST(JsonText, IsAStringForUtf8AndBase64Otherwise) {
  for (const auto &c : kJsonTextCases) {
    SCOPED_TRACE(c.why);
    std::string out;
    logmatch::appendJsonText(out, c.bytes);
    EXPECT_EQ(out, c.json);
  }
}

TEST(ReportTotals, PrintsTheCountsLine) {
  ReportFile file;
  logmatch::reportTotals(file.report(), 0, 0);
  // Both counts lie above INT_MAX, 2147483647, the second by just one, so a 32-bit count on the
  // way would change the line.
  logmatch::reportTotals(file.report(), 3000000000LL, 2147483648LL);
  EXPECT_EQ(file.contents(),
            "read 0 lines, 0 matches\nread 3000000000 lines, 2147483648 matches\n");
}

TEST(Report, KeepsTheOrderAcrossFlushesAndLongTexts) {
  ReportFile file;
  std::string expected;
  // Texts below, at and above the buffer's capacity, between small ones.
  for (size_t size : {size_t{10}, Report::kCapacity - 5, size_t{7}, Report::kCapacity,
                      Report::kCapacity + 1, size_t{3}}) {
    // The letter follows from the size: 10 gives 'k', 7 gives 'h'. Text written out of turn then
    // shows in the comparison.
    const std::string text(size, static_cast<char>('a' + size % 26));
    file.report().put(text);
    file.report().putInt(-static_cast<long long>(size));
    expected += text + "-" + std::to_string(size);
  }
  EXPECT_EQ(file.contents(), expected);
}

TEST(Report, KeepsTheFirstWriteError) {
  // Linux's /dev/full can be opened for writing, and every write to it fails with ENOSPC.
  const int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  auto report = std::make_unique<Report>(fd);
  report->put("lost");
  EXPECT_FALSE(report->flush());
  EXPECT_EQ(report->error(), ENOSPC);
  // One byte more than the buffer holds, after the failure: neither this put nor the next flush
  // may clear the error or report success.
  report->put(std::string(Report::kCapacity + 1, 'x'));
  EXPECT_FALSE(report->flush());
  EXPECT_EQ(report->error(), ENOSPC);
  close(fd);
}

}  // namespace
