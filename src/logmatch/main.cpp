// logmatch: runs a regular expression over every line of a log file and
// reports each matching line with its offsets and captured substrings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "matcher.h"
#include "options.h"
#include "reader.h"
#include "report.h"
#include "scan.h"
#include "search.h"

const char *versionStr = "TeskVersion 1.0";

namespace {

using logmatch::Report;

// 255 as the shell sees it: the status the program has always used for a
// file it cannot examine.
constexpr int kFailure = 255;
// The whole file was scanned and reported, but the matcher failed on a line.
constexpr int kMatchErrors = 1;

Report report(STDOUT_FILENO);

void keepStandardStreamsOpen() {
  // A closed standard descriptor would be taken by the log file, and the
  // report would go to it.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) _exit(kFailure);
  }
}

void printUsage(const char *program) {
  fprintf(stderr, "Usage: %s filename regex\n\n", program);
  fprintf(stderr,
          "This program uses the same PCRE library, that Orrery uses, and will allow you to "
          "test regular expressions against logfiles\n");
}

void printVersion() {
  // The version text is 24 code units at most, with its NUL.
  char pcreVersion[64] = "";
  pcre2_config(PCRE2_CONFIG_VERSION, pcreVersion);
  report.put("logmatch " TARN_VERSION " (PCRE2 ");
  report.put(pcreVersion);
  report.put(")\n");
}

// Writes out the report; a failed write turns the status into a failure.
int finish(int status) {
  if (!report.flush() || close(STDOUT_FILENO) != 0) {
    fprintf(stderr, "logmatch: write error: %s\n",
            strerror(report.error() ? report.error() : errno));
    return kFailure;
  }
  return status;
}

// The log file, opened before anything looks at its type, so that what is
// checked is what is read.
class LogFile {
 public:
  explicit LogFile(const char *path)
      : fd_(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
        openError_(fd_ < 0 ? errno : 0) {}
  ~LogFile() {
    if (fd_ >= 0) close(fd_);
  }
  LogFile(const LogFile &) = delete;
  LogFile &operator=(const LogFile &) = delete;

  int fd() const { return fd_; }
  int openError() const { return openError_; }

 private:
  int fd_;
  int openError_;
};

// The file type of what `file` opened, or of `path` when the open failed (a
// file that cannot be read is still told apart from one that does not exist);
// false with the message printed when it is not a regular file.
bool checkRegularFile(const char *path, const LogFile &file) {
  struct stat info;
  const int result = file.fd() >= 0 ? fstat(file.fd(), &info) : stat(path, &info);
  if (result != 0) {
    fprintf(stderr, "failed to stat %s, %d\n", path, errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    fprintf(stderr, "%s is not a regular file\n", path);
    return false;
  }
  return true;
}

// The input as the reader sees it: a regular file is read at offsets (and by
// several threads), anything else in sequence.
logmatch::Input describeInput(int fd) {
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0) return {fd, true, at};
  }
  return {fd, false, 0};
}

unsigned defaultJobs() {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  return processors > 0 ? static_cast<unsigned>(std::min<long>(processors, 64)) : 1;
}

}  // namespace

int scan_file(int fd, int openError, const char *re, const logmatch::Options &options) {
  if (re == nullptr) {
    fprintf(stderr, "scan_file: invalid args\n");
    return -1;
  }

  logmatch::CodePtr p = logmatch::compilePattern(re);
  if (!p) return -1;
  if (logmatch::kReaderEngine == logmatch::Engine::jit) logmatch::prepareJit(p.get());

  if (fd < 0) {
    errno = openError;
    perror("fopen file failed");
    return -1;
  }

  const logmatch::PatternInfo pattern = logmatch::describePattern(p.get());
  const logmatch::ScanSettings settings{
      options.json ? logmatch::Format::json : logmatch::Format::text, options.allMatches, &pattern};
  const unsigned jobs = options.jobs != 0 ? options.jobs : defaultJobs();
  const logmatch::SearchResult result =
      logmatch::search(describeInput(fd), re, p.get(), settings, jobs, report);
  if (options.json) {
    logmatch::jsonSummary(report, result.totals);
  } else {
    logmatch::reportTotals(report, result.totals.lines, result.totals.reported);
  }
  if (result.readError != 0) {
    // The counts come first where both streams share a terminal.
    report.flush();
    fprintf(stderr, "logmatch: read error: %s\n", strerror(result.readError));
    return -1;
  }
  logmatch::reportMatchErrorCount(result.totals.errors);
  return result.totals.errors == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  keepStandardStreamsOpen();
  const char *program = argc > 0 ? argv[0] : "logmatch";
  logmatch::Options options;
  if (logmatch::parseOptions(argc, argv, options) != logmatch::ParseResult::ok) {
    printUsage(program);
    return kFailure;
  }
  if (options.help) {
    logmatch::printHelp(report, program);
    return finish(0);
  }
  if (options.version) {
    printVersion();
    return finish(0);
  }

  int result = 0;
  if (strcmp(options.file, "-") == 0) {
    result = scan_file(STDIN_FILENO, 0, options.pattern, options);
  } else {
    const LogFile file(options.file);
    if (!checkRegularFile(options.file, file)) return kFailure;
    // Reads wait for data again; the descriptor was opened without waiting
    // only so that a FIFO or device could not hold up the open.
    const int flags = file.fd() >= 0 ? fcntl(file.fd(), F_GETFL) : 0;
    if (flags < 0 || (file.fd() >= 0 && fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)) {
      perror("fopen file failed");
      return kFailure;
    }
    result = scan_file(file.fd(), file.openError(), options.pattern, options);
  }
  return finish(result == 0 ? 0 : result == 1 ? kMatchErrors : kFailure);
}
