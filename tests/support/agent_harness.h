// Runs the test agent (tarn_test_agent) as a child process for the length of
// a test: started with its arguments, its port read from its first line of
// standard output, and every wait for it bounded.
#ifndef TARN_TESTS_SUPPORT_AGENT_HARNESS_H
#define TARN_TESTS_SUPPORT_AGENT_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarn::test {

// The agent binary that the build made.
std::string agentBinary();

class TestAgent {
 public:
  // Starts the agent with args (the binary is added in front) in workDir and
  // waits up to startTimeout for the port it listens on. Its standard error
  // goes to workDir/agent.err. On failure started() is false and error()
  // says why; the process is gone.
  TestAgent(const std::vector<std::string> &args, const std::string &workDir,
            std::chrono::seconds startTimeout = std::chrono::seconds(60));
  ~TestAgent();  // kills the agent if it is still running
  TestAgent(const TestAgent &) = delete;
  TestAgent &operator=(const TestAgent &) = delete;

  bool started() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  const std::string &error() const { return error_; }

  // Waits up to timeout for the agent to end on its own: its exit status, or
  // -1 when it was killed (by a signal, or by this wait at the time-out).
  int wait(std::chrono::seconds timeout = std::chrono::seconds(60));
  // What the agent wrote on standard error so far.
  std::string errors() const;

 private:
  void kill();
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  unsigned short port_ = 0;
  int exitStatus_ = -1;
  std::string errFile_;
  std::string error_;
};

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_AGENT_HARNESS_H
