// The report: the text records of the matching pieces or their JSON Lines,
// written first into the output of one range of the input (where the line
// numbers may not be known yet) and then, in order, to standard output.
#ifndef LOGMATCH_REPORT_H
#define LOGMATCH_REPORT_H

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace logmatch {

constexpr size_t kDigitsMax = 24;  // a 64-bit value with its sign

// Standard output (or any descriptor), buffered so that the first failed
// write is kept with its errno and reported once at the end.
class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}

  void put(std::string_view text);
  void putInt(long long value);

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

// Writes into room reserved beforehand.
class Appender {
 public:
  explicit Appender(char *at) : at_(at) {}
  void text(std::string_view text);
  void number(long long value);
  char *end() const { return at_; }

 private:
  char *at_;
};

// A matcher error on one piece, by the piece's line number.
struct MatchError {
  long long line;
  int code;
};

// What the scan of one range of the input writes: the report's bytes, with
// the places where a line number goes when the range's first line number is
// not known yet, and its matcher errors.
class RangeOutput {
 public:
  // firstLineKnown: the range starts the input, so its line numbers are
  // final and are written straight in.
  explicit RangeOutput(bool firstLineKnown) : numbersFinal_(firstLineKnown) {}

  // Empties the output for another range, keeping its memory.
  void reset(bool firstLineKnown);

  // Room for `size` more bytes, handed back with commit.
  char *reserve(size_t size);
  void commit(const char *end) { size_ = static_cast<size_t>(end - data_.get()); }
  void append(std::string_view text);

  // A line number counted from the range's start (the first line is 1).
  void lineNumber(Appender &out, long long line);

  void addError(long long line, int code);

  // Writes the bytes to `report` with `lineBase` added to every line number
  // that was left open, and empties the output.
  void writeTo(Report &report, long long lineBase);

  const std::vector<MatchError> &errors() const { return errors_; }
  void clearErrors() { errors_.clear(); }
  bool numbersFinal() const { return numbersFinal_; }
  size_t size() const { return size_; }

 private:
  struct Mark {
    size_t at;
    long long line;
  };

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::vector<Mark> marks_;
  std::vector<MatchError> errors_;
  bool numbersFinal_;
};

// What a record needs to know of the pattern beyond the match data.
struct PatternInfo {
  uint32_t captureCount = 0;
  std::vector<std::string> groupNames;  // by group number; "null" or a JSON string
  bool utf = false;
  bool crlfIsNewline = false;
};

PatternInfo describePattern(const pcre2_code *code);

// The text record of one piece: the line with the matcher's first result,
// then for each match its offsets and groups 1 up to its result minus 1; a
// matcher error on the first attempt prints the line alone.
void textRecordStart(RangeOutput &out, long long line, int ret, std::string_view subject);
void textRecordMatch(RangeOutput &out, int ret, std::string_view subject,
                     const PCRE2_SIZE *ovector);

// The JSON Lines records.
void jsonRecordStart(RangeOutput &out, long long line, long long offset, std::string_view subject);
void jsonRecordMatch(RangeOutput &out, bool first, std::string_view subject,
                     const PCRE2_SIZE *ovector, const PatternInfo &pattern);
void jsonRecordEnd(RangeOutput &out);
void jsonRecordError(RangeOutput &out, long long line, int code);

struct Totals {
  long long lines = 0;
  long long reported = 0;       // pieces reported in the text report, errors included
  long long matchingLines = 0;  // pieces with at least one match
  long long matches = 0;
  long long errors = 0;  // pieces on which the matcher failed
  long long bytes = 0;

  void add(const Totals &other);
};

// The closing line with the counts, or the JSON summary.
void reportTotals(Report &report, long long lines, long long matches);
void jsonSummary(Report &report, const Totals &totals);

// JSON text for bytes: a string when they are valid UTF-8, else an object
// holding their base64.
void appendJsonText(std::string &out, std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// The library's message for an error code.
std::string errorMessage(int code);

}  // namespace logmatch

#endif  // LOGMATCH_REPORT_H
