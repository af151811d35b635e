// Holds the delivered logmatch (block reads, lines picked by a literal the
// pattern needs, JIT code) to logmatch_interp (fgets, the interpreter on every
// line): over the same files and patterns both must print the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

#ifdef TARN_LOGMATCH_INTERP_BIN

namespace {

using tarn::test::ProcessResult;
using tarn::test::runProcess;
using tarn::test::ScopedTempDir;
using tarn::test::writeFile;

std::string repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; i++) out += text;
  return out;
}

std::string padded(size_t width, std::string_view text, size_t at, char fill = 'x') {
  std::string line(width, fill);
  line.replace(at, text.size(), text);
  return line;
}

// Lines that have tripped line readers and matchers: bad and good UTF-8, NUL
// and CR bytes, lines at and around the 4094-character piece, texts that
// backtrack, and a last line without a newline.
std::string awkwardLines() {
  std::string log;
  const auto line = [&](std::string_view text) {
    log += text;
    log += '\n';
  };
  line("2024-05-01 12:00:00 host01 app[1001]: INFO request 1 served in 12 ms");
  line("2024-05-01 12:00:01 host02 app[1002]: ERROR error 42 at disk retrying");
  line("error 7 at net");
  line("ERROR 7 AT NET");
  line("Error 7 at Net");
  line("an error");
  line("error");
  line("errors 12 at db");
  line("errrror 1 at x");
  line("xerror 3 at y");
  line("error 9 at disk\r");
  line("\r");
  line("");
  line("timeout after 250 ms talking to cache");
  line("panic: index corrupted in segment 9");
  line(std::string("error \0 42 at disk", 18));
  line(std::string("\0error 5 at net", 15));
  line(std::string("err\0or 6 at db", 14));
  line(std::string("error 8 at d\0isk", 16));
  line(std::string("a\0", 2));
  line(
      "caf\xC3\xA9 \xC3\xBCnic\xC3\xB6"
      "de \xF0\x9F\x98\x80 ok");
  line(
      "CAF\xC3\x89 \xC3\x9CNIC\xC3\x96"
      "DE");
  line("bad \xFF byte");
  line("X\xDF");
  line("overlong \xC0\xAF slash");
  line("surrogate \xED\xA0\x80 half");
  line("truncated at the end \xE2\x82");
  line("latin-1 caf\xE9 error 3 at d\xEEsk");
  line("abc");
  line("cdab");
  line("abcdefghijk");
  line("xabcdefghij");
  line("to b");
  line(repeat("ab", 600) + "c");
  line(repeat("word ", 30) + "!");
  line(repeat("x", 25) + "y");
  line("needle");
  line("a needle in a haystack");
  line(repeat("a", 4093));
  line(repeat("a", 4094));
  line(repeat("a", 4095));
  line(repeat("a", 8188));
  line(repeat("a", 8189));
  line(padded(4094, "needle", 0));
  line(padded(4095, "needle", 4088));  // ends the first piece exactly
  line(padded(4095, "needle", 4091));  // split across two pieces
  line(padded(4100, "needle", 4094));  // opens the second piece
  line(padded(9000, "error 11 at disk", 4090));
  line(padded(9000, "error 12 at disk", 8186));
  line(padded(4094, "error 13 at disk", 4078));
  line(padded(5000, "error 14 at disk", 100, 'a'));
  line(padded(4093, "error 15 at disk", 4077) + "\r");
  log += "error 16 at eof without newline";
  return log;
}

// Lines on which backtracking patterns run into the match limit or deep into
// the JIT stack; kept apart, as each such line costs the interpreter 10^7 steps.
std::string backtrackingLines() {
  return "aaa\n" + repeat("a", 20) + "!\n" + repeat("a", 30) + "!\n" + repeat("a", 3000) + "q\n" +
         repeat("word ", 30) + "!\n" + repeat("x", 25) + "y\nabababc\n";
}

// About 2.5 MiB of log whose reads end inside lines, inside the literal
// "error " and inside pieces of long lines: line lengths vary, and at every
// 64 KiB of the file (a multiple of any block size a reader would use) a line
// is laid across the boundary with the literal split by it.
std::string largeLog() {
  std::string log;
  unsigned state = 12345;
  const auto next = [&] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  };
  const char *places[] = {"disk", "net", "db", "cache"};
  size_t boundary = 1 << 16;
  size_t n = 0;
  while (log.size() < (5u << 19)) {
    n++;
    std::string line = "2024-05-01 host" + std::to_string(n % 50) + " app: ";
    const unsigned kind = next() % 100;
    if (kind < 6) {
      line += "ERROR error " + std::to_string(next() % 600) + " at " + places[next() % 4];
    } else if (kind < 8) {
      line += padded(4000 + next() % 9000, "error 77 at long", next() % 4000);
    } else if (kind < 9) {
      line += std::string("error \0 at nul", 14);
    } else if (kind < 10) {
      line += "needle" + std::string(next() % 20, ' ') + "\r";
    } else {
      line += "INFO request " + std::to_string(n) + " served" + std::string(next() % 90, '.');
    }
    if (log.size() < boundary && log.size() + line.size() + 16 > boundary) {
      const size_t before = boundary - log.size();
      std::string across(before + 40, '-');
      // "err" before the boundary, "or 5 at disk" after it.
      across.replace(before - 3, 16, "error 5 at disk!");
      line = across;
      boundary += 1 << 16;
    }
    log += line;
    log += '\n';
  }
  return log;
}

// Lines far longer than the ranges that several threads scan, with texts
// across the 4094-character pieces, between short lines.
std::string longLines() {
  std::string log;
  for (size_t n = 1; n <= 12; n++) {
    std::string line(n * 40000 + n * 977, '.');
    for (size_t at = n * 131; at + 16 < line.size(); at += 4094 * 3 + 1000 * n) {
      line.replace(at, 16, "error 5 at disk!");
    }
    line.replace(line.size() - 6, 6, "needle");
    log += line + "\n" + "short needle line " + std::to_string(n) + "\n\n";
  }
  return log;
}

// 1 MiB of 64-byte lines: the 64 KiB ranges of two threads begin exactly
// after a newline, the one place a range's first line is easy to lose.
std::string alignedLines() {
  std::string log;
  for (int n = 0; n < (1 << 14); n++) {
    std::string line = (n % 3 == 0 ? "error " : "info ") + std::to_string(n) + " at disk";
    line.resize(63, '.');
    log += line + "\n";
  }
  return log;
}

enum Logs : unsigned { kAwkward = 1, kBacktracking = 2, kLarge = 4 };

struct PatternCase {
  std::string pattern;
  unsigned logs;
  const char *why;
};

const PatternCase kPatterns[] = {
    // Start-of-pattern options, which the JIT's own entry point ignores.
    {"(*NOTEMPTY)x*", kAwkward, "no empty match anywhere"},
    {"(*NOTEMPTY_ATSTART)a*?b*?", kAwkward, "no empty match at the start"},
    {"(*NO_JIT)abc", kAwkward, "the pattern refuses JIT"},
    {"(*NO_START_OPT)error (\\d+)", kAwkward, "no start-up optimisation"},
    {"(*NO_AUTO_POSSESS)a+!", kBacktracking, "no automatic possessive quantifiers"},
    {"(*NO_DOTSTAR_ANCHOR).*error", kAwkward, "a leading .* does not anchor"},
    {"(*CR)a$", kAwkward, "CR ends a line for $"},
    {"(*CRLF)error.*$", kAwkward, "CRLF ends a line for $"},
    {"(*ANYCRLF)k$", kAwkward, "any of CR, LF, CRLF ends a line"},
    {"(*LIMIT_MATCH=1000)(a|aa)+$", kBacktracking, "the pattern's own match limit"},
    {"(*LIMIT_DEPTH=10)(a)*b", kAwkward, "the pattern's own depth limit, which the JIT lacks"},
    {"(*LIMIT_HEAP=1)(a|b)*c", kAwkward, "the pattern's own heap limit"},
    // UTF and UCP.
    {"(*UTF)(.)$", kAwkward, "truncated and invalid UTF-8 give UTF errors"},
    {"(*UTF)badutf", kAwkward, "the UTF check comes before any match"},
    {"(*UTF)caf.", kAwkward, "a dot takes a whole character"},
    {"(*UTF)[^a]", kAwkward, "a negated class takes a whole character"},
    {"(*UTF)(?i)CAF\xC3\x89", kAwkward, "caseless beyond ASCII"},
    {"(*UTF)(*UCP)(\\w+)\\s(\\w+)", kAwkward, "Unicode word characters"},
    {"(*UCP)\\w+", kAwkward, "UCP without UTF"},
    {"(*UTF)\\x{1F600}", kAwkward, "a character beyond the BMP"},
    // Backtracking.
    {"(a|b)*[xy]$", kBacktracking, "deep backtracking over 3000 characters"},
    {"^(a|b)*$", kAwkward, "a repeated group over a full piece"},
    {"^((a)|(b))*$", kAwkward, "nested repeated groups over a full piece"},
    {"^(?:" + repeat("(", 70) + "a" + repeat(")", 70) + ")*$", kAwkward,
     "seventy nested groups over a full piece need more JIT stack than there is"},
    {"^(a+)+$", kBacktracking, "catastrophic: the match limit"},
    {"(a|aa)+$", kBacktracking,
     "the interpreter's match limit, not the JIT's count: under it for 20 characters, over it "
     "for 30"},
    {"(b|c|d|e|f|g|h|i|j|k|a|aa)+$", kBacktracking, "a wide alternation under the match limit"},
    {"^(\\w+\\s?)*!$", kBacktracking, "nested quantifiers over words"},
    {"(x+x+)+y", kBacktracking, "nested quantifiers that can match"},
    {"(.*a){8}", kBacktracking, "repeated greedy dots"},
    // Many groups.
    {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", kAwkward, "group 10 takes part: count 0"},
    {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)?k", kAwkward, "group 10 left out"},
    {"(a)|(b)|(c)|(d)|(e)|(f)|(g)|(h)|(i)|(j)|(k)", kAwkward, "unset groups below the count"},
    {"((((((((((a))))))))))", kAwkward, "ten nested groups"},
    {"(?<w>e)(r)(r)(o)(r)", kAwkward, "named and numbered groups"},
    {"ab\\Kcd|c(d)", kAwkward, "\\K moves the match start"},
    // Literals the scan can look for first; the lines without them are skipped.
    {"error (\\d+) at (\\w+)", kAwkward | kLarge, "the worked example"},
    {"error", kAwkward | kLarge, "a bare literal"},
    {"^error", kAwkward | kLarge, "a literal anchored at the start"},
    {"at disk$", kAwkward, "a literal anchored at the end"},
    {"needle", kAwkward | kLarge, "at and across the piece boundaries"},
    {"a", kAwkward | kLarge, "a one-character literal"},
    {"timeout after \\d+ ms", kAwkward, "a literal prefix"},
    {"errors?", kAwkward, "a quantifier makes the last letter optional"},
    {"error{0} ", kAwkward, "a zero repeat removes the last letter"},
    {"erro(?#note)r*", kAwkward, "a quantifier after a comment"},
    {"erro\\Q\\Er?", kAwkward, "a quantifier after an empty quote"},
    {"error\\E* ", kAwkward, "a quantifier after a lone \\E"},
    {"error\\x00", kAwkward, "no subject holds a NUL"},
    {"ab\\Kc", kAwkward, "a literal with the match start moved"},
    // Patterns with no literal that every match must hold.
    {"(?i)error", kAwkward | kLarge, "caseless"},
    {"(*UTF)error", kAwkward | kLarge, "UTF: bad lines give errors without the literal"},
    {"(?m)^error", kAwkward, "multi-line anchor"},
    {"error|warn", kAwkward, "alternatives"},
    {"[|]|error", kAwkward, "a bar in a class"},
    {"e.ror", kAwkward, "a dot inside"},
    {"\\berror", kAwkward, "an escape first"},
    {"(?=.*disk)error", kAwkward, "a lookahead first"},
    {"x*", kAwkward | kLarge, "an empty match on every line"},
    {"^$", kAwkward, "empty lines"},
    {"\\r$", kAwkward, "a CR before the newline"},
    {"$", kAwkward, "the end of every line"},
};

class LogmatchDifferential : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScopedTempDir;
    writeFile(dir_->file("awkward.log"), awkwardLines());
    writeFile(dir_->file("backtracking.log"), backtrackingLines());
    writeFile(dir_->file("large.log"), largeLog());
    writeFile(dir_->file("long.log"), longLines());
    writeFile(dir_->file("aligned.log"), alignedLines());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static void expectSameOutput(const std::string &log, const PatternCase &c) {
    SCOPED_TRACE(c.pattern + " over " + log + ": " + c.why);
    const std::string path = dir_->file(log);
    const ProcessResult delivered = runProcess({TARN_LOGMATCH_BIN, path, c.pattern});
    const ProcessResult reference = runProcess({TARN_LOGMATCH_INTERP_BIN, path, c.pattern});
    ASSERT_FALSE(delivered.timedOut);
    ASSERT_FALSE(reference.timedOut);
    EXPECT_EQ(delivered.exitStatus, reference.exitStatus);
    EXPECT_EQ(delivered.err, reference.err);
    if (delivered.out == reference.out) return;
    // The reports can run to megabytes: show where they part.
    size_t at = 0;
    while (at < delivered.out.size() && at < reference.out.size() &&
           delivered.out[at] == reference.out[at]) {
      at++;
    }
    const size_t from = at < 200 ? 0 : at - 200;
    ADD_FAILURE() << "reports differ at byte " << at << " of " << delivered.out.size() << " and "
                  << reference.out.size() << "\nlogmatch:\n"
                  << delivered.out.substr(from, 400) << "\nlogmatch_interp:\n"
                  << reference.out.substr(from, 400);
  }

  static ScopedTempDir *dir_;
};

ScopedTempDir *LogmatchDifferential::dir_ = nullptr;

TEST_F(LogmatchDifferential, AwkwardLinesReportTheSame) {
  for (const auto &c : kPatterns) {
    if (c.logs & kAwkward) expectSameOutput("awkward.log", c);
  }
}

TEST_F(LogmatchDifferential, BacktrackingReportsTheSame) {
  for (const auto &c : kPatterns) {
    if (c.logs & kBacktracking) expectSameOutput("backtracking.log", c);
  }
}

TEST_F(LogmatchDifferential, LargeLogReportsTheSame) {
  for (const auto &c : kPatterns) {
    if (c.logs & kLarge) expectSameOutput("large.log", c);
  }
}

// Runs with the options `args` added; the last argument is the pattern.
ProcessResult runWith(const std::string &program, const std::string &path,
                      const std::string &pattern, const std::vector<std::string> &args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  argv.push_back(pattern);
  return runProcess(argv);
}

void expectSame(const ProcessResult &got, const ProcessResult &want) {
  ASSERT_FALSE(got.timedOut);
  EXPECT_EQ(got.exitStatus, want.exitStatus);
  EXPECT_EQ(got.err, want.err);
  if (got.out == want.out) return;
  size_t at = 0;
  while (at < got.out.size() && at < want.out.size() && got.out[at] == want.out[at]) at++;
  const size_t from = at < 200 ? 0 : at - 200;
  ADD_FAILURE() << "reports differ at byte " << at << "\ngot:\n"
                << got.out.substr(from, 400) << "\nwanted:\n"
                << want.out.substr(from, 400);
}

TEST_F(LogmatchDifferential, EveryThreadCountReportsWhatOneThreadDoes) {
  const struct {
    const char *log;
    std::vector<std::string> patterns;
  } runs[] = {
      {"large.log", {"error (\\d+) at (\\w+)", "needle", "(?i)error", "^$"}},
      {"long.log", {"error (\\d+) at (\\w+)", "needle", "\\.{4000}(e)"}},
      {"awkward.log", {"(*UTF)(.)$", "x*", "(a|b)*[xy]$", "error"}},
      {"aligned.log", {"error (\\d+) at (\\w+)", "^"}},
  };
  const std::vector<std::vector<std::string>> modes{{}, {"-g"}, {"--json"}, {"--json", "-g"}};
  for (const auto &run : runs) {
    for (const auto &pattern : run.patterns) {
      for (const auto &mode : modes) {
        std::string name = std::string(run.log) + " " + pattern;
        for (const auto &option : mode) name += " " + option;
        SCOPED_TRACE(name);
        const std::string path = dir_->file(run.log);
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"-j", "1"});
        const ProcessResult reference = runWith(TARN_LOGMATCH_INTERP_BIN, path, pattern, args);
        for (const char *jobs : {"1", "2", "5"}) {
          SCOPED_TRACE(std::string("logmatch -j ") + jobs);
          args.back() = jobs;
          expectSame(runWith(TARN_LOGMATCH_BIN, path, pattern, args), reference);
        }
        args.back() = "4";
        SCOPED_TRACE("logmatch_interp -j 4");
        expectSame(runWith(TARN_LOGMATCH_INTERP_BIN, path, pattern, args), reference);
      }
    }
  }
}

TEST_F(LogmatchDifferential, StandardInputReportsAsTheFileDoes) {
  // A pipe is read in sequence; a regular file on standard input is read at
  // offsets from where its descriptor stood, by several threads.
  const std::string path = dir_->file("large.log");
  const std::string log = tarn::test::readFile(path);
  const size_t skipped = 12345;
  const std::string rest = dir_->file("rest.log");
  writeFile(rest, log.substr(skipped));
  for (const std::vector<std::string> &mode :
       std::vector<std::vector<std::string>>{{}, {"--json", "-g"}}) {
    for (const char *program : {TARN_LOGMATCH_BIN, TARN_LOGMATCH_INTERP_BIN}) {
      SCOPED_TRACE(std::string(program) + (mode.empty() ? "" : " --json -g"));
      std::string options;
      for (const auto &option : mode) options += " " + option;
      const std::string pattern = "error (\\d+) at (\\w+)";
      expectSame(runProcess({"/bin/sh", "-c", "cat \"$1\" | exec \"$0\" - \"$2\" -j 3" + options,
                             program, path, pattern}),
                 runWith(program, path, pattern, mode));
      expectSame(runProcess({"/bin/sh", "-c",
                             "{ dd bs=" + std::to_string(skipped) +
                                 " count=1 of=/dev/null 2>/dev/null; exec \"$0\" - \"$1\" -j 3" +
                                 options + "; } < \"$2\"",
                             program, pattern, path}),
                 runWith(program, rest, pattern, mode));
    }
  }
}

TEST_F(LogmatchDifferential, LargeLogSplitsTheLiteralAtEvery64KiB) {
  // Without these lines the comparison above would not see a read that ends
  // inside the literal.
  const ProcessResult result =
      runProcess({TARN_LOGMATCH_INTERP_BIN, dir_->file("large.log"), "error 5 at disk!"});
  EXPECT_TRUE(result.out.ends_with(" lines, 40 matches\n")) << result.out;
}

}  // namespace

#endif
