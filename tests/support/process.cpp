/*
 * Forks and executes a program, collects its output through two pipes until both reach end of file
 * or the time-out passes, and then reaps it. The parent polls both pipes together, because reading
 * one to its end first could block against a child that has filled the other. One deadline covers
 * both the reading and the wait for the exit.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace tarn::test {

namespace {

// Takes one chunk from a descriptor that poll reported. Zero bytes mean that no write end is left;
// an interrupted or not-ready read leaves open as it is, so the caller polls again.
void drain(int fd, std::string &into, bool &open) {
  char chunk[65536];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n > 0) {
    into.append(chunk, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

[[noreturn]] void execChild(const std::vector<std::string> &argv, const ProcessOptions &options,
                            int outFd, int errFd, int inFd) {
  // The pipes are close-on-exec, but the copies that dup2 makes are not, so the program keeps its
  // standard descriptors and loses the originals.
  dup2(outFd, STDOUT_FILENO);
  dup2(errFd, STDERR_FILENO);
  const int in = inFd >= 0 ? inFd : open("/dev/null", O_RDONLY);
  if (in >= 0) dup2(in, STDIN_FILENO);
  if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(127);
  for (const auto &assignment : options.extraEnv) putenv(const_cast<char *>(assignment.c_str()));
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // execve returns only on failure; the child then leaves by _exit with 127, which skips the exit
  // handlers and stdio buffers inherited from the parent.
  execve(args[0], args.data(), environ);
  _exit(127);
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string> &argv, const ProcessOptions &options) {
  return runProcess(argv, options, std::string());
}

ProcessResult runProcess(const std::vector<std::string> &argv, const ProcessOptions &options,
                         const std::string &input) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The input fits the pipe's buffer, so it is written whole before the
  // child starts.
  int inPipe[2] = {-1, -1};
  if (!input.empty()) {
    if (pipe2(inPipe, O_CLOEXEC) != 0 ||
        write(inPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      throw std::runtime_error("input pipe failed");
    }
    // With no write end left, the child sees end of file after the input.
    close(inPipe[1]);
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) execChild(argv, options, outPipe[1], errPipe[1], inPipe[0]);
  if (inPipe[0] >= 0) close(inPipe[0]);
  // The parent must drop its write ends, or its reads would never report end of file.
  close(outPipe[1]);
  close(errPipe[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // poll ignores a negative descriptor, so a finished pipe no longer wakes the loop.
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
      drain(outPipe[0], result.out, outOpen);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      drain(errPipe[0], result.err, errOpen);
  }
  close(outPipe[0]);
  close(errPipe[0]);

  int status = 0;
  // The pipes closing is how the child's end shows, but a child may close
  // them and go on: wait with the same deadline, then kill it.
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

}  // namespace tarn::test
