// The report on standard output: a buffer that keeps the first failed write
// with its errno, and the text record of one matching piece.
#ifndef LOGMATCH_REPORT_H
#define LOGMATCH_REPORT_H

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <string_view>

namespace logmatch {

constexpr size_t kDigitsMax = 24;  // a 64-bit value with its sign

class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}

  void put(std::string_view text);
  void putInt(long long value);

  // Room for `size` bytes (at most the buffer's size) to be written straight
  // in, then handed back with commit.
  char *reserve(size_t size);
  void commit(const char *end) { used_ = static_cast<size_t>(end - buffer_); }

  // Writes what is buffered; false once any write has failed.
  bool flush();

  int error() const { return error_; }

  static constexpr size_t kCapacity = 1 << 18;

 private:
  void writeOut(const char *data, size_t size);

  int fd_;
  char buffer_[kCapacity];
  size_t used_ = 0;
  int error_ = 0;
};

// Writes into room reserved for a whole record.
class Appender {
 public:
  explicit Appender(char *at) : at_(at) {}
  void text(std::string_view text);
  void number(long long value);
  const char *end() const { return at_; }

 private:
  char *at_;
};

// The record of one piece the matcher did not reject: the line with the
// matcher's result, the whole match's offsets and groups 1 up to the result
// minus 1; a matcher error prints the line alone.
void reportMatch(Report &report, long long line, int ret, std::string_view subject,
                 pcre2_match_data *matchData);

// The closing line with the counts.
void reportTotals(Report &report, long long lines, long long matches);

}  // namespace logmatch

#endif  // LOGMATCH_REPORT_H
