// A TCP socket on 127.0.0.1 with a port of the system's choosing, closed on
// scope exit; listening or only bound (a connect to it is then refused). The
// port text is empty when the set-up failed.
#ifndef TARN_TESTS_SUPPORT_LOOPBACK_PORT_H
#define TARN_TESTS_SUPPORT_LOOPBACK_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tarn::test {

struct LoopbackPort {
  int fd = -1;
  std::string port;
  explicit LoopbackPort(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return;
    if (listening && listen(fd, 4) != 0) return;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return;
    port = std::to_string(ntohs(addr.sin_port));
  }
  ~LoopbackPort() {
    if (fd >= 0) close(fd);
  }
  LoopbackPort(const LoopbackPort &) = delete;
  LoopbackPort &operator=(const LoopbackPort &) = delete;

  // Whether a connection waits in a listening socket's queue: no one accepts
  // from it, so a run that connected leaves one there.
  bool connectionWaiting() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_LOOPBACK_PORT_H
