// Runs a program as a child process with bounded waiting, capturing its
// standard output and standard error.
#ifndef TARN_TESTS_SUPPORT_PROCESS_H
#define TARN_TESTS_SUPPORT_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

namespace tarn::test {

struct ProcessResult {
  int exitStatus = -1;  // 0..255, or -1 when killed by a signal or timed out
  int termSignal = 0;   // the signal that ended it, if any
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string workDir;                // empty: the current directory
  std::vector<std::string> extraEnv;  // "NAME=value" added to the environment
  std::chrono::seconds timeout{60};
};

// argv[0] is the program's path. The child is killed when the time-out passes.
ProcessResult runProcess(const std::vector<std::string> &argv, const ProcessOptions &options = {});
// The same with input on standard input (empty: /dev/null); at most a pipe's
// buffer (64 KiB).
ProcessResult runProcess(const std::vector<std::string> &argv, const ProcessOptions &options,
                         const std::string &input);

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_PROCESS_H
