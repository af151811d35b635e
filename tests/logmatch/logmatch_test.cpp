// Runs the logmatch program on small files and checks its output byte for
// byte, its diagnostics and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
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
using tarn::test::writeFile;

// The %s stays literal in this constant. fill() later replaces it with the path the program was
// started by, because the expected usage text names the program that way.
const std::string kUsage =
    "Usage: %s filename regex\n\n"
    "This program uses the same PCRE library, that Orrery uses, and will allow you to test "
    "regular expressions against logfiles\n";

// gtest takes the returned text as the last part of the test name, so it has to be unique within
// the suite and made of letters, digits and underscores. Directories are dropped here, so two
// builds need different file names, not just different folders.
std::string programName(const testing::TestParamInfo<std::string> &info) {
  return std::filesystem::path(info.param).filename().string();
}

// One row of input and expected result. The log is a std::string because some rows hold a NUL
// byte, which a plain C string would end at. Rows that expect no diagnostics can leave out err,
// which then stays empty; name and why are used only to label a failure.
struct GoldenCase {
  const char *name;
  std::string log;
  const char *pattern;
  std::string out;
  const char *why;
  const char *err = "";
};

// Parentheses matter in this constructor call: with braces, the count and the character would be
// taken as a list of two characters.
std::string repeat(char c, size_t n) { return std::string(n, c); }

const GoldenCase kGoldenCases[] = {
    {"WorkedExample", "first line\nerror 42 at disk\nlast line\n", R"(error (\d+) at (\w+))",
     "\nLine 2 matches 3 'error 42 at disk\n'\nMatch is substring 0:16\n"
     "Substring 1 is '42'\nSubstring 2 is 'disk'\nread 3 lines, 1 matches\n",
     "the newline read with the line stands inside the quotes"},
    {"EmptyFile", "", "x", "read 0 lines, 0 matches\n", "only the count line"},
    {"NoMatch", "one\ntwo\n", "three", "read 2 lines, 0 matches\n", "lines are counted anyway"},
    {"LastLineWithoutNewline", "alpha\nbeta", "beta",
     "\nLine 2 matches 1 'beta'\nMatch is substring 0:4\nread 2 lines, 1 matches\n",
     "the closing quote follows on the same output line"},
    {"LongLineReadInPieces", repeat('x', 4090) + "needle" + repeat('y', 1000) + "needle\n",
     "needle",
     "\nLine 2 matches 1 'le" + repeat('y', 1000) + "needle\n'\nMatch is substring 1002:1008\n" +
         "read 2 lines, 1 matches\n",
     "4094 characters per piece: the needle across the cut is not found, offsets are the piece's"},
    {"PieceOfExactlyTheLimit", repeat('z', 4094) + "\nend\n", "^$",
     "\nLine 2 matches 1 '\n'\nMatch is substring 0:0\nread 3 lines, 1 matches\n",
     "4094 characters fill a read, so the newline is a piece of its own"},
    {"NulEndsTheSubject", std::string("abc\0def\n", 8), "def", "read 1 lines, 0 matches\n",
     "text after a NUL byte is not matched"},
    {"NulEndsTheReportedLine", std::string("abc\0def\n", 8), "^abc$",
     "\nLine 1 matches 1 'abc'\nMatch is substring 0:3\nread 1 lines, 1 matches\n",
     "the subject ends at the NUL, so $ matches there and the newline is not printed"},
    {"GroupTenTakesPart", "xabcdefghij\n", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)",
     "\nLine 1 matches 0 'xabcdefghij\n'\nMatch is substring 1:11\nread 1 lines, 1 matches\n",
     "ten pairs do not hold group 10: count 0 and no substring lines"},
    {"GroupTenUnset", "abcdefghik\n", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)?k",
     "\nLine 1 matches 10 'abcdefghik\n'\nMatch is substring 0:10\n"
     "Substring 1 is 'a'\nSubstring 2 is 'b'\nSubstring 3 is 'c'\nSubstring 4 is 'd'\n"
     "Substring 5 is 'e'\nSubstring 6 is 'f'\nSubstring 7 is 'g'\nSubstring 8 is 'h'\n"
     "Substring 9 is 'i'\nread 1 lines, 1 matches\n",
     "a group 10 that does not take part does not count"},
    {"UnsetGroupBelowCount", "to b\n", "(a)|(b)",
     "\nLine 1 matches 3 'to b\n'\nMatch is substring 3:4\nSubstring 1 is ''\n"
     "Substring 2 is 'b'\nread 1 lines, 1 matches\n",
     "an unset group below the count prints as empty text"},
    {"EmptyMatch", "abc\nxxy\n", "x*",
     "\nLine 1 matches 1 'abc\n'\nMatch is substring 0:0\n"
     "\nLine 2 matches 1 'xxy\n'\nMatch is substring 0:2\nread 2 lines, 2 matches\n",
     "a pattern that matches the empty string reports every line"},
    // The JIT's own entry point and its 32 KiB default stack got these wrong;
    // the answers are the interpreter's.
    {"NotEmptyFromThePattern", "abc\n", "(*NOTEMPTY)x*", "read 1 lines, 0 matches\n",
     "the start-of-pattern option forbids the empty match on every line"},
    {"NotEmptyAtStartFromThePattern", "cdab\n", "(*NOTEMPTY_ATSTART)a*?b*?",
     "\nLine 1 matches 1 'cdab\n'\nMatch is substring 1:1\nread 1 lines, 1 matches\n",
     "the empty match is refused only at the start, so it is found at offset 1"},
    {"NoJitInThePattern", "abc\nxyz\n", "(*NO_JIT)abc",
     "\nLine 1 matches 1 'abc\n'\nMatch is substring 0:3\nread 2 lines, 1 matches\n",
     "a pattern that refuses JIT is matched, not failed on every line"},
    {"LongBacktrackWithoutMatch", repeat('a', 3000) + "q\n", "(a|b)*[xy]$",
     "read 1 lines, 0 matches\n", "no match, not the JIT's stack limit"},
    {"RepeatedGroupOverAFullPiece", repeat('a', 4094) + "\n", "^(a|b)*$",
     "\nLine 1 matches 2 '" + repeat('a', 4094) + "'\nMatch is substring 0:4094\n" +
         "Substring 1 is 'a'\n\nLine 2 matches 1 '\n'\nMatch is substring 0:0\n" +
         "read 2 lines, 2 matches\n",
     "a 4094-character piece needs more than the default JIT stack"},
    {"MatchLimitLeftToTheInterpreter", repeat('a', 20) + "!\n", "(a|aa)+$",
     "read 1 lines, 0 matches\n",
     "the JIT gives up early on its own count, and the interpreter finishes with no match"},
    {"LineNumbersCountEveryRead", "a1\nb\na2\n", R"(a(\d))",
     "\nLine 1 matches 2 'a1\n'\nMatch is substring 0:2\nSubstring 1 is '1'\n"
     "\nLine 3 matches 2 'a2\n'\nMatch is substring 0:2\nSubstring 1 is '2'\n"
     "read 3 lines, 2 matches\n",
     "each match reports its own offsets and substrings"},
};

// A matcher error: standard output as for any reported line, one line on
// standard error, exit status 1.
const GoldenCase kMatchErrorCases[] = {
    {"TruncatedUtf8AtTheEndOfAPiece", repeat('a', 4093) + "\xF4", "(*UTF)(.)$",
     "\nLine 1 matches -5 '" + repeat('a', 4093) + "\xF4'\nread 1 lines, 1 matches\n",
     "a lead byte without its three continuation bytes is a UTF error (-5), with no offsets "
     "past the line",
     "logmatch: line 1: match error -5: UTF-8 error: 3 bytes missing at end\n"},
    {"BadUtf8ContinuationByte", "X\xDF\n", "(*UTF)badutf",
     "\nLine 1 matches -8 'X\xDF\n'\nread 1 lines, 1 matches\n",
     "the UTF check runs before the match: its error is reported and counted",
     "logmatch: line 1: match error -8: UTF-8 error: byte 2 top bits not 0x80\n"},
    {"MatchLimitCountedAsTheInterpreterDoes", repeat('a', 30) + "!\n", "(a|aa)+$",
     "\nLine 1 matches -47 '" + repeat('a', 30) + "!\n'\nread 1 lines, 1 matches\n",
     "the interpreter gives up at its match limit where the JIT, counting fewer steps, would "
     "finish with no match",
     "logmatch: line 1: match error -47: match limit exceeded\n"},
    {"DepthLimitFromThePattern", repeat('a', 20) + "b\n", "(*LIMIT_DEPTH=10)(a)*b",
     "\nLine 1 matches -53 '" + repeat('a', 20) + "b\n'\nread 1 lines, 1 matches\n",
     "the JIT has no depth limit: the pattern's own one must still apply",
     "logmatch: line 1: match error -53: matching depth limit exceeded\n"},
};

// The test parameter is the path of the program to run, so each test body runs once per build and
// the expected text is the same for both.
class LogmatchGolden : public testing::TestWithParam<std::string> {
 protected:
  // Writes the log and then runs the program with exactly two arguments, the form in which the
  // first is the file and the second the pattern. The name app.log is reused on each call, so a
  // loop over cases relies on writeFile replacing what the case before it wrote.
  ProcessResult scan(const std::string &log, const std::string &pattern) {
    const std::string path = dir_.file("app.log");
    writeFile(path, log);
    return runProcess({GetParam(), path, pattern});
  }

  // gtest creates a new fixture object for each test, so tests do not share this member, but the
  // cases looped over inside one test do.
  ScopedTempDir dir_;
};

TEST_P(LogmatchGolden, PrintsEveryMatchAndTheCounts) {
  for (const auto &c : kGoldenCases) {
    // Adds the case's name and reason to a failure message raised before the end of this
    // iteration. Without it, a failure in the loop would not say which row it belongs to.
    SCOPED_TRACE(std::string(c.name) + ": " + c.why);
    const ProcessResult result = scan(c.log, c.pattern);
    // EXPECT rather than ASSERT lets the loop go on, so one run shows every failing row.
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

// A line whose match fails with an error is still reported on standard output and counted as a
// match, but has no offset or substring lines. Exit status 1 marks a scan that finished with such
// errors, apart from the 255 that kFailureCases expects when the run itself fails.
TEST_P(LogmatchGolden, MatchErrorIsReportedOnBothStreamsAndFailsTheRun) {
  for (const auto &c : kMatchErrorCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.why);
    const ProcessResult result = scan(c.log, c.pattern);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_P(LogmatchGolden, OnlyTheFirstTwentyMatchErrorsGetALine) {
  std::string log;
  std::string err;
  for (int line = 1; line <= 25; line++) {
    // The byte 0xFF can never occur in UTF-8, so the error does not depend on what follows it. The
    // good line in between shows that the printed number is the line's place in the file and not a
    // count of errors.
    log += "ok\nbad \xFF\n";
    if (line <= 20) {
      err += "logmatch: line " + std::to_string(2 * line) +
             ": match error -23: UTF-8 error: illegal byte (0xfe or 0xff)\n";
    }
  }
  err += "logmatch: 25 lines met a match error, the first 20 shown\n";
  // (*UTF) is what makes the bad byte an error. Without it the pattern works on plain bytes and
  // would simply match "bad" on these lines.
  const ProcessResult result = scan(log, "(*UTF)bad");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, err);
  // Standard output has no such cap on its count: all 25 failed lines are in the total, although
  // standard error lists 20.
  EXPECT_TRUE(result.out.ends_with("read 50 lines, 25 matches\n")) << result.out;
}

// The exact error code is left open, because it depends on which limit is reached first. The test
// reads the code from the output, checks that it is one of the accepted ones, and then uses it to
// build the complete expected text.
TEST_P(LogmatchGolden, MatcherErrorIsReportedWithoutOffsets) {
  // Nested quantifiers over 40 characters that cannot match backtrack past any
  // limit of the library; the lines around it show that the failed line does
  // not inherit offsets or substrings from its neighbours.
  const ProcessResult result = scan("aaa\n" + repeat('a', 40) + "!\naa\n", "^(a+)+$");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(result.err.starts_with("logmatch: line 2: match error -")) << result.err;

  const std::regex errorLine("\nLine 2 matches (-[0-9]+) '");
  std::smatch found;
  // This has to be an ASSERT: after a failed search found[1] is empty, and std::stoi would throw
  // on it. The match results point into result.out, so that string must stay alive and unchanged
  // while found is used.
  ASSERT_TRUE(std::regex_search(result.out, found, errorLine)) << result.out;
  const int code = std::stoi(found[1]);
  // Match limit, JIT stack limit, depth limit or heap limit: all say the
  // attempt gave up, and none is the plain "no match" (-1).
  EXPECT_TRUE(code == -47 || code == -46 || code == -53 || code == -63) << code;
  EXPECT_EQ(result.out,
            "\nLine 1 matches 2 'aaa\n'\nMatch is substring 0:3\n"
            "Substring 1 is 'aaa'\n"
            "\nLine 2 matches " +
                std::to_string(code) + " '" + repeat('a', 40) +
                "!\n'\n"
                "\nLine 3 matches 2 'aa\n'\nMatch is substring 0:2\n"
                "Substring 1 is 'aa'\n"
                "read 3 lines, 3 matches\n");
}

// The type check has to look at what the link leads to; a check of the link itself would refuse it
// as not a regular file. The result must be the same as for the file named directly.
TEST_P(LogmatchGolden, FollowsSymbolicLinkToRegularFile) {
  const std::string target = dir_.file("real.log");
  const std::string link = dir_.file("link.log");
  writeFile(target, "error 7 at net\n");
  // The target comes first and the new link second. This overload throws on failure, so the test
  // cannot go on without the link.
  std::filesystem::create_symlink(target, link);
  const ProcessResult result = runProcess({GetParam(), link, R"(error (\d+) at (\w+))"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out,
            "\nLine 1 matches 3 'error 7 at net\n'\nMatch is substring 0:14\n"
            "Substring 1 is '7'\nSubstring 2 is 'net'\nread 1 lines, 1 matches\n");
  EXPECT_EQ(result.err, "");
}

// Guards the order of check and open. A program that checks the path and then opens it by name
// again would get the FIFO here and block.
TEST_P(LogmatchGolden, FileSwappedForAFifoAfterTheTypeCheckIsNotWaitedOn) {
  // The program is made to see a regular file at its first look at the path;
  // a FIFO without a writer then takes the name. Whatever the program opens
  // must be what it checked: the regular file, read without waiting.
  const std::string path = dir_.file("app.log");
  const std::string fifo = dir_.file("fifo");
  writeFile(path, "error 42 at disk\n");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  tarn::test::ProcessOptions options;
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The limit turns such a hang into a failed test.
  options.timeout = std::chrono::seconds(10);
  // The dynamic loader reads LD_PRELOAD as the program starts and loads the shim ahead of the
  // other libraries. The two paths reach the shim through the environment because the command line
  // must stay that of an ordinary run.
  options.extraEnv = {std::string("LD_PRELOAD=") + LOGMATCH_SWAP_SHIM, "LOGMATCH_SWAP_PATH=" + path,
                      "LOGMATCH_SWAP_WITH=" + fifo,
                      // The sanitizer runtime would insist on coming first.
                      "ASAN_OPTIONS=verify_asan_link_order=0"};
  const ProcessResult result = runProcess({GetParam(), path, "error"}, options);
  // Checked apart from the exit status, so that a hang is not mistaken for a wrong status.
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "\nLine 1 matches 1 'error 42 at disk\n'\nMatch is substring 0:5\n"
            "read 1 lines, 1 matches\n");
}

// Here the path is a FIFO from the start, so the refusal has to come from the type check, before
// anything can block. The timeout catches a program that waits for a writer.
TEST_P(LogmatchGolden, FifoIsRefusedWithoutWaitingForAWriter) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  tarn::test::ProcessOptions options;
  options.timeout = std::chrono::seconds(10);
  const ProcessResult result = runProcess({GetParam(), fifo, "x"}, options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.err, fifo + " is not a regular file\n");
}

// Yields one instance of each test for every path in logmatchPrograms(): one where only the
// delivered build exists, two where the interpreter build is there as well.
INSTANTIATE_TEST_SUITE_P(Builds, LogmatchGolden, testing::ValuesIn(logmatchPrograms()),
                         programName);

// A run that is expected to fail before or during the scan. The arguments and the error text are
// templates, because the temporary directory and the program's path are known only when the test
// runs.
struct FailureCase {
  const char *name;
  std::vector<std::string> args;  // "{dir}" stands for the temporary directory
  int exitStatus;
  // The program's path is written as %s, as in kUsage.
  std::string err;  // "{dir}" and "{program}" are filled in
  const char *why;
};

// Has to stay below kUsage: both are set up at run time in the order they stand in the file, and
// these rows copy its text. The 2 in the stat messages is the errno value ENOENT. Messages about
// options are followed by the usage, while file and pattern errors stand alone.
const FailureCase kFailureCases[] = {
    {"NoArguments", {}, 255, kUsage, "usage goes to standard error and the run failed"},
    {"OneArgument", {"{dir}/app.log"}, 255, kUsage, "the pattern is missing"},
    {"ThreeArguments", {"{dir}/app.log", "x", "y"}, 255, kUsage, "one argument too many"},
    {"UnknownOption",
     {"{dir}/app.log", "x", "-q"},
     255,
     "logmatch: unknown option '-q'\n" + kUsage,
     "a reason line, then the usage"},
    {"BadThreadCount",
     {"-j", "0", "{dir}/app.log", "x"},
     255,
     "logmatch: -j wants a number of threads from 1 to 256, not '0'\n" + kUsage,
     "at least one thread"},
    {"OptionsEndedLeavesThreeOperands",
     {"--", "{dir}/app.log", "x", "--json"},
     255,
     kUsage,
     "after -- an option is an operand, one too many"},
    {"MissingFile",
     {"{dir}/absent.log", "x"},
     255,
     "failed to stat {dir}/absent.log, 2\n",
     "stat fails with ENOENT"},
    {"DanglingLink",
     {"{dir}/dangling", "x"},
     255,
     "failed to stat {dir}/dangling, 2\n",
     "stat follows the link to nothing"},
    {"Directory", {"{dir}", "x"}, 255, "{dir} is not a regular file\n", "directories are refused"},
    {"BadPattern",
     {"{dir}/app.log", "(abc"},
     255,
     "pcre_compile failed 'missing closing parenthesis'\n",
     "the compiler's text is printed and the scan does not run"},
    {"TwoArgumentsAreFileAndPattern",
     {"--help", "x"},
     255,
     "failed to stat --help, 2\n",
     "with two arguments the first is a file name, whatever it looks like"},
    {"ReadError",
     {"/proc/self/mem", "x"},
     255,
     "logmatch: read error: Input/output error\n",
     "a regular file whose first read fails (nothing is mapped at address 0)"},
};

// Replaces every placeholder and leaves other text as it is, so it can be run over all arguments.
// With the directory /tmp/t, "{dir}/app.log" becomes "/tmp/t/app.log" and "x" stays "x". The
// braces are escaped because a bare brace starts a repeat count in this regex syntax.
std::string fill(std::string text, const std::string &dir, const std::string &program) {
  text = std::regex_replace(text, std::regex("\\{dir\\}"), dir);
  return std::regex_replace(text, std::regex("%s"), program);
}

class LogmatchFailures : public testing::TestWithParam<std::string> {
 protected:
  ScopedTempDir dir_;
};

// One set of files serves all rows. absent.log and nowhere are deliberately never created: the
// first is the missing file, the second the target of the dangling link.
TEST_P(LogmatchFailures, ReportsOnStandardErrorWithItsStatus) {
  const std::string dir = dir_.path().string();
  writeFile(dir_.file("app.log"), "abc\n");
  std::filesystem::create_symlink(dir_.file("nowhere"), dir_.file("dangling"));
  for (const auto &c : kFailureCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.why);
    // The program's own path comes first, so the NoArguments row, which adds nothing, still gives
    // a valid command.
    std::vector<std::string> argv{GetParam()};
    for (const auto &arg : c.args) argv.push_back(fill(arg, dir, GetParam()));
    tarn::test::ProcessOptions options;
    // Relative names are looked up in the temporary directory. The row that passes --help as a
    // file name needs this, as the file must not exist there.
    options.workDir = dir;
    const ProcessResult result = runProcess(argv, options);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    // Only a scan that has started prints its counts.
    EXPECT_EQ(result.out, std::string(c.name) == "ReadError" ? "read 0 lines, 0 matches\n" : "");
    EXPECT_EQ(result.err, fill(c.err, dir, GetParam()));
  }
}

// Mode 0 does not stop stat, which needs only search permission on the directories. The file
// therefore passes the type check and fails at the open, which has its own message.
TEST_P(LogmatchFailures, OpenFailureIsReportedWithPerror) {
  const std::string path = dir_.file("app.log");
  writeFile(path, "abc\n");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  std::vector<std::string> argv{GetParam(), path, "abc"};
  // The command then becomes setpriv with its option, followed by the program and its arguments.
  // Capabilities missing from the bounding set are not regained when root executes the program, so
  // the open is refused as for any other user.
  if (geteuid() == 0) {
    // Root reads any file regardless of its mode unless it gives up the
    // capabilities that override file permissions.
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"});
  }
  const ProcessResult result = runProcess(argv);
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "fopen file failed: Permission denied\n");
}

// Runs the program through the shell with its standard output sent where
// `redirect` says.
ProcessResult runRedirected(const std::string &program, const std::vector<std::string> &args,
                            const std::string &redirect) {
  // With sh -c, the first argument after the script becomes $0 and the others "$@", so paths and
  // patterns reach the program unchanged by the shell. Only redirect is part of the script text,
  // since it has to be parsed as a redirection. exec replaces the shell, so the exit status is the
  // program's own.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

// Writes to /dev/full fail with "No space left on device". Output this short may sit in a buffer
// until the program ends, so the failure has to be noticed at the final flush too, and for --help
// and --version as well as for a scan.
TEST_P(LogmatchFailures, FailedWriteOfTheReportFails) {
  const std::string path = dir_.file("app.log");
  writeFile(path, "error 42 at disk\n");
  const struct {
    const char *name;
    std::vector<std::string> args;
  } runs[] = {
      {"report", {path, "error"}},
      {"report of a bad read", {"/proc/self/mem", "x"}},
      {"help", {"--help"}},
      {"version", {"--version"}},
  };
  for (const auto &run : runs) {
    SCOPED_TRACE(run.name);
    const ProcessResult result = runRedirected(GetParam(), run.args, ">/dev/full");
    EXPECT_EQ(result.exitStatus, 255);
    const std::string writeError = "logmatch: write error: No space left on device\n";
    // Only the end is compared, because the bad-read run may report its read error before the
    // write error.
    EXPECT_TRUE(result.err.ends_with(writeError)) << result.err;
  }
}

// An open takes the lowest free descriptor. With only standard output closed that is 1; with
// standard input closed too, 0 is taken first and 1 by the next open, so both need covering.
TEST_P(LogmatchFailures, ClosedStandardOutputDoesNotTakeTheLogFile) {
  // Opened into a free descriptor 1, the log file would receive the report
  // (or refuse it); the program takes /dev/null for the closed descriptor.
  const std::string path = dir_.file("app.log");
  const std::string log = "error 42 at disk\nerror 43 at net\n";
  writeFile(path, log);
  for (const char *redirect : {">&-", ">&- <&-", ">&- 2>&-"}) {
    SCOPED_TRACE(redirect);
    const ProcessResult result = runRedirected(GetParam(), {path, "error"}, redirect);
    EXPECT_EQ(result.exitStatus, 0);
    // With "2>&-" standard error is closed as well, so for that run the exit status and the
    // unchanged log are the checks that count.
    EXPECT_EQ(result.err, "");
    // The real point of the test: a report written into the log file would change its content.
    EXPECT_EQ(tarn::test::readFile(path), log);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, LogmatchFailures, testing::ValuesIn(logmatchPrograms()),
                         programName);

// Empty because these tests need only the program's path from the parameter; the one that needs a
// file makes its own directory.
class LogmatchOptions : public testing::TestWithParam<std::string> {};

TEST_P(LogmatchOptions, HelpListsTheUsageAndTheOptions) {
  const ProcessResult result = runProcess({GetParam(), "--help"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  // The continuation lines are indented by seven spaces, the width of "Usage: ", so that the
  // program names line up.
  EXPECT_TRUE(result.out.starts_with("Usage: " + GetParam() + " filename regex\n       " +
                                     GetParam() + " [options] filename|- regex [options]\n       " +
                                     GetParam() + " --help | --version\n"))
      << result.out;
  // The newline before and the space after each name pin it to the start of an option line and to
  // its full length, so a mention in running text or a longer option name does not count.
  for (const char *option : {"\n  -g, --all ", "\n  --json ", "\n  -j, --jobs N "}) {
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
  EXPECT_NE(result.out.find("\n  --help "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\n  --version "), std::string::npos) << result.out;
}

// With three arguments --help and --version are options wherever they stand, unlike the
// two-argument form, where --help is taken as a file name. Status 0 with nothing on standard error
// also shows that x is not treated as a log file to open.
TEST_P(LogmatchOptions, HelpAndVersionAnywhereAmongMoreArguments) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--help", "x", "y"}, {"x", "y", "--help"}, {"-g", "--version", "x"}}) {
    // The lambda is called on the spot to build the argument list within the one expression that
    // sets the const result.
    const ProcessResult result = runProcess([&] {
      std::vector<std::string> argv{GetParam()};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    }());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("Usage: ") || result.out.starts_with("logmatch "))
        << result.out;
  }
}

TEST_P(LogmatchOptions, OptionsStandAnywhereAndDoubleDashEndsThem) {
  ScopedTempDir dir;
  writeFile(dir.file("-odd.log"), "a-g b\n-g\n");
  tarn::test::ProcessOptions options;
  // Lets the file be passed as the bare name "-odd.log", which starts with a dash and could be
  // taken for an option.
  options.workDir = dir.path().string();
  // The pattern "-g" is found at 1:3 in "a-g b" and at 0:2 in "-g", which shows that it was used
  // as a pattern and not as the option.
  const std::string oneMatch =
      "\nLine 1 matches 1 'a-g b\n'\nMatch is substring 1:3\n"
      "\nLine 2 matches 1 '-g\n'\nMatch is substring 0:2\nread 2 lines, 2 matches\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
    const char *why;
  } cases[] = {
      {{"-odd.log", "-g"}, oneMatch, "two arguments are the file and the pattern"},
      {{"-j", "1", "--", "-odd.log", "-g"}, oneMatch, "after -- the operands may start with -"},
      {{"--", "-odd.log", "[ab]", "-g"}, "", "after -- an option is a third operand: usage"},
      {{"-g", "--", "-odd.log", "[ab]"},
       "\nLine 1 matches 1 'a-g b\n'\nMatch is substring 0:1\nMatch is substring 4:5\n"
       "read 2 lines, 1 matches\n",
       "-g before -- applies"},
      {{"--", "-odd.log", "[ab]", "--json"}, "", "--json after -- is an operand too"},
      {{"./-odd.log", "[ab]", "--all", "-j2"},
       "\nLine 1 matches 1 'a-g b\n'\nMatch is substring 0:1\nMatch is substring 4:5\n"
       "read 2 lines, 1 matches\n",
       "options after the operands, a value joined to its letter"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> argv{GetParam()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult result = runProcess(argv, options);
    EXPECT_EQ(result.out, c.out);
    // Derives the status from the expected text: a scan that runs prints at least its count line,
    // so no output at all stands for 255.
    EXPECT_EQ(result.exitStatus, c.out.empty() ? 255 : 0);
  }
}

TEST_P(LogmatchOptions, VersionNamesTheProgramAndTheLibrary) {
  const ProcessResult result = runProcess({GetParam(), "--version"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  // regex_match has to cover the whole output, so extra text or a missing final newline fails the
  // test. Version numbers and the library's date are matched by shape only, so a new release does
  // not break it.
  EXPECT_TRUE(std::regex_match(
      result.out, std::regex(R"(logmatch [0-9]+\.[0-9]+\.[0-9]+ \(PCRE2 10\.[0-9]+ [-0-9]+\)\n)")))
      << result.out;
}

INSTANTIATE_TEST_SUITE_P(Builds, LogmatchOptions, testing::ValuesIn(logmatchPrograms()),
                         programName);

}  // namespace
