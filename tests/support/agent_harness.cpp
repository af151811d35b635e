/*
 * Launches the agent as a child process and tracks it until it is reaped. The constructor forks,
 * the child redirects its streams and execs, and the parent blocks on a pipe until the first
 * output line yields a port. From then on pid_ carries the state: positive means a child still to
 * be reaped, and both wait() and kill() set it to -1 once they have collected it.
 */
#include "support/agent_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

extern char **environ;

namespace tarn::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative time-out as "wait for ever"; a deadline 20 ms past
// gives 0, not -20.
int millisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

[[noreturn]] void execAgent(const std::vector<std::string> &argv, const std::string &workDir,
                            const std::string &errFile, int outFd) {
  // The pipe ends are close-on-exec, but the copy dup2 makes is not, so only standard output
  // survives the exec.
  dup2(outFd, STDOUT_FILENO);
  // Opened before the chdir, so a relative path still resolves against the parent's directory.
  const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err >= 0) dup2(err, STDERR_FILENO);
  const int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, STDIN_FILENO);
  if (chdir(workDir.c_str()) != 0) _exit(127);
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execve(args[0], args.data(), environ);
  _exit(127);
}

// Reads the first line of the agent's output within the deadline: "" when
// none came.
std::string readFirstLine(int fd, Clock::time_point deadline) {
  std::string line;
  // The line may arrive in pieces, so chunks pile up until a newline shows; each round polls only
  // for the time still left.
  while (line.find('\n') == std::string::npos) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, millisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char chunk[64];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    line.append(chunk, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

std::string agentBinary() {
#ifdef TARN_AGENT_BIN
  return TARN_AGENT_BIN;
#else
  return {};
#endif
}

TestAgent::TestAgent(const std::vector<std::string> &args, const std::string &workDir,
                     std::chrono::seconds startTimeout)
    : errFile_(workDir + "/agent.err") {
  std::vector<std::string> argv{agentBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2];
  if (argv[0].empty() || pipe2(out, O_CLOEXEC) != 0) {
    error_ = "no agent binary or no pipe";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) execAgent(argv, workDir, errFile_, out[1]);
  // With the parent's write end closed, an agent that dies early gives end of file at once instead
  // of using up the whole time-out.
  close(out[1]);
  stdoutFd_ = out[0];
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  const std::string line = readFirstLine(stdoutFd_, Clock::now() + startTimeout);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  // 0 is refused because port_ == 0 means "not started"; "70000" parses but exceeds the port
  // range.
  if (line.empty() || ec != std::errc() || value == 0 || value > 65535) {
    error_ = "the agent printed no port: '" + line + "'; " + errors();
    kill();
    return;
  }
  port_ = static_cast<unsigned short>(value);
}

TestAgent::~TestAgent() {
  kill();
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

int TestAgent::wait(std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Forgetting the reaped pid keeps a later kill() from signalling an unrelated process that
      // reuses the number.
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      kill();
      break;
    }
    // The agent's end shows only through waitpid; poll it at a short pace.
    poll(nullptr, 0, 5);
  }
  return exitStatus_;
}

void TestAgent::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  exitStatus_ = -1;
}

std::string TestAgent::errors() const {
  std::ifstream in(errFile_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarn::test
