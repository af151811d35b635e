// Creating, binding, connecting, listening on and accepting sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <tarn/socklib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// An address record for one family, every byte not set explicitly zero.
struct SocketAddress {
  sockaddr_storage record{};
  socklen_t length = 0;

  const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&record); }
};

SocketAddress makeAddress4(u_int ipaddr, u_short port) {
  SocketAddress address;
  auto *in4 = reinterpret_cast<sockaddr_in *>(&address.record);
  in4->sin_family = AF_INET;
  in4->sin_port = port;
  in4->sin_addr.s_addr = ipaddr;
  address.length = sizeof(sockaddr_in);
  return address;
}

SocketAddress makeAddress6(const in6_addr &ipaddr, u_short port) {
  SocketAddress address;
  auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address.record);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = port;
  in6->sin6_addr = ipaddr;
  address.length = sizeof(sockaddr_in6);
  return address;
}

// ipaddr points at 4 bytes for AF_INET and 16 for AF_INET6, network order.
SocketAddress makeAddress(int family, const void *ipaddr, u_short port) {
  if (family == AF_INET6) {
    in6_addr in6;
    std::memcpy(&in6, ipaddr, sizeof in6);
    return makeAddress6(in6, port);
  }
  u_int in4;
  std::memcpy(&in4, ipaddr, sizeof in4);
  return makeAddress4(in4, port);
}

using ReuseFailureReport = void (*)(int savedErrno);

int bindWithFamily(int s, int family, const void *ipaddr, u_short port, int reuseaddr,
                   ReuseFailureReport reportReuseFailure) {
  if (reuseaddr != 0) {
    const int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) reportReuseFailure(errno);
  }
  const SocketAddress address = makeAddress(family, ipaddr, port);
  return bind(s, address.get(), address.length);
}

int connectWithFamily(int s, int family, const void *ipaddr, u_short port) {
  const SocketAddress address = makeAddress(family, ipaddr, port);
  return connect(s, address.get(), address.length);
}

void setBlocking(int s, bool blocking) {
  int nonBlocking = blocking ? 0 : 1;
  ioctl(s, FIONBIO, &nonBlocking);
}

// Waits for events on one descriptor like a select with a time-out of
// timeoutSeconds whole seconds: poll has no descriptor-set limit, so any
// descriptor number works. Returns poll's result; a negative time-out fails
// with EINVAL as select's would, and a time-out of 0 is a single poll.
// Long time-outs are waited out in pieces that fit poll's int milliseconds.
int waitForEvents(int s, short events, int timeoutSeconds, short *revents) {
  *revents = 0;
  if (timeoutSeconds < 0) {
    errno = EINVAL;
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd entry{};
  entry.fd = s;
  entry.events = events;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int pieceMs =
        static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
    const int ready = poll(&entry, 1, pieceMs);
    if (ready != 0 || left <= std::numeric_limits<int>::max()) {
      *revents = entry.revents;
      return ready;
    }
  }
}

int connectWithTimeout(int s, int family, const void *ipaddr, u_short port, int timeout) {
  setBlocking(s, false);
  errno = 0;
  if (connectWithFamily(s, family, ipaddr, port) == 0) {
    setBlocking(s, true);
    return 1;
  }
  if (errno != 0 && errno != EINPROGRESS) return -1;

  short revents = 0;
  if (waitForEvents(s, POLLOUT, timeout, &revents) <= 0) return -1;
  // A failed connect shows as writable with an error or hang-up, as select
  // reports it in the write set; the exception set corresponds to POLLPRI.
  const bool writable = (revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
  const bool exceptional = (revents & (POLLPRI | POLLNVAL)) != 0;
  if (!writable || exceptional) return -1;

  // The peer name exists only once the connection stands; a refused
  // connect fails here.
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (getpeername(s, reinterpret_cast<sockaddr *>(&peer), &peerLength) < 0) return -1;
  setBlocking(s, true);
  return 1;
}

int acceptWithFamily(int s, int family, void *ipaddr, u_short *port) {
  if (ipaddr == nullptr || port == nullptr) {
    std::fputs("accept_tcp_connection: invalid argument\n", stderr);
    return -1;
  }
  sockaddr_storage peer{};
  socklen_t peerLength = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const int accepted = accept(s, reinterpret_cast<sockaddr *>(&peer), &peerLength);
  if (family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
    std::memcpy(ipaddr, &in6->sin6_addr, sizeof in6->sin6_addr);
    *port = in6->sin6_port;
  } else {
    const auto *in4 = reinterpret_cast<const sockaddr_in *>(&peer);
    std::memcpy(ipaddr, &in4->sin_addr.s_addr, sizeof in4->sin_addr.s_addr);
    *port = in4->sin_port;
  }
  return accepted;
}

}  // namespace

extern "C" {

int get_udp_socket(void) { return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }
int get_udp6_socket(void) { return socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP); }
int get_tcp_socket(void) { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
int get_tcp6_socket(void) { return socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP); }

int bind_udp_socket(int s, u_int ipaddr, u_short port, int reuseaddr) {
  return bindWithFamily(s, AF_INET, &ipaddr, port, reuseaddr, [](int) {});
}

int bind_udp6_socket(int s, struct in6_addr ipaddr, u_short port, int reuseaddr) {
  return bindWithFamily(s, AF_INET6, &ipaddr, port, reuseaddr, [](int savedErrno) {
    errno = savedErrno;
    std::perror("bind_udp6: setsockopt failed");
  });
}

// The TCP reuse diagnostics end without a line end.
int bind_tcp_socket(int s, u_int ipaddr, u_short port, int reuseaddr) {
  return bindWithFamily(s, AF_INET, &ipaddr, port, reuseaddr, [](int savedErrno) {
    std::fprintf(stderr, "bind_tcp_socket: setsockop SO_REUSEADDR failed, %d", savedErrno);
  });
}

int bind_tcp6_socket(int s, struct in6_addr ipaddr, u_short port, int reuseaddr) {
  return bindWithFamily(s, AF_INET6, &ipaddr, port, reuseaddr, [](int savedErrno) {
    std::fprintf(stderr, "bind_tcp6_socket: setsockop SO_REUSEADDR failed, %d", savedErrno);
  });
}

int connect_tcp_socket(int s, u_int ipaddr, u_short port) {
  return connectWithFamily(s, AF_INET, &ipaddr, port);
}

int connect_tcp6_socket(int s, struct in6_addr ipaddr, u_short port) {
  return connectWithFamily(s, AF_INET6, &ipaddr, port);
}

int connect_udp_socket(int s, u_int ipaddr, u_short port) {
  return connectWithFamily(s, AF_INET, &ipaddr, port);
}

int connect_udp6_socket(int s, struct in6_addr ipaddr, u_short port) {
  return connectWithFamily(s, AF_INET6, &ipaddr, port);
}

int connect_tcp_socket_timeout(int s, u_int ipaddr, u_short port, int timeout) {
  return connectWithTimeout(s, AF_INET, &ipaddr, port, timeout);
}

int connect_tcp6_socket_timeout(int s, struct in6_addr ipaddr, u_short port, int timeout) {
  return connectWithTimeout(s, AF_INET6, &ipaddr, port, timeout);
}

int listen_for_tcp_connection(int s, int backlog) { return listen(s, backlog); }
int listen_for_tcp6_connection(int s, int backlog) { return listen(s, backlog); }

// A failed wait counts as pending: the accept that follows reports it.
int connection_pending(int s, int timeout) {
  if (s < 0) return 1;  // not an open descriptor, as a failed wait
  short revents = 0;
  return waitForEvents(s, POLLIN, timeout, &revents) == 0 ? 0 : 1;
}

int accept_tcp_connection_request(int s, u_int *ipaddr, u_short *port) {
  return acceptWithFamily(s, AF_INET, ipaddr, port);
}

int accept_tcp6_connection_request(int s, struct in6_addr *ipaddr, u_short *port) {
  return acceptWithFamily(s, AF_INET6, ipaddr, port);
}

}  // extern "C"
