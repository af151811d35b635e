// The JSON Lines of logmatch (with and without -g, on one thread and on
// several) read back with a JSON reader of the test's own and held to what
// PCRE2 itself finds on each piece, with the empty-match rule of pcre2demo.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "logmatch_programs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using tarn::test::logmatchPrograms;
using tarn::test::ProcessResult;
using tarn::test::runProcess;
using tarn::test::ScopedTempDir;

// A JSON value: enough of the language for logmatch's records.
struct Json {
  // The kind tells which of the fields below holds the value. It starts as null, so a default Json
  // is a JSON null.
  enum Kind { null, number, string, array, object } kind = null;
  long long num = 0;
  std::string str;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  // A missing key gives a shared null value instead of throwing, so lookups can be chained on a
  // record of the wrong shape and the comparison fails with zero or empty text. An absent key and
  // an explicit null read the same.
  const Json &operator[](const std::string &key) const {
    static const Json missing;
    const auto found = fields.find(key);
    return found == fields.end() ? missing : found->second;
  }
};

// Recursive descent over one record, with at_ as the cursor that the methods share: a method that
// succeeds leaves it just after what it read. Blanks between tokens are not skipped, so records
// have to be compact. The text is held as a view and must outlive the reader.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The whole text must be one value: in {}x the object parses, but the cursor stops at 2 of 3
  // bytes and the result is nullopt.
  std::optional<Json> document() {
    std::optional<Json> value = parse();
    if (value && at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  std::optional<Json> parse() {
    if (at_ >= text_.size()) return std::nullopt;
    Json value;
    const char c = text_[at_];
    if (c == '{') {
      value.kind = Json::object;
      at_++;
      // An empty object has to be caught here, because the loop below demands a key before it
      // looks for a closing brace.
      if (peek('}')) return value;
      do {
        std::optional<Json> key = parse();
        // Keys go through the general parse, so the kind check is what refuses a number or an
        // array as a key.
        if (!key || key->kind != Json::string || !peek(':')) return std::nullopt;
        std::optional<Json> item = parse();
        if (!item) return std::nullopt;
        value.fields[key->str] = *item;
      } while (peek(','));
      return peek('}') ? std::optional<Json>(value) : std::nullopt;
    }
    if (c == '[') {
      value.kind = Json::array;
      at_++;
      if (peek(']')) return value;
      do {
        std::optional<Json> item = parse();
        if (!item) return std::nullopt;
        value.items.push_back(*item);
      } while (peek(','));
      return peek(']') ? std::optional<Json>(value) : std::nullopt;
    }
    if (c == '"') return string();
    if (text_.substr(at_, 4) == "null") {
      at_ += 4;
      return value;
    }
    value.kind = Json::number;
    size_t used = 0;
    // What is left is read as an integer. 24 bytes leave room for the longest long long, 19 digits
    // and a sign. Only the digits used move the cursor, so the .5 of 1.5 stays behind and fails
    // the caller's next check.
    value.num = std::stoll(std::string(text_.substr(at_, 24)), &used);
    at_ += used;
    return value;
  }

  // Called with the cursor on the opening quote; on success it ends after the closing one.
  std::optional<Json> string() {
    Json value;
    value.kind = Json::string;
    at_++;
    while (at_ < text_.size() && text_[at_] != '"') {
      // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the control
      // check. They are copied as they stand, which keeps UTF-8 text byte for byte.
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c < 0x20) return std::nullopt;  // raw controls are not JSON
      if (c != '\\') {
        value.str += static_cast<char>(c);
        continue;
      }
      const char e = text_[at_++];
      const std::map<char, char> simple{{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'n', '\n'},
                                        {'r', '\r'}, {'t', '\t'},  {'b', '\b'}, {'f', '\f'}};
      if (e == 'u') {
        const unsigned code = std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16);
        at_ += 4;
        if (code >= 0x80) return std::nullopt;  // logmatch escapes only controls
        value.str += static_cast<char>(code);
      } else if (simple.count(e)) {
        value.str += simple.at(e);
      } else {
        return std::nullopt;
      }
    }
    // The text ended before a closing quote.
    if (at_ >= text_.size()) return std::nullopt;
    at_++;
    return value;
  }

  // Moves past c when it is next, and otherwise leaves the cursor alone. Callers rely on the move:
  // a comma tested by the loops above is also consumed.
  bool peek(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      at_++;
      return true;
    }
    return false;
  }

  std::string_view text_;
  size_t at_ = 0;
};

// Each character adds six bits, and a byte goes out once eight are waiting. For "//4=" the count
// runs 6, 12 (0xFF goes out, 4 stay), 10 (0xFE goes out, 2 stay), and the padding ends it. High
// bits shifted out of the accumulator have already been written.
std::string decodeBase64(const std::string &text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<unsigned>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// The bytes a "text" value stands for, and whether it took the bytes form.
std::string textBytes(const Json &text, bool &asBytes) {
  asBytes = text.kind == Json::object;
  return asBytes ? decodeBase64(text["bytes"].str) : text.str;
}

bool validUtf8ByTheLibrary(const std::string &bytes) {
  // The library's own check: compiling the bytes as a UTF pattern literal.
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_LITERAL takes away the meaning of metacharacters, so bytes such as an open bracket
  // cannot fail as pattern syntax and be mistaken for bad UTF-8.
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(bytes.data()), bytes.size(),
                                   PCRE2_UTF | PCRE2_LITERAL, &error, &offset, nullptr);
  pcre2_code_free(code);
  return code != nullptr;
}

// Byte offsets into the piece's subject, the end exclusive.
struct Group {
  size_t start;
  size_t end;
};

struct Match {
  size_t start;
  size_t end;
  std::vector<std::optional<Group>> groups;  // 1 to the pattern's count
};

// Matches and an error can stand together: a later attempt on the piece may fail after earlier
// ones matched. The offset is the piece's first byte in the log, while match offsets count from
// the piece.
struct PieceResult {
  long long line;
  long long offset;
  std::string subject;
  std::vector<Match> matches;
  int error = 0;
};

// What PCRE2 finds, piece by piece: fgets pieces of at most 4094 characters,
// each subject ending at its first NUL, the interpreter on every attempt.
struct Expected {
  std::vector<PieceResult> pieces;  // those with a match or an error
  long long lines = 0;
  long long matches = 0;
};

Expected expectedResults(const std::string &log, const std::string &pattern, bool all) {
  Expected expected;
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()),
                                   PCRE2_ZERO_TERMINATED, 0, &error, &errorOffset, nullptr);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one to
  // return; hence the check that follows.
  EXPECT_NE(code, nullptr) << pattern;
  if (code == nullptr) return expected;
  uint32_t options = 0;
  uint32_t newline = 0;
  uint32_t groups = 0;
  // Asked of the compiled code because the patterns set these themselves: (*UTF) and (*CRLF) take
  // effect though compile was given no options.
  pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &options);
  pcre2_pattern_info(code, PCRE2_INFO_NEWLINE, &newline);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  const bool utf = (options & PCRE2_UTF) != 0;
  const bool crlf = newline == PCRE2_NEWLINE_ANY || newline == PCRE2_NEWLINE_CRLF ||
                    newline == PCRE2_NEWLINE_ANYCRLF;
  // Sized from the pattern, so there is an offset pair for every group, even beyond nine. The
  // vector is overwritten by each match call, so record() must copy it before the next.
  pcre2_match_data *data = pcre2_match_data_create_from_pattern(code, nullptr);
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(data);

  size_t at = 0;
  while (at < log.size()) {
    size_t length = std::min<size_t>(log.size() - at, 4094);
    const size_t newlineAt = log.find('\n', at);
    // The newline belongs to its piece if it fits. 4093 characters and a newline make one piece of
    // 4094; with 4094 characters the newline becomes a piece of its own.
    if (newlineAt != std::string::npos && newlineAt - at < length) length = newlineAt - at + 1;
    std::string subject = log.substr(at, length);
    // Without a NUL, find gives npos and the subject stays whole. The cursor still advances by the
    // full length, so bytes after a NUL are passed over but keep counting in later offsets.
    subject = subject.substr(0, subject.find('\0'));
    // Pieces are numbered, not newlines: the 9000-character line of the table takes three numbers.
    // Counting here includes pieces that turn out to have no match.
    PieceResult piece{++expected.lines, static_cast<long long>(at), subject, {}, 0};
    at += length;

    const auto s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    const size_t n = subject.size();
    const auto record = [&] {
      Match match{ov[0], ov[1], {}};
      // Runs to the pattern's group count and not to the match's return value, which stops at the
      // highest group set. PCRE2 marks the groups beyond it as unset too.
      for (uint32_t i = 1; i <= groups; i++) {
        if (ov[2 * i] == PCRE2_UNSET) {
          match.groups.push_back(std::nullopt);
        } else {
          match.groups.push_back(Group{ov[2 * i], ov[2 * i + 1]});
        }
      }
      piece.matches.push_back(match);
    };
    // pcre2demo's loop.
    int rc = pcre2_match(code, s, n, 0, 0, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) continue;
    if (rc < 0) {
      piece.error = rc;
      expected.pieces.push_back(piece);
      continue;
    }
    record();
    while (all) {
      uint32_t flags = 0;
      PCRE2_SIZE start = ov[1];
      // After an empty match, first try for a non-empty one at the same place; a plain search from
      // there would find the same empty match forever. At the subject's end nothing more can
      // follow.
      if (ov[0] == ov[1]) {
        if (ov[0] == n) break;
        flags = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
      } else {
        const PCRE2_SIZE startChar = pcre2_get_startchar(data);
        // A \K inside a lookaround can leave the match end at or before the character where
        // matching began. Going on from that end could repeat the match, so the search is moved
        // past that character.
        if (start <= startChar) {
          if (startChar >= n) break;
          start = startChar + 1;
          if (utf) {
            while (start < n && (subject[start] & 0xc0) == 0x80) start++;
          }
        }
      }
      rc = pcre2_match(code, s, n, start, flags, data, nullptr);
      if (rc == PCRE2_ERROR_NOMATCH) {
        // With no flags this was an ordinary search to the end, so the piece is done. Otherwise
        // only the anchored retry failed, and the search goes on one character further.
        if (flags == 0) break;
        PCRE2_SIZE next = start + 1;
        // Where CRLF counts as a newline, it is stepped over as a unit. In "crlf line\r\n" an
        // empty match at 9 is followed by a search from 11, not from 10 between the two bytes.
        if (crlf && start < n - 1 && subject[start] == '\r' && subject[start + 1] == '\n') {
          next++;
        } else if (utf) {
          while (next < n && (subject[next] & 0xc0) == 0x80) next++;
        }
        rc = pcre2_match(code, s, n, next, 0, data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) break;
      }
      // Catches an error from either call above. Matches already recorded for the piece are kept
      // and counted.
      if (rc < 0) {
        piece.error = rc;
        break;
      }
      record();
    }
    expected.matches += static_cast<long long>(piece.matches.size());
    expected.pieces.push_back(piece);
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return expected;
}

std::string repeat(const std::string &text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; i++) out += text;
  return out;
}

std::string tableLog() {
  std::string log;
  log += "john@example wrote to mary@host\n";
  log += "abcdefghijklm\n";
  log += "to b\n";
  log += "y xy xxy\n";
  // The literal is split because a hex escape takes in all hex digits that follow, and d and e are
  // hex digits.
  log +=
      "caf\xC3\xA9 \xC3\xBCnic\xC3\xB6"
      "de\n";
  log += "bad \xFF\xFE bytes abc\n";
  // The length is given because a plain literal would end at the NUL. The second ab lies behind
  // the NUL, so no match may be reported for it.
  log += std::string("ab\0cd ab\n", 9);
  log += "quote \" backslash \\ tab \t bell \x07 end\n";
  log += "crlf line\r\n";
  log += "\n";
  log += repeat("word ", 1800) + "\n";  // 9000 characters: three pieces
  log += "error 42 at disk and error 7 at net\n";
  log += "last line without newline ab";
  return log;
}

struct PatternCase {
  const char *pattern;
  // Group number to name. A group not listed here must be reported with a null name.
  std::map<int, std::string> names;
  const char *why;
};

const PatternCase kPatterns[] = {
    {R"((?<user>\w+)@(?<host>[a-z]+))", {{1, "user"}, {2, "host"}}, "named groups"},
    {R"(error (?<code>\d+) at (\w+))", {{1, "code"}}, "a named and a numbered group"},
    {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)?", {}, "more than nine groups, the last unset"},
    {"(a)|(b)", {}, "a group that did not take part"},
    {"(x)?y", {}, "an optional group, set and unset in turn"},
    {"x*", {}, "empty matches everywhere"},
    {"\\b", {}, "empty matches at word edges"},
    {"(?=ab)", {}, "an empty lookahead match"},
    {"$", {}, "before the newline and at the end"},
    {"(*CRLF)x*", {}, "CRLF is one step for an empty match"},
    {"(*UTF)x*", {}, "a whole character is one step for an empty match"},
    {"(*UTF).", {}, "UTF: invalid pieces are match errors"},
    {"[\\x80-\\xff]+", {}, "bytes that are not UTF-8 go as base64"},
    {"ab", {}, "text after a NUL is not matched"},
    {"a\\Kb", {}, "\\K moves the start"},
    {"word", {}, "pieces of a long line, many matches"},
    {"[\"\\\\\\t\\x07]", {}, "characters JSON escapes"},
};

class LogmatchJson : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScopedTempDir;
    tarn::test::writeFile(dir_->file("table.log"), tableLog());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs the program once and walks its records beside the expected pieces. It returns void
  // because ASSERT needs that; a failed ASSERT ends this one check, and the caller goes on to its
  // next case.
  static void check(const std::string &program, const PatternCase &c, bool all,
                    const std::string &jobs) {
    const std::string log = tableLog();
    std::vector<std::string> argv{program,  "--json", "-j", jobs, dir_->file("table.log"),
                                  c.pattern};
    if (all) argv.push_back("-g");
    const ProcessResult result = runProcess(argv);
    const Expected expected = expectedResults(log, c.pattern, all);

    std::vector<Json> records;
    size_t at = 0;
    while (at < result.out.size()) {
      const size_t end = result.out.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a record without its newline";
      // The reader only views the substring, a temporary that lives to the end of this statement;
      // document() returns copies, so the record outlasts it.
      std::optional<Json> record = JsonReader(result.out.substr(at, end - at)).document();
      ASSERT_TRUE(record) << "not JSON: " << result.out.substr(at, end - at);
      records.push_back(*record);
      at = end + 1;
    }
    ASSERT_FALSE(records.empty());

    // Index of the next record to account for. Records must come in file order, a piece's match
    // record before its error record, with the summary last.
    size_t next = 0;
    long long errors = 0;
    long long matchingLines = 0;
    for (const PieceResult &piece : expected.pieces) {
      SCOPED_TRACE("line " + std::to_string(piece.line));
      if (!piece.matches.empty()) {
        matchingLines++;
        ASSERT_LT(next, records.size());
        const Json &record = records[next++];
        EXPECT_EQ(record["type"].str, "match");
        EXPECT_EQ(record["line"].num, piece.line);
        EXPECT_EQ(record["offset"].num, piece.offset);
        bool asBytes = false;
        EXPECT_EQ(textBytes(record["text"], asBytes), piece.subject);
        // Checked both ways: base64 must be used for text that is not UTF-8 and must not be used
        // for text that is.
        EXPECT_EQ(asBytes, !validUtf8ByTheLibrary(piece.subject));
        ASSERT_EQ(record["matches"].items.size(), piece.matches.size());
        for (size_t m = 0; m < piece.matches.size(); m++) {
          const Match &want = piece.matches[m];
          const Json &got = record["matches"].items[m];
          EXPECT_EQ(got["start"].num, static_cast<long long>(want.start));
          EXPECT_EQ(got["end"].num, static_cast<long long>(want.end));
          ASSERT_EQ(got["groups"].items.size(), want.groups.size());
          for (size_t g = 0; g < want.groups.size(); g++) {
            const Json &group = got["groups"].items[g];
            // An unset group keeps its place as a null, so the position in the array still gives
            // the group number.
            if (!want.groups[g]) {
              EXPECT_EQ(group.kind, Json::null) << "group " << g + 1;
              continue;
            }
            EXPECT_EQ(group["index"].num, static_cast<long long>(g + 1));
            const auto name = c.names.find(static_cast<int>(g + 1));
            if (name == c.names.end()) {
              EXPECT_EQ(group["name"].kind, Json::null);
            } else {
              EXPECT_EQ(group["name"].str, name->second);
            }
            EXPECT_EQ(group["start"].num, static_cast<long long>(want.groups[g]->start));
            EXPECT_EQ(group["end"].num, static_cast<long long>(want.groups[g]->end));
            const std::string text = piece.subject.substr(
                want.groups[g]->start, want.groups[g]->end - want.groups[g]->start);
            EXPECT_EQ(textBytes(group["text"], asBytes), text);
            EXPECT_EQ(asBytes, !validUtf8ByTheLibrary(text));
          }
        }
      }
      if (piece.error != 0) {
        errors++;
        ASSERT_LT(next, records.size());
        const Json &record = records[next++];
        EXPECT_EQ(record["type"].str, "error");
        EXPECT_EQ(record["line"].num, piece.line);
        EXPECT_EQ(record["code"].num, piece.error);
        // The wording is left free; the error code above is what must agree.
        EXPECT_FALSE(record["message"].str.empty());
      }
    }
    // One record, the summary, must remain. This catches surplus records, which the loop over the
    // expected pieces would not see.
    ASSERT_EQ(next + 1, records.size()) << "records beyond what PCRE2 found";
    const Json &summary = records.back();
    EXPECT_EQ(summary["type"].str, "summary");
    EXPECT_EQ(summary["lines"].num, expected.lines);
    EXPECT_EQ(summary["matching_lines"].num, matchingLines);
    EXPECT_EQ(summary["matches"].num, expected.matches);
    EXPECT_EQ(summary["errors"].num, errors);
    EXPECT_EQ(summary["bytes"].num, static_cast<long long>(log.size()));
    // Match errors alone decide the status here: a pattern that matches nowhere still has to exit
    // with 0.
    EXPECT_EQ(result.exitStatus, errors == 0 ? 0 : 1);
  }

  // Static because the suite's set-up and tear-down are; the one directory and log serve all tests
  // of the suite.
  static ScopedTempDir *dir_;
};

ScopedTempDir *LogmatchJson::dir_ = nullptr;

TEST_F(LogmatchJson, FirstMatchOfEachLineAgreesWithTheLibrary) {
  for (const auto &program : logmatchPrograms()) {
    for (const auto &c : kPatterns) {
      SCOPED_TRACE(program + " " + c.pattern + ": " + c.why);
      check(program, c, false, "1");
    }
  }
}

TEST_F(LogmatchJson, EveryMatchAgreesWithTheLibrary) {
  for (const auto &program : logmatchPrograms()) {
    for (const auto &c : kPatterns) {
      // Both thread counts are held to the same expected list, so several threads must still
      // report in file order with the same line numbers and offsets.
      for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(program + " -j " + jobs + " " + c.pattern + ": " + c.why);
        check(program, c, true, jobs);
      }
    }
  }
}

}  // namespace
