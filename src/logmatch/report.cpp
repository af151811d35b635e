/*
 * Formats match records, error records and totals as text or JSON and writes them to a descriptor.
 * Records are built in a RangeOutput: reserve gives room, an Appender fills it, commit accepts it.
 * Where the first line number of a range is not yet known, the buffer keeps marks instead of
 * numbers, and writeTo puts the numbers in while copying to a Report. Report buffers the output
 * and remembers a write error, which flush returns. The JSON helpers at the end turn arbitrary
 * bytes into valid JSON values.
 */
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace logmatch {

void Report::put(std::string_view text) {
  // An empty output has no memory to point at.
  if (text.empty()) return;
  // The buffered text goes out first, so the order of the output holds even when a text larger
  // than the whole buffer is written directly.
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

// The buffer is emptied even when the write failed; that text is lost, and the false result is how
// the caller learns of it.
bool Report::flush() {
  writeOut(buffer_, used_);
  used_ = 0;
  return error_ == 0;
}

void Report::writeOut(const char *data, size_t size) {
  // write may take only part of the data, so the loop goes on with the rest. An interrupted call
  // is repeated; any other error is kept in error_, which ends this loop and turns later calls
  // into no-ops.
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

// Nothing is checked here: the caller must have reserved room for all it appends, counting up to
// kDigitsMax bytes for a number.
void Appender::text(std::string_view text) {
  memcpy(at_, text.data(), text.size());
  at_ += text.size();
}

void Appender::number(long long value) { at_ = std::to_chars(at_, at_ + kDigitsMax, value).ptr; }

// Returns the write position with at least `size` bytes free; size_ does not move until a commit.
// Growing moves the block, so pointers and Appenders from an earlier reserve are then invalid.
char *RangeOutput::reserve(size_t size) {
  if (size > capacity_ - size_) {
    // Doubling keeps repeated appends cheap, and the second term covers a large request or an
    // empty buffer: from capacity 0, a request for 100 bytes allocates 65636.
    const size_t capacity = std::max(capacity_ * 2, size_ + size + (1 << 16));
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  return data_.get() + size_;
}

// The block and its capacity are kept for the next range. With firstLineKnown the numbers are
// written straight into the text and no marks are made.
void RangeOutput::reset(bool firstLineKnown) {
  size_ = 0;
  marks_.clear();
  errors_.clear();
  numbersFinal_ = firstLineKnown;
}

void RangeOutput::append(std::string_view text) {
  Appender out(reserve(text.size()));
  out.text(text);
  commit(out.end());
}

void RangeOutput::lineNumber(Appender &out, long long line) {
  if (numbersFinal_) {
    out.number(line);
    return;
  }
  // Nothing is written into the text; the mark records where the number belongs. It is an offset,
  // not a pointer, because a later reserve may move the block.
  marks_.push_back({static_cast<size_t>(out.end() - data_.get()), line});
}

void RangeOutput::addError(long long line, int code) { errors_.push_back({line, code}); }

void RangeOutput::writeTo(Report &report, long long lineBase) {
  size_t at = 0;
  for (const Mark &mark : marks_) {
    report.put(std::string_view(data_.get() + at, mark.at - at));
    report.putInt(lineBase + mark.line);
    at = mark.at;
  }
  report.put(std::string_view(data_.get() + at, size_ - at));
  size_ = 0;
  marks_.clear();
}

PatternInfo describePattern(const pcre2_code *code) {
  PatternInfo info;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &info.captureCount);
  // Index 0 stands for the whole match, so group numbers index directly. The entries are finished
  // JSON: null for an unnamed group, quoted text for a named one.
  info.groupNames.assign(info.captureCount + 1, "null");
  uint32_t nameCount = 0;
  uint32_t entrySize = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &nameCount);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entrySize);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < nameCount; i++) {
    // Each entry: the group number in two bytes, then the name and a NUL.
    const PCRE2_SPTR entry = table + i * entrySize;
    // The high byte comes first: bytes 1 and 2 mean group 258.
    const uint32_t group = (static_cast<uint32_t>(entry[0]) << 8) | entry[1];
    const auto name = reinterpret_cast<const char *>(entry + 2);
    if (group > info.captureCount) continue;
    info.groupNames[group].clear();
    appendJsonText(info.groupNames[group], name);
  }
  uint32_t options = 0;
  // compilePattern passes no options, so UTF mode can only come from the pattern itself, as with
  // (*UTF); ALLOPTIONS includes such settings.
  pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &options);
  info.utf = (options & PCRE2_UTF) != 0;
  uint32_t newline = 0;
  pcre2_pattern_info(code, PCRE2_INFO_NEWLINE, &newline);
  info.crlfIsNewline = newline == PCRE2_NEWLINE_ANY || newline == PCRE2_NEWLINE_CRLF ||
                       newline == PCRE2_NEWLINE_ANYCRLF;
  return info;
}

namespace {

// Offsets print as the signed ints of the classic offset vector: an unset one is -1.
long long classicOffset(PCRE2_SIZE offset) {
  return offset == PCRE2_UNSET ? -1 : static_cast<long long>(offset);
}

// The fixed texts of a record line take less than 64 bytes with their numbers.
constexpr size_t kFixedMax = 64;

}  // namespace

// `ret` is printed as the matcher gave it, including 0 when a group beyond the offset pairs took
// part.
void textRecordStart(RangeOutput &out, long long line, int ret, std::string_view subject) {
  Appender at(out.reserve(kFixedMax + subject.size()));
  at.text("\nLine ");
  out.lineNumber(at, line);
  at.text(" matches ");
  at.number(ret);
  at.text(" '");
  at.text(subject);
  at.text("'\n");
  out.commit(at.end());
}

// One share of the reserve is for the match line and one for each group: ret 3 with a 100-byte
// subject reserves 3 * 164 = 492 bytes. A ret of 0 still prints the match offsets, hence the max,
// but no substrings.
void textRecordMatch(RangeOutput &out, int ret, std::string_view subject,
                     const PCRE2_SIZE *ovector) {
  // No group is longer than the subject.
  Appender at(out.reserve(static_cast<size_t>(std::max(ret, 1)) * (kFixedMax + subject.size())));
  at.text("Match is substring ");
  at.number(classicOffset(ovector[0]));
  at.text(":");
  at.number(classicOffset(ovector[1]));
  at.text("\n");
  for (int i = 1; i < ret; i++) {
    const PCRE2_SIZE start = ovector[2 * i];
    const PCRE2_SIZE end = ovector[2 * i + 1];
    at.text("Substring ");
    at.number(i);
    at.text(" is '");
    // A group that did not take part prints as empty text.
    if (start != PCRE2_UNSET && start < end && end <= subject.size()) {
      at.text(subject.substr(start, end - start));
    }
    at.text("'\n");
  }
  out.commit(at.end());
}

namespace {

void appendNumber(std::string &out, long long value) {
  char digits[kDigitsMax];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// A piece is at most 4094 bytes, so no offset into it is unset or huge once
// the match succeeded; an unset one prints as -1 all the same.
void appendOffset(std::string &out, PCRE2_SIZE offset) { appendNumber(out, classicOffset(offset)); }

}  // namespace

// Leaves the record open inside its "matches" array. jsonRecordMatch calls must follow, the first
// with `first` true, and then jsonRecordEnd, which closes the array and ends the line.
void jsonRecordStart(RangeOutput &out, long long line, long long offset, std::string_view subject) {
  Appender at(out.reserve(kFixedMax));
  at.text("{\"type\":\"match\",\"line\":");
  out.lineNumber(at, line);
  at.text(",\"offset\":");
  at.number(offset);
  at.text(",\"text\":");
  // Commit has to precede append, which reserves again: it would otherwise overwrite these bytes.
  // The subject goes through a string because its escaped length is not known beforehand.
  out.commit(at.end());
  std::string text;
  appendJsonText(text, subject);
  text += ",\"matches\":[";
  out.append(text);
}

void jsonRecordMatch(RangeOutput &out, bool first, std::string_view subject,
                     const PCRE2_SIZE *ovector, const PatternInfo &pattern) {
  std::string text;
  if (!first) text += ',';
  text += "{\"start\":";
  appendOffset(text, ovector[0]);
  text += ",\"end\":";
  appendOffset(text, ovector[1]);
  text += ",\"groups\":[";
  // Runs over all groups of the pattern, not just those up to the match result, so `ovector` needs
  // captureCount + 1 pairs. A group that took no part gives null, which keeps group i at array
  // position i - 1: (a)|(b) on "b" gives null, then the object for group 2. An empty group still
  // gets an object.
  for (uint32_t i = 1; i <= pattern.captureCount; i++) {
    if (i > 1) text += ',';
    const PCRE2_SIZE start = ovector[2 * i];
    const PCRE2_SIZE end = ovector[2 * i + 1];
    if (start == PCRE2_UNSET || start > end || end > subject.size()) {
      text += "null";
      continue;
    }
    text += "{\"index\":";
    appendNumber(text, i);
    text += ",\"name\":";
    text += pattern.groupNames[i];
    text += ",\"start\":";
    appendOffset(text, start);
    text += ",\"end\":";
    appendOffset(text, end);
    text += ",\"text\":";
    appendJsonText(text, subject.substr(start, end - start));
    text += '}';
  }
  text += "]}";
  out.append(text);
}

void jsonRecordEnd(RangeOutput &out) { out.append("]}\n"); }

// A complete record on its own line, not to be placed between jsonRecordStart and jsonRecordEnd.
void jsonRecordError(RangeOutput &out, long long line, int code) {
  Appender at(out.reserve(kFixedMax));
  at.text("{\"type\":\"error\",\"line\":");
  out.lineNumber(at, line);
  at.text(",\"code\":");
  at.number(code);
  at.text(",\"message\":");
  out.commit(at.end());
  std::string text;
  appendJsonText(text, errorMessage(code));
  text += "}\n";
  out.append(text);
}

// Plain sums, so parts may be added in any order.
void Totals::add(const Totals &other) {
  lines += other.lines;
  reported += other.reported;
  matchingLines += other.matchingLines;
  matches += other.matches;
  errors += other.errors;
  bytes += other.bytes;
}

void reportTotals(Report &report, long long lines, long long matches) {
  report.put("read ");
  report.putInt(lines);
  report.put(" lines, ");
  report.putInt(matches);
  report.put(" matches\n");
}

void jsonSummary(Report &report, const Totals &totals) {
  report.put("{\"type\":\"summary\",\"lines\":");
  report.putInt(totals.lines);
  report.put(",\"matching_lines\":");
  report.putInt(totals.matchingLines);
  report.put(",\"matches\":");
  report.putInt(totals.matches);
  report.put(",\"errors\":");
  report.putInt(totals.errors);
  report.put(",\"bytes\":");
  report.putInt(totals.bytes);
  report.put("}\n");
}

// Decodes each sequence to its value, since the byte pattern alone does not rule out invalid
// forms. Empty input is valid.
bool isValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t length = 0;
    uint32_t min = 0;
    uint32_t value = 0;
    // Leads 0x80 to 0xC1 are continuation bytes or could only start overlong forms, and those
    // above 0xF4 would pass U+10FFFF, so they fall to the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2, min = 0x80, value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, min = 0x800, value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, min = 0x10000, value = c & 0x07;
    } else {
      return false;
    }
    // Keeps the loop below inside the text; a character cut off at the end makes the whole text
    // invalid.
    if (bytes.size() - i < length) return false;
    for (size_t k = 1; k < length; k++) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives 3, then 0xE9. ED A0 80 gives 0xD800, a
      // surrogate, and E0 80 80 gives 0, below its minimum of 0x800.
      value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (value < min || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

namespace {

void appendBase64(std::string &out, std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours. Three
    // bytes form 24 bits, read as four 6-bit indexes: "Man" becomes "TWFu".
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain, padded with zero bits and "=" to four characters: "M" becomes "TQ=="
  // and "Ma" becomes "TWE=".
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += kAlphabet[v >> 18];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

}  // namespace

// Appends one complete JSON value: a quoted string for valid UTF-8, otherwise an object with the
// bytes in base64, as a JSON string could not carry them unchanged. The single byte FF gives
// {"bytes":"/w=="}.
void appendJsonText(std::string &out, std::string_view bytes) {
  if (!isValidUtf8(bytes)) {
    out += "{\"bytes\":\"";
    appendBase64(out, bytes);
    out += "\"}";
    return;
  }
  out += '"';
  for (const char c : bytes) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string errorMessage(int code) {
  // 256 bytes hold every message the library has.
  PCRE2_UCHAR message[256];
  // A negative result means that the library does not know the code or that the message did not
  // fit.
  if (pcre2_get_error_message(code, message, sizeof message) < 0) return "unknown error";
  return reinterpret_cast<const char *>(message);
}

}  // namespace logmatch
