#include "report.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace logmatch {

void Report::put(std::string_view text) {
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

void Report::putInt(long long value) {
  char digits[kDigitsMax];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  put(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

char *Report::reserve(size_t size) {
  if (size > sizeof buffer_ - used_) flush();
  return buffer_ + used_;
}

bool Report::flush() {
  writeOut(buffer_, used_);
  used_ = 0;
  return error_ == 0;
}

void Report::writeOut(const char *data, size_t size) {
  while (size > 0 && error_ == 0) {
    const ssize_t n = write(fd_, data, size);
    if (n < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Appender::text(std::string_view text) {
  memcpy(at_, text.data(), text.size());
  at_ += text.size();
}

void Appender::number(long long value) { at_ = std::to_chars(at_, at_ + kDigitsMax, value).ptr; }

namespace {

// Offsets print as the signed ints of the classic offset vector: an unset one is -1.
long long classicOffset(PCRE2_SIZE offset) {
  return offset == PCRE2_UNSET ? -1 : static_cast<long long>(offset);
}

}  // namespace

void reportMatch(Report &report, long long line, int ret, std::string_view subject,
                 pcre2_match_data *matchData) {
  // A matcher error leaves the offsets of an earlier line in the match data:
  // nothing of them belongs to this line.
  const int groups = ret < PCRE2_ERROR_NOMATCH ? 0 : ret;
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
  if (ret >= PCRE2_ERROR_NOMATCH) {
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

void reportTotals(Report &report, long long lines, long long matches) {
  report.put("read ");
  report.putInt(lines);
  report.put(" lines, ");
  report.putInt(matches);
  report.put(" matches\n");
}

}  // namespace logmatch
