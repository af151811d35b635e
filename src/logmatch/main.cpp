// logmatch: runs a regular expression over every line of a log file and
// reports each matching line with its offsets and captured substrings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "matcher.h"
#include "reader.h"
#include "report.h"
#include "scan.h"

const char *versionStr = "TeskVersion 1.0";

namespace {

using logmatch::Report;

// 255 as the shell sees it: the status the program has always used for a
// file it cannot examine.
constexpr int kFailure = 255;
// The whole file was scanned and reported, but the matcher failed on a line.
constexpr int kMatchErrors = 1;

using FilePtr = std::unique_ptr<FILE, logmatch::Deleter<&fclose>>;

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

void printHelp(const char *program) {
  report.put("Usage: ");
  report.put(program);
  report.put(" filename regex\n       ");
  report.put(program);
  report.put(
      " --help | --version\n\n"
      "This program uses the same PCRE library, that Orrery uses, and will allow you to test "
      "regular expressions against logfiles\n\n"
      "Each line of the file (pieces of at most 4094 characters) that the regex matches is\n"
      "printed with its match offsets and captured substrings, then the line and match counts.\n\n"
      "Options, given alone in place of filename and regex:\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and the PCRE2 version in use, and exit\n\n"
      "Exit status: 0 when the whole file was scanned and reported, 1 when it was but the\n"
      "matcher failed on a line (reported on standard error), 255 on any other failure.\n");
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

}  // namespace

int scan_file(const LogFile &file, const char *re) {
  if (re == nullptr) {
    fprintf(stderr, "scan_file: invalid args\n");
    return -1;
  }

  logmatch::CodePtr p = logmatch::compilePattern(re);
  if (!p) return -1;
  logmatch::LineMatcher matcher(p.get(), logmatch::kReaderEngine);
  if (!matcher.ready()) {
    fprintf(stderr, "scan_file: out of memory\n");
    return -1;
  }

  if (file.fd() < 0) {
    errno = file.openError();
    perror("fopen file failed");
    return -1;
  }
  // Reads wait for data again; the descriptor was opened without waiting
  // only so that a FIFO or device could not hold up the open.
  const int flags = fcntl(file.fd(), F_GETFL);
  if (flags < 0 || fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    perror("fopen file failed");
    return -1;
  }

  logmatch::Scan scan{matcher, report, {}};
  const int readError = logmatch::scanInput(file.fd(), re, p.get(), scan);
  logmatch::reportTotals(report, scan.counts.line, scan.counts.match);
  if (readError != 0) {
    // The counts come first where both streams share a terminal.
    report.flush();
    fprintf(stderr, "logmatch: read error: %s\n", strerror(readError));
    return -1;
  }
  logmatch::reportMatchErrorCount(scan.counts.errors);
  return scan.counts.errors == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  keepStandardStreamsOpen();
  const char *program = argc > 0 ? argv[0] : "logmatch";
  // Options stand alone: two arguments are a file name and a pattern, whatever
  // they look like, as they always were.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printHelp(program);
    return finish(0);
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printVersion();
    return finish(0);
  }
  if (argc != 3) {
    printUsage(program);
    return kFailure;
  }

  const LogFile file(argv[1]);
  if (!checkRegularFile(argv[1], file)) return kFailure;
  const int result = scan_file(file, argv[2]);
  return finish(result == 0 ? 0 : result == 1 ? kMatchErrors : kFailure);
}
