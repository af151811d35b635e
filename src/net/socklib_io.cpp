// Bounded reads, the receive queue and socket options.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <tarn/socklib.h>

#include <cstdio>

namespace {

void setIntOption(int s, int level, int option, int value, const char *failureText) {
  if (setsockopt(s, level, option, &value, sizeof value) < 0) std::perror(failureText);
}

// Stores the option's value in *value, or leaves -1 there after a failure.
void getIntOption(int s, int option, int *value, const char *failureText) {
  *value = -1;
  int read = 0;
  socklen_t length = sizeof read;
  if (getsockopt(s, SOL_SOCKET, option, &read, &length) < 0) {
    std::perror(failureText);
    return;
  }
  *value = read;
}

}  // namespace

extern "C" {

// Ends early, with a short count, at an error or when the peer closes.
int read_upto_X_bytes(int s, u_char *buf, int X, int maxlen) {
  if (buf == nullptr) return -1;
  if (maxlen < X) {
    std::fprintf(stderr, "read_upto_X_bytes: not enough space, %d < %d\n", maxlen, X);
    return -1;
  }
  int count = 0;
  while (count < X) {
    const ssize_t received = recv(s, buf + count, static_cast<size_t>(X - count), 0);
    if (received <= 0) break;
    count += static_cast<int>(received);
  }
  return count;
}

// Descriptor 0 counts as no socket.
int bytes_at_socket(int s) {
  if (s == 0) return 0;
  int waiting = 0;
  if (ioctl(s, FIONREAD, &waiting) < 0) {
    std::perror("ioctl FIONREAD failed");
    return 0;
  }
  return waiting;
}

int set_tcp_no_delay(int s) {
  const int on = 1;
  const int result = setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (result < 0) std::perror("setsockopt: tcp_nodelay failed");
  return result;
}

// Failures are reported only on standard error; sizes of 0 or less leave
// that buffer as it is.
int set_socket_buffer_sizes(int s, int recvsize, int sendsize) {
  if (recvsize > 0)
    setIntOption(s, SOL_SOCKET, SO_RCVBUF, recvsize, "setsockopt of SO_RCVBUF failed");
  if (sendsize > 0)
    setIntOption(s, SOL_SOCKET, SO_SNDBUF, sendsize, "setsockopt of SO_SNDBUF failed");
  return 1;
}

int get_socket_buffer_sizes(int s, int *recvsize, int *sendsize) {
  if (recvsize != nullptr) getIntOption(s, SO_RCVBUF, recvsize, "getsockopt of SO_RCVBUF failed");
  if (sendsize != nullptr) getIntOption(s, SO_SNDBUF, sendsize, "getsockopt of SO_SNDBUF failed");
  return 1;
}

}  // extern "C"
