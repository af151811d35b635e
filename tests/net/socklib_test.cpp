/*
 * Checks the socket library against live loopback sockets, the local resolver and captured
 * standard error. Tests that depend on the address family run through a table of function
 * pointers, so one body serves IPv4 and IPv6. Test sockets mostly sit in owning wrappers and bind
 * to port 0; the port the system picks is read back and handed to the peer still in network byte
 * order. The later tests cover name and address conversion, then reads, options and buffer sizes
 * over connected streams. Output capture must start before the call whose diagnostics are
 * compared.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <tarn/socklib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/capture.h"

namespace {

using tarn::test::CapturedOutput;

// A descriptor the test owns; the library never closes one.
class Fd {
 public:
  // A value of -1 marks an empty wrapper. A failed open or socket call also gives -1, so its
  // result can be wrapped directly and the test then checks get().
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  // The source is set to -1, so just one of the two wrappers closes the descriptor.
  Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // The descriptor held so far is closed before the new one is taken over. Without the self-check,
  // a self-move would close the descriptor and then lose its number.
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  // Closes what is held and takes over the argument. Without an argument it leaves the wrapper
  // empty, which the stream tests use to hang up one end early.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Copies the text into a string at once, because strerror may reuse its buffer on a later call.
std::string errnoText(int err) { return std::strerror(err); }

// A descriptor number that is certainly not open right now.
int closedDescriptor() {
  // open gives the lowest free number and close frees it again, so the next call that opens
  // anything may get this very number. Use the result before opening another descriptor.
  const int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

// The descriptor is open but no socket, so socket calls on it fail with ENOTSOCK, whereas a closed
// number gives EBADF.
Fd notASocket() { return Fd(open("/dev/null", O_RDONLY)); }

// The socket's own port as the system keeps it: network byte order.
u_short ownPort(int s) {
  // sockaddr_storage has room for either family, so the port can be read before the caller says
  // which family the socket has. A result of 0 means that getsockname failed or that no port is
  // bound yet.
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&own), &length) < 0) return 0;
  // The family that getsockname filled in selects the structure to read the port from.
  if (own.ss_family == AF_INET6) return reinterpret_cast<sockaddr_in6 *>(&own)->sin6_port;
  return reinterpret_cast<sockaddr_in *>(&own)->sin_port;
}

// A failed F_GETFL yields -1, which has all bits set, so a closed descriptor reads as non-blocking
// too. Pair this with isOpen where the difference matters.
bool isNonBlocking(int s) { return (fcntl(s, F_GETFL) & O_NONBLOCK) != 0; }
bool isOpen(int s) { return fcntl(s, F_GETFD) != -1; }

bool waitReadable(int s, int timeoutMs = 5000) {
  // poll returns 1 as soon as the entry has an event, and that includes end of stream and errors,
  // not just data. A time-out gives 0 and a failed poll gives -1, and both come out as false.
  pollfd entry{s, POLLIN, 0};
  return poll(&entry, 1, timeoutMs) == 1;
}

int intOption(int s, int level, int option) {
  // The value -1 stands for a failed query, which works because the options read here are flags,
  // sizes or small codes that are not negative.
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(s, level, option, &value, &length) < 0) return -1;
  return value;
}

const u_int kLoopback4 = htonl(INADDR_LOOPBACK);

// The IPv4 and IPv6 operations behind one set of loopback-bound calls, so
// one test body covers both families.
struct Family {
  // Becomes the last part of the test name through the generators passed to
  // INSTANTIATE_TEST_SUITE_P, so it must be unique and hold only letters, digits and underscores.
  const char *name;
  int domain;
  int (*tcpSocket)();
  int (*udpSocket)();
  // For the four bind members a port of 0 lets the system choose, any other port is in network
  // byte order, and a nonzero reuse asks for SO_REUSEADDR.
  int (*bindTcpLoopback)(int s, u_short port, int reuse);
  int (*bindUdpLoopback)(int s, u_short port, int reuse);
  int (*bindTcpAny)(int s, u_short port, int reuse);
  int (*bindUdpAny)(int s, u_short port, int reuse);
  int (*connectTcp)(int s, u_short port);
  int (*connectUdp)(int s, u_short port);
  // Gives 1 on success, while the plain connect members give 0. Both give -1 on failure.
  int (*connectTimeout)(int s, u_short port, int timeout);
  int (*listenOn)(int s, int backlog);
  // The accepted descriptor; *isLoopback tells whether the peer address
  // delivered was the loopback address.
  int (*acceptFrom)(int s, bool *isLoopback, u_short *port);
  // These two members pass one null pointer each and a valid one for the other argument, so a
  // refusal can be traced to the null one.
  int (*acceptNullAddress)(int s);
  int (*acceptNullPort)(int s);
};

// The initialisers go by position and must stay in the order of the members of Family. Several
// members share a signature, so two swapped entries would still compile. The lambdas capture
// nothing, which is what lets them convert to plain function pointers.
const Family kIpv4{
    "ipv4",
    AF_INET,
    get_tcp_socket,
    get_udp_socket,
    [](int s, u_short port, int reuse) { return bind_tcp_socket(s, kLoopback4, port, reuse); },
    [](int s, u_short port, int reuse) { return bind_udp_socket(s, kLoopback4, port, reuse); },
    [](int s, u_short port, int reuse) { return bind_tcp_socket(s, INADDR_ANY, port, reuse); },
    [](int s, u_short port, int reuse) { return bind_udp_socket(s, INADDR_ANY, port, reuse); },
    [](int s, u_short port) { return connect_tcp_socket(s, kLoopback4, port); },
    [](int s, u_short port) { return connect_udp_socket(s, kLoopback4, port); },
    [](int s, u_short port, int timeout) {
      return connect_tcp_socket_timeout(s, kLoopback4, port, timeout);
    },
    listen_for_tcp_connection,
    [](int s, bool *isLoopback, u_short *port) {
      // Starting from 0 means that a failed accept which stores no address reports false for
      // loopback, since 0 differs from 127.0.0.1.
      u_int peer = 0;
      const int accepted = accept_tcp_connection_request(s, &peer, port);
      *isLoopback = peer == kLoopback4;
      return accepted;
    },
    [](int s) {
      u_short port = 0;
      return accept_tcp_connection_request(s, nullptr, &port);
    },
    [](int s) {
      u_int peer = 0;
      return accept_tcp_connection_request(s, &peer, nullptr);
    },
};

// Same order of entries as the IPv4 table. The lambdas supply in6addr_loopback or in6addr_any, so
// the signatures match those of the other family.
const Family kIpv6{
    "ipv6",
    AF_INET6,
    get_tcp6_socket,
    get_udp6_socket,
    [](int s, u_short port, int reuse) {
      return bind_tcp6_socket(s, in6addr_loopback, port, reuse);
    },
    [](int s, u_short port, int reuse) {
      return bind_udp6_socket(s, in6addr_loopback, port, reuse);
    },
    [](int s, u_short port, int reuse) { return bind_tcp6_socket(s, in6addr_any, port, reuse); },
    [](int s, u_short port, int reuse) { return bind_udp6_socket(s, in6addr_any, port, reuse); },
    [](int s, u_short port) { return connect_tcp6_socket(s, in6addr_loopback, port); },
    [](int s, u_short port) { return connect_udp6_socket(s, in6addr_loopback, port); },
    [](int s, u_short port, int timeout) {
      return connect_tcp6_socket_timeout(s, in6addr_loopback, port, timeout);
    },
    listen_for_tcp6_connection,
    [](int s, bool *isLoopback, u_short *port) {
      // The zeroed value is the unspecified address, not ::1, so an accept that fails without
      // storing a peer leaves *isLoopback false.
      in6_addr peer{};
      const int accepted = accept_tcp6_connection_request(s, &peer, port);
      *isLoopback = IN6_IS_ADDR_LOOPBACK(&peer);
      return accepted;
    },
    [](int s) {
      u_short port = 0;
      return accept_tcp6_connection_request(s, nullptr, &port);
    },
    [](int s) {
      in6_addr peer{};
      return accept_tcp6_connection_request(s, &peer, nullptr);
    },
};

// The parameter is a pointer to one of the two tables, so each TEST_P body on this fixture runs
// once per family.
class SocketSetup : public ::testing::TestWithParam<const Family *> {
 protected:
  const Family &family() const { return *GetParam(); }

  // Gives a listening socket on a system-chosen loopback port, which tests read back with ownPort.
  // The checks are EXPECT rather than ASSERT because ASSERT needs a function that returns void. A
  // failed setup therefore shows here and again in the test that uses the socket.
  Fd listener(int backlog = 8) {
    Fd s(family().tcpSocket());
    EXPECT_GE(s.get(), 0);
    EXPECT_EQ(family().bindTcpLoopback(s.get(), 0, 0), 0);
    EXPECT_EQ(family().listenOn(s.get(), backlog), 0);
    return s;
  }

  // A port on which nothing listens: held by a bound socket that does not
  // listen, so no other process can start listening on it meanwhile.
  Fd boundNotListening() {
    // The returned wrapper must stay alive for as long as the test uses the port, because closing
    // it gives the port back to the system.
    Fd s(family().tcpSocket());
    EXPECT_EQ(family().bindTcpLoopback(s.get(), 0, 0), 0);
    return s;
  }
};

// The generator names the runs after the family, for example
// Families/SocketSetup.PlainConnectReachesAListener/ipv4.
INSTANTIATE_TEST_SUITE_P(Families, SocketSetup, ::testing::Values(&kIpv4, &kIpv6),
                         [](const auto &info) { return std::string(info.param->name); });

// Reads domain, type and protocol back from the system with getsockopt, so the check rests on the
// socket itself and not just on the creation call having succeeded.
TEST(SocketCreation, GivesSocketsOfTheNamedFamilyTypeAndProtocol) {
  struct Case {
    int (*create)();
    int domain;
    int type;
    int protocol;
    const char *why;
  };
  const Case cases[] = {
      {get_udp_socket, AF_INET, SOCK_DGRAM, IPPROTO_UDP, "IPv4 datagrams"},
      {get_udp6_socket, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, "IPv6 datagrams"},
      {get_tcp_socket, AF_INET, SOCK_STREAM, IPPROTO_TCP, "IPv4 stream"},
      {get_tcp6_socket, AF_INET6, SOCK_STREAM, IPPROTO_TCP, "IPv6 stream"},
  };
  for (const auto &c : cases) {
    Fd s(c.create());
    ASSERT_GE(s.get(), 0) << c.why;
    EXPECT_EQ(intOption(s.get(), SOL_SOCKET, SO_DOMAIN), c.domain) << c.why;
    EXPECT_EQ(intOption(s.get(), SOL_SOCKET, SO_TYPE), c.type) << c.why;
    EXPECT_EQ(intOption(s.get(), SOL_SOCKET, SO_PROTOCOL), c.protocol) << c.why;
  }
}

// Binds a stream and a datagram socket with port 0, then asks the system what was bound. The port
// must have become nonzero while the address stays the wildcard.
TEST_P(SocketSetup, BindToWildcardGetsASystemChosenPort) {
  struct Case {
    int (*create)();
    int (*bindAny)(int, u_short, int);
    const char *why;
  };
  const Case cases[] = {{family().tcpSocket, family().bindTcpAny, "stream"},
                        {family().udpSocket, family().bindUdpAny, "datagram"}};
  for (const auto &c : cases) {
    Fd s(c.create());
    CapturedOutput output;
    ASSERT_EQ(c.bindAny(s.get(), 0, 0), 0) << c.why;
    EXPECT_EQ(output.err(), "") << c.why;

    sockaddr_storage own{};
    socklen_t length = sizeof own;
    ASSERT_EQ(getsockname(s.get(), reinterpret_cast<sockaddr *>(&own), &length), 0);
    ASSERT_EQ(own.ss_family, family().domain) << c.why;
    EXPECT_NE(ownPort(s.get()), 0) << c.why;
    if (family().domain == AF_INET) {
      // INADDR_ANY is 0, the same in both byte orders, so no conversion is needed for this
      // comparison.
      EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&own)->sin_addr.s_addr, INADDR_ANY) << c.why;
    } else {
      EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6 *>(&own)->sin6_addr))
          << c.why;
    }
  }
}

TEST_P(SocketSetup, BindSetsTheReuseOptionOnlyWhenAsked) {
  // The 7 shows that a nonzero value other than 1 also counts as yes: the option must then read
  // back as 1, not as 7.
  for (int reuse : {0, 1, 7}) {
    Fd tcp(family().tcpSocket());
    Fd udp(family().udpSocket());
    ASSERT_EQ(family().bindTcpLoopback(tcp.get(), 0, reuse), 0);
    ASSERT_EQ(family().bindUdpLoopback(udp.get(), 0, reuse), 0);
    const int expected = reuse != 0 ? 1 : 0;
    EXPECT_EQ(intOption(tcp.get(), SOL_SOCKET, SO_REUSEADDR), expected) << "reuse " << reuse;
    EXPECT_EQ(intOption(udp.get(), SOL_SOCKET, SO_REUSEADDR), expected) << "reuse " << reuse;
  }
}

TEST_P(SocketSetup, BindToABoundPortFailsWithTheBindError) {
  Fd first(family().tcpSocket());
  ASSERT_EQ(family().bindTcpLoopback(first.get(), 0, 0), 0);
  Fd second(family().tcpSocket());
  // Cleared first, so that the EADDRINUSE seen below must come from the second bind and not from
  // an earlier call.
  errno = 0;
  // The port goes from ownPort to bind unconverted, since both sides use network byte order.
  EXPECT_EQ(family().bindTcpLoopback(second.get(), ownPort(first.get()), 0), -1);
  EXPECT_EQ(errno, EADDRINUSE);
}

// Texts the bind operations print when SO_REUSEADDR cannot be set; the
// reuse failure never stops the bind, whose error shows in the result.
TEST(BindReuseDiagnostics, PrintEachOperationsTextAndReturnTheBindResult) {
  struct Case {
    const char *name;
    int (*bindFn)(int s);
    // The expected text is a function of the error number, because each case runs twice: with
    // ENOTSOCK from an open non-socket and with EBADF from a closed descriptor.
    std::string (*expected)(int err);
  };
  const Case cases[] = {
      {"bind_udp_socket prints nothing", [](int s) { return bind_udp_socket(s, 0, 0, 1); },
       [](int) { return std::string(); }},
      {"bind_udp6_socket in perror form",
       [](int s) { return bind_udp6_socket(s, in6addr_any, 0, 1); },
       [](int err) { return "bind_udp6: setsockopt failed: " + errnoText(err) + "\n"; }},
      {"bind_tcp_socket with errno and no line end",
       [](int s) { return bind_tcp_socket(s, 0, 0, 1); },
       [](int err) {
         return "bind_tcp_socket: setsockop SO_REUSEADDR failed, " + std::to_string(err);
       }},
      {"bind_tcp6_socket with errno and no line end",
       [](int s) { return bind_tcp6_socket(s, in6addr_any, 0, 1); },
       [](int err) {
         return "bind_tcp6_socket: setsockop SO_REUSEADDR failed, " + std::to_string(err);
       }},
  };
  for (const auto &c : cases) {
    {
      Fd file = notASocket();
      CapturedOutput output;
      errno = 0;
      EXPECT_EQ(c.bindFn(file.get()), -1) << c.name;
      // The error number must still be the one from the failed bind, so printing the reuse
      // diagnostic may not leave a different value behind.
      EXPECT_EQ(errno, ENOTSOCK) << c.name;
      // What follows on standard error continues the diagnostic's line.
      std::fputs("|next\n", stderr);
      EXPECT_EQ(output.err(), c.expected(ENOTSOCK) + "|next\n") << c.name;
      EXPECT_EQ(output.out(), "") << c.name;
    }
    {
      CapturedOutput output;  // opens descriptors of its own first
      const int closed = closedDescriptor();
      errno = 0;
      EXPECT_EQ(c.bindFn(closed), -1) << c.name;
      EXPECT_EQ(errno, EBADF) << c.name;
      EXPECT_EQ(output.err(), c.expected(EBADF)) << c.name << " (closed descriptor)";
    }
  }
}

// The binds still fail here because the descriptor is no socket, yet nothing is printed. The
// diagnostics in the previous test therefore belong to the reuse step and not to the bind.
TEST(BindReuseDiagnostics, NoReuseRequestedPrintsNothing) {
  Fd file = notASocket();
  CapturedOutput output;
  EXPECT_EQ(bind_tcp_socket(file.get(), 0, 0, 0), -1);
  EXPECT_EQ(bind_tcp6_socket(file.get(), in6addr_any, 0, 0), -1);
  EXPECT_EQ(bind_udp6_socket(file.get(), in6addr_any, 0, 0), -1);
  EXPECT_EQ(bind_udp_socket(file.get(), 0, 0, 0), -1);
  EXPECT_EQ(output.err(), "");
}

TEST_P(SocketSetup, PlainConnectReachesAListener) {
  Fd server = listener();
  Fd client(family().tcpSocket());
  ASSERT_EQ(family().bindTcpAny(client.get(), 0, 0), 0);
  // Succeeds although nobody has called accept: the system completes the connection and holds it
  // in the listener's queue, which is what connection_pending then sees.
  EXPECT_EQ(family().connectTcp(client.get(), ownPort(server.get())), 0);
  EXPECT_EQ(connection_pending(server.get(), 1), 1);
  EXPECT_FALSE(isNonBlocking(client.get()));
}

TEST_P(SocketSetup, PlainConnectToAClosedPortFails) {
  // Holding the port with a socket that does not listen makes the refusal repeatable. Picking a
  // number and hoping it is unused would not.
  Fd closedPort = boundNotListening();
  Fd client(family().tcpSocket());
  CapturedOutput output;
  EXPECT_EQ(family().connectTcp(client.get(), ownPort(closedPort.get())), -1);
  EXPECT_EQ(output.err(), "");
}

TEST_P(SocketSetup, TimeoutConnectToAListenerSucceedsAndLeavesTheSocketBlocking) {
  Fd server = listener();
  Fd client(family().tcpSocket());
  ASSERT_EQ(family().bindTcpAny(client.get(), 0, 0), 0);
  CapturedOutput output;
  // The result here is 1, unlike the 0 of the plain connect, so a caller must not test both with
  // the same comparison.
  EXPECT_EQ(family().connectTimeout(client.get(), ownPort(server.get()), 1), 1);
  EXPECT_FALSE(isNonBlocking(client.get()));
  EXPECT_EQ(output.err(), "");

  u_short peerPort = 0;
  bool fromLoopback = false;
  Fd accepted(family().acceptFrom(server.get(), &fromLoopback, &peerPort));
  ASSERT_GE(accepted.get(), 0);
  // Ties the accepted connection to this client: the peer port delivered must equal the client's
  // own port, both in network byte order.
  EXPECT_EQ(peerPort, ownPort(client.get()));
}

TEST_P(SocketSetup, TimeoutConnectToAClosedPortFailsAndLeavesTheSocketNonBlockingAndOpen) {
  Fd closedPort = boundNotListening();
  // A time-out of 0 and one of 1 must end alike when the port refuses the connection, so both
  // values run against the same held port.
  for (int timeout : {0, 1}) {
    Fd client(family().tcpSocket());
    CapturedOutput output;
    EXPECT_EQ(family().connectTimeout(client.get(), ownPort(closedPort.get()), timeout), -1)
        << "timeout " << timeout;
    // On failure the socket stays non-blocking and open. A caller that wants to go on using it
    // must restore blocking mode, and closing it remains the caller's task.
    EXPECT_TRUE(isNonBlocking(client.get())) << "timeout " << timeout;
    EXPECT_TRUE(isOpen(client.get())) << "timeout " << timeout;
    EXPECT_EQ(output.err(), "");
  }
}

// A listener with a backlog of 0 and one connection queued drops further
// connection requests, so a client gets no answer: the loopback stand-in
// for a host that does not respond.
TEST_P(SocketSetup, TimeoutConnectWithoutAnAnswerTimesOut) {
  Fd server = listener(0);
  const u_short port = ownPort(server.get());
  // This client must outlive the attempts below, as its unaccepted connection is what keeps the
  // queue full.
  Fd queued(family().tcpSocket());
  ASSERT_EQ(family().connectTimeout(queued.get(), port, 1), 1);
  ASSERT_EQ(connection_pending(server.get(), 1), 1) << "the queue is full once this shows";

  Fd client(family().tcpSocket());
  EXPECT_EQ(family().connectTimeout(client.get(), port, 0), -1);
  // A time-out leaves the socket in the same state as a refusal: non-blocking and still open for
  // the caller to close.
  EXPECT_TRUE(isNonBlocking(client.get()));
  EXPECT_TRUE(isOpen(client.get()));

  // A negative time-out is an invalid wait, not an endless one.
  Fd another(family().tcpSocket());
  EXPECT_EQ(family().connectTimeout(another.get(), port, -1), -1);
  EXPECT_TRUE(isNonBlocking(another.get()));
}

TEST_P(SocketSetup, TimeoutConnectOnANonSocketFails) {
  Fd file = notASocket();
  CapturedOutput output;
  // The port does not matter here, because a connect on /dev/null cannot get as far as using it.
  EXPECT_EQ(family().connectTimeout(file.get(), htons(5270), 0), -1);
  EXPECT_EQ(output.err(), "");
}

TEST_P(SocketSetup, ListenReturnsTheListenResult) {
  Fd s(family().tcpSocket());
  ASSERT_EQ(family().bindTcpLoopback(s.get(), 0, 0), 0);
  EXPECT_EQ(family().listenOn(s.get(), 5), 0);
  // SO_ACCEPTCONN reads 1 once a socket is listening, so the system confirms what the return value
  // claims.
  EXPECT_EQ(intOption(s.get(), SOL_SOCKET, SO_ACCEPTCONN), 1);

  Fd file = notASocket();
  errno = 0;
  EXPECT_EQ(family().listenOn(file.get(), 5), -1);
  EXPECT_EQ(errno, ENOTSOCK);
}

TEST_P(SocketSetup, ConnectionPendingTellsWhetherAClientWaits) {
  Fd server = listener();
  EXPECT_EQ(connection_pending(server.get(), 0), 0) << "nobody has connected";

  Fd client(family().tcpSocket());
  ASSERT_EQ(family().connectTcp(client.get(), ownPort(server.get())), 0);
  EXPECT_EQ(connection_pending(server.get(), 1), 1) << "a client waits";
  // Asking does not take the connection out of the queue, so a second call with a time-out of 0
  // still finds it.
  EXPECT_EQ(connection_pending(server.get(), 0), 1) << "still waiting, a single poll sees it";
}

// A result of 1 means either a waiting client or a wait that failed. Callers still have to check
// what accept returns, since 1 alone does not promise a connection.
TEST(ConnectionPending, AFailedWaitCountsAsPending) {
  EXPECT_EQ(connection_pending(closedDescriptor(), 0), 1) << "descriptor not open";
  EXPECT_EQ(connection_pending(-1, 0), 1) << "negative descriptor";
  Fd s(get_tcp_socket());
  EXPECT_EQ(connection_pending(s.get(), -1), 1) << "negative time-out";
}

TEST_P(SocketSetup, AcceptGivesThePeersAddressAndPortInNetworkOrder) {
  Fd server = listener();
  Fd client(family().tcpSocket());
  // Binding the client before it connects fixes its port, so the expected peer port is known
  // before the listener sees the connection.
  ASSERT_EQ(family().bindTcpLoopback(client.get(), 0, 0), 0);
  const u_short clientPort = ownPort(client.get());
  ASSERT_EQ(family().connectTcp(client.get(), ownPort(server.get())), 0);

  u_short peerPort = 0;
  bool fromLoopback = false;
  CapturedOutput output;
  Fd accepted(family().acceptFrom(server.get(), &fromLoopback, &peerPort));
  ASSERT_GE(accepted.get(), 0);
  EXPECT_TRUE(fromLoopback);
  // Exactly the value the system keeps, not converted to host order.
  EXPECT_EQ(peerPort, clientPort);
  EXPECT_EQ(output.err(), "");

  const char message[] = "hi";
  ASSERT_EQ(send(client.get(), message, 2, 0), 2);
  char received[2];
  // The bounded wait keeps the blocking recv from hanging the test if the bytes do not arrive.
  ASSERT_TRUE(waitReadable(accepted.get()));
  EXPECT_EQ(recv(accepted.get(), received, 2, 0), 2);
}

TEST_P(SocketSetup, AcceptRefusesNullArgumentsAndLeavesTheConnectionQueued) {
  Fd server = listener();
  Fd client(family().tcpSocket());
  ASSERT_EQ(family().connectTcp(client.get(), ownPort(server.get())), 0);
  ASSERT_EQ(connection_pending(server.get(), 1), 1);

  // Each call passes one null pointer. The refusal must come before the connection is taken, or
  // the second round and the accept further down would find an empty queue. Both families print
  // the same text, without a 6 in the name.
  for (auto refused : {family().acceptNullAddress, family().acceptNullPort}) {
    CapturedOutput output;
    EXPECT_EQ(refused(server.get()), -1);
    EXPECT_EQ(output.err(), "accept_tcp_connection: invalid argument\n");
  }

  EXPECT_EQ(connection_pending(server.get(), 0), 1) << "the connection is still queued";
  u_short port = 0;
  bool fromLoopback = false;
  Fd accepted(family().acceptFrom(server.get(), &fromLoopback, &port));
  EXPECT_GE(accepted.get(), 0);
  // The client was not bound beforehand, so its port exists only since the connect and is read
  // afterwards.
  EXPECT_EQ(port, ownPort(client.get()));
}

TEST_P(SocketSetup, AcceptOnANonListeningSocketFails) {
  Fd s(family().tcpSocket());
  u_short port = 0;
  bool fromLoopback = false;
  CapturedOutput output;
  // The result is compared directly instead of being wrapped in an Fd, as the call is expected to
  // give no descriptor.
  EXPECT_EQ(family().acceptFrom(s.get(), &fromLoopback, &port), -1);
  EXPECT_EQ(output.err(), "");
}

TEST_P(SocketSetup, UdpConnectFixesTheDefaultPeer) {
  Fd receiver(family().udpSocket());
  ASSERT_EQ(family().bindUdpLoopback(receiver.get(), 0, 0), 0);
  Fd sender(family().udpSocket());
  ASSERT_EQ(family().bindUdpLoopback(sender.get(), 0, 0), 0);
  // Connecting a datagram socket exchanges no packets. It records the destination, which is why
  // the send below can do without an address.
  ASSERT_EQ(family().connectUdp(sender.get(), ownPort(receiver.get())), 0);

  ASSERT_EQ(send(sender.get(), "ping", 4, 0), 4);
  ASSERT_TRUE(waitReadable(receiver.get()));
  // Eight zeroed bytes for a datagram of four: the rest stays zero and ends the text for the
  // string comparison.
  char datagram[8] = {};
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  ASSERT_EQ(recvfrom(receiver.get(), datagram, sizeof datagram, 0,
                     reinterpret_cast<sockaddr *>(&from), &fromLength),
            4);
  EXPECT_STREQ(datagram, "ping");
  EXPECT_EQ(from.ss_family, family().domain);
}

// Descriptors at or above FD_SETSIZE do not fit a select set; the waits
// must work for them all the same.
class HighDescriptor : public SocketSetup {
 protected:
  // With the usual FD_SETSIZE of 1024 this is 1500. The tests also use the number after it, so
  // both are well outside what a select set can hold.
  static constexpr int kHigh = FD_SETSIZE + 476;

  void SetUp() override {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // A limit of n allows numbers up to n - 1. With kHigh at 1500, a soft limit of 1502 or less is
    // raised to 1503, provided the hard limit lies above 1502; otherwise the test is skipped. The
    // raised limit stays in force for the rest of the process.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= static_cast<rlim_t>(kHigh + 2)) {
      if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= static_cast<rlim_t>(kHigh + 2)) {
        GTEST_SKIP() << "the descriptor limit is too low";
      }
      limit.rlim_cur = kHigh + 3;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    // dup2 silently closes whatever its target number refers to, so both numbers must be free
    // before moveTo uses them.
    ASSERT_FALSE(isOpen(kHigh));
    ASSERT_FALSE(isOpen(kHigh + 1));
  }

  // Moves the socket to descriptor number `to`.
  static Fd moveTo(Fd s, int to) {
    // The parameter owns the old number and closes it on return, while the duplicate keeps the
    // socket alive. If dup2 fails, the result is an empty wrapper, which the callers notice by
    // comparing the number.
    if (dup2(s.get(), to) != to) return Fd();
    return Fd(to);
  }
};

// A derived fixture needs an instantiation of its own. It runs just the tests declared on
// HighDescriptor, not those of SocketSetup again.
INSTANTIATE_TEST_SUITE_P(Families, HighDescriptor, ::testing::Values(&kIpv4, &kIpv6),
                         [](const auto &info) { return std::string(info.param->name); });

TEST_P(HighDescriptor, WaitsWorkAboveTheSelectLimit) {
  // Server and client go to neighbouring high numbers, so connection_pending and the connect with
  // a time-out each wait on a descriptor beyond the select limit.
  Fd server = moveTo(listener(), kHigh);
  ASSERT_EQ(server.get(), kHigh);
  EXPECT_EQ(connection_pending(server.get(), 0), 0);

  Fd client = moveTo(Fd(family().tcpSocket()), kHigh + 1);
  ASSERT_EQ(client.get(), kHigh + 1);
  EXPECT_EQ(family().connectTimeout(client.get(), ownPort(server.get()), 1), 1);
  EXPECT_FALSE(isNonBlocking(client.get()));
  EXPECT_EQ(connection_pending(server.get(), 1), 1);
}

TEST_P(HighDescriptor, TimeoutConnectToAClosedPortFailsAboveTheSelectLimit) {
  Fd closedPort = boundNotListening();
  Fd client = moveTo(Fd(family().tcpSocket()), kHigh);
  ASSERT_EQ(client.get(), kHigh);
  EXPECT_EQ(family().connectTimeout(client.get(), ownPort(closedPort.get()), 1), -1);
  EXPECT_TRUE(isNonBlocking(client.get()));
}

// ---------------------------------------------------------------------------
// Names and addresses. Only numeric texts, "localhost" and names the
// resolver refuses before asking a server are looked up here.

// A label of 64 characters is one too many: no query is ever sent for it.
const std::string kUnresolvable = std::string(64, 'a') + ".example";

TEST(HostnameToIpaddr, ResolvesWithoutAskingAnyServer) {
  struct Case {
    const char *name;
    u_int expected;
    const char *why;
  };
  const Case cases[] = {
      {"127.0.0.1", htonl(INADDR_LOOPBACK), "numeric text is taken directly"},
      {"10.1.2.3", htonl(0x0a010203), "numeric text is not looked up"},
      {"localhost", htonl(INADDR_LOOPBACK), "from the hosts file"},
      {"0.0.0.0", 0, "resolves to 0, which reads as failure"},
      {kUnresolvable.c_str(), 0, "a name that does not resolve"},
      {nullptr, 0, "no name"},
  };
  for (const auto &c : cases) {
    CapturedOutput output;
    EXPECT_EQ(hostname_to_ipaddr(c.name), c.expected) << c.why;
    EXPECT_EQ(output.err(), "") << c.why;
  }
}

TEST(HostnameToIpv6addr, FindsAnIpv6AddressOrTellsWhy) {
  in6_addr found{};
  EXPECT_EQ(hostname_to_ipv6addr("::1", &found), 1);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&found));

  in6_addr mapped{};
  // An IPv4-mapped address counts as a real IPv6 result and is kept in its mapped form.
  EXPECT_EQ(hostname_to_ipv6addr("::ffff:10.1.2.3", &mapped), 1);
  EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&mapped));

  struct Case {
    const char *name;
    const char *why;
  };
  const Case unusable[] = {
      {"127.0.0.1", "an IPv4 address only"},
      {kUnresolvable.c_str(), "a name that does not resolve"},
      {nullptr, "no name"},
  };
  for (const auto &c : unusable) {
    in6_addr untouched{};
    // A pattern other than zero is used because a function that cleared the output on failure
    // would go unnoticed in a zeroed structure.
    std::memset(&untouched, 0xab, sizeof untouched);
    const in6_addr before = untouched;
    CapturedOutput output;
    EXPECT_LT(hostname_to_ipv6addr(c.name, &untouched), 0) << c.why;
    EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0) << c.why;
    EXPECT_EQ(output.err(), "") << c.why;
  }
  // The exact code is checked just for the two cases where the lookup yields nothing. For the
  // IPv4-only text the loop above asks for no more than a negative result.
  EXPECT_EQ(hostname_to_ipv6addr(kUnresolvable.c_str(), &found), -2) << "nothing resolved";
  EXPECT_EQ(hostname_to_ipv6addr(nullptr, &found), -2) << "no name is an empty answer";
}

// 49 characters plus the NUL, so it fits the 64 bytes of TextBuffer and is longer than the address
// texts written over it.
constexpr char kUntouched[] = "untouched-untouched-untouched-untouched-untouched";

struct TextBuffer {
  // Starts out holding kUntouched, so text() shows whether a call wrote anything: a refused call
  // must leave that text complete.
  std::array<char, 64> bytes{};
  TextBuffer() { std::memcpy(bytes.data(), kUntouched, sizeof kUntouched); }
  char *data() { return bytes.data(); }
  std::string text() const { return bytes.data(); }
};

TEST(ConvertIpaddr, WritesDottedDecimalCutToTheBuffer) {
  const u_int address = htonl(0xc0a864c8);  // 192.168.100.200
  struct Case {
    int maxlen;
    int result;
    std::string expected;
    const char *why;
  };
  // maxlen counts the NUL, so 8 leaves room for seven characters, "192.168". A cut text still
  // returns 1, which means the result does not tell a caller about the loss. A size of 16 holds
  // the longest address, 15 characters and the NUL.
  const Case cases[] = {
      {7, -1, kUntouched, "below the minimum of 8"},
      {0, -1, kUntouched, "no room at all"},
      {8, 1, "192.168", "cut to seven characters"},
      {15, 1, "192.168.100.20", "one short of the whole text"},
      {16, 1, "192.168.100.200", "the longest text fits exactly"},
      {64, 1, "192.168.100.200", "ample room"},
  };
  for (const auto &c : cases) {
    TextBuffer buffer;
    EXPECT_EQ(convert_ipaddr(address, buffer.data(), c.maxlen), c.result) << c.why;
    EXPECT_EQ(buffer.text(), c.expected) << c.why;
  }
  EXPECT_EQ(convert_ipaddr(address, nullptr, 64), -1) << "no buffer";

  TextBuffer loopback;
  EXPECT_EQ(convert_ipaddr(htonl(INADDR_LOOPBACK), loopback.data(), 16), 1);
  EXPECT_EQ(loopback.text(), "127.0.0.1") << "address in network byte order";
}

// The text has a fixed length: eight groups of four digits and seven colons make 39 characters, so
// 40 bytes are needed. Unlike convert_ipaddr, a smaller buffer is refused and left alone instead
// of receiving a cut text.
TEST(ConvertIpv6addr, WritesEightFullGroups) {
  in6_addr documentation{};
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::a:bcde:f", &documentation), 1);
  struct Case {
    const in6_addr *address;
    int maxlen;
    int result;
    std::string expected;
    const char *why;
  };
  const Case cases[] = {
      {&in6addr_loopback, 40, 1, "0000:0000:0000:0000:0000:0000:0000:0001", "exactly enough"},
      {&in6addr_loopback, 39, -1, kUntouched, "one byte short of the 39 characters and NUL"},
      {&in6addr_any, 64, 1, "0000:0000:0000:0000:0000:0000:0000:0000", "zero groups kept"},
      {&documentation, 40, 1, "2001:0db8:0000:0000:0000:000a:bcde:000f",
       "lower-case hexadecimal in address order"},
  };
  for (const auto &c : cases) {
    TextBuffer buffer;
    EXPECT_EQ(convert_ipv6addr(c.address->s6_addr, buffer.data(), c.maxlen), c.result) << c.why;
    EXPECT_EQ(buffer.text(), c.expected) << c.why;
  }
  EXPECT_EQ(convert_ipv6addr(in6addr_loopback.s6_addr, nullptr, 40), -1) << "no buffer";
  TextBuffer buffer;
  EXPECT_EQ(convert_ipv6addr(nullptr, buffer.data(), 40), -1) << "no address";
  EXPECT_EQ(buffer.text(), kUntouched);
}

using ReverseLookup = int (*)(const char *, char *, int);

struct ReverseOperation {
  const char *name;
  ReverseLookup lookup;
};

// The three operations share one signature, so the tests below run over all of them and single out
// differences by comparing the function pointer or by listing separate results.
const ReverseOperation kReverseOperations[] = {
    {"addressToHostname", addressToHostname},
    {"ipAddrToHostname", ipAddrToHostname},
    {"ipAddrToHostname2", ipAddrToHostname2},
};

TEST(ReverseLookups, RefuseBadArgumentsWithoutWriting) {
  for (const auto &op : kReverseOperations) {
    TextBuffer buffer;
    // A size of 4 is refused here, while later tests get a result with 5, so the smallest accepted
    // maxlen is 5.
    EXPECT_EQ(op.lookup("127.0.0.1", buffer.data(), 4), -1) << op.name << ": maxlen 4";
    EXPECT_EQ(buffer.text(), kUntouched) << op.name;
    EXPECT_EQ(op.lookup(nullptr, buffer.data(), 64), -1) << op.name << ": no address";
    EXPECT_EQ(buffer.text(), kUntouched) << op.name;
    EXPECT_EQ(op.lookup("127.0.0.1", nullptr, 64), -1) << op.name << ": no buffer";
  }
}

TEST(ReverseLookups, NameTheLoopbackAddress) {
  for (const auto &op : kReverseOperations) {
    TextBuffer buffer;
    CapturedOutput output;
    // Like the localhost case above, this relies on the local hosts data giving "localhost" as the
    // name of 127.0.0.1.
    EXPECT_EQ(op.lookup("127.0.0.1", buffer.data(), 64), 1) << op.name;
    EXPECT_EQ(buffer.text(), "localhost") << op.name;
    EXPECT_EQ(output.err(), "") << op.name;
  }
}

TEST(ReverseLookups, NameLocalhostThroughTheForwardStep) {
  for (const auto &op : kReverseOperations) {
    TextBuffer buffer;
    EXPECT_EQ(op.lookup("localhost", buffer.data(), 64), 1) << op.name;
    EXPECT_EQ(buffer.text(), "localhost") << op.name;
  }
}

// All three operations leave the input text in the buffer when the name does not resolve, but they
// report it differently: addressToHostname returns 1, the other two -1. A filled buffer is
// therefore no sign of success.
TEST(ReverseLookups, AFailedForwardStepLeavesTheCopy) {
  struct Case {
    ReverseLookup lookup;
    int result;
    const char *why;
  };
  const Case cases[] = {
      {addressToHostname, 1, "addressToHostname: a failed name lookup is not an error"},
      {ipAddrToHostname, -1, "ipAddrToHostname: the address lookup failed"},
      {ipAddrToHostname2, -1, "ipAddrToHostname2: both address lookups failed"},
  };
  for (const auto &c : cases) {
    // The name has 72 characters, 64 for the label and 8 for ".example", so 128 bytes hold the
    // copy uncut. TextBuffer, with its 64 bytes, would not.
    std::array<char, 128> buffer{};
    EXPECT_EQ(c.lookup(kUnresolvable.c_str(), buffer.data(), buffer.size()), c.result) << c.why;
    EXPECT_EQ(std::string(buffer.data()), kUnresolvable) << c.why;

    TextBuffer small;
    EXPECT_EQ(c.lookup(kUnresolvable.c_str(), small.data(), 5), c.result) << c.why;
    EXPECT_EQ(small.text(), "aaaa") << c.why << " (cut to four characters)";
  }
}

TEST(ReverseLookups, ANameThatDoesNotFitLeavesTheCutCopy) {
  // "localhost" needs 10 bytes; the reverse step cannot deliver it in 5.
  for (const auto &op : kReverseOperations) {
    TextBuffer buffer;
    // All three return 1 although the name did not fit, so neither the result nor the length of
    // the text shows that it was cut.
    EXPECT_EQ(op.lookup("127.0.0.1", buffer.data(), 5), 1) << op.name;
    if (op.lookup == addressToHostname) {
      EXPECT_EQ(buffer.text(), "loca") << op.name << ": the official name is cut";
    } else {
      EXPECT_EQ(buffer.text(), "127.") << op.name << ": the copy of the address stands";
    }
  }
}

// The test accepts full textual forms only: "10.1" gives 0 although some older address parsers
// take it, and a name is not looked up. Null and empty text give 0 like other unusable input.
TEST(IpVersionOfAddress, TellsTheFamilyOfTheText) {
  struct Case {
    const char *text;
    int version;
    const char *why;
  };
  const Case cases[] = {
      {"10.0.0.1", 4, "dotted decimal"},
      {"::1", 6, "IPv6 loopback"},
      {"2001:db8::1", 6, "shortened IPv6"},
      {"::ffff:10.0.0.1", 6, "IPv4-mapped IPv6"},
      {"10.1", 0, "short IPv4 forms are not accepted"},
      {"localhost", 0, "a host name"},
      {"", 0, "empty text"},
      {"256.0.0.1", 0, "octet out of range"},
      {nullptr, 0, "no text"},
  };
  for (const auto &c : cases) EXPECT_EQ(ipVersionOfAddress(c.text), c.version) << c.why;
}

TEST_P(SocketSetup, GetMyAddressWritesTheBoundAddressAndPort) {
  Fd s(family().tcpSocket());
  ASSERT_EQ(family().bindTcpLoopback(s.get(), 0, 0), 0);
  // The text shows the port in host order, so the value from ownPort must be converted here,
  // unlike where it is passed on to a bind or connect.
  const std::string port = std::to_string(ntohs(ownPort(s.get())));
  const bool v4 = family().domain == AF_INET;
  const std::string expected =
      v4 ? "127.0.0.1:" + port + "\n" : "[0000:0000:0000:0000:0000:0000:0000:0001]:" + port + "\n";

  TextBuffer buffer;
  CapturedOutput output;
  EXPECT_EQ(getMyAddress(s.get(), buffer.data(), 64), v4 ? 4 : 6);
  EXPECT_EQ(buffer.text(), expected);

  TextBuffer small;
  // The return value is the IP version even when the text is cut. With maxlen 5 the buffer
  // receives "127." or "[000".
  EXPECT_EQ(getMyAddress(s.get(), small.data(), 5), v4 ? 4 : 6);
  EXPECT_EQ(small.text(), expected.substr(0, 4)) << "cut to maxlen - 1";
  EXPECT_EQ(output.err(), "");
}

TEST(GetMyAddress, TheWholeTextNeedsItsLengthPlusOne) {
  Fd s(get_udp6_socket());
  ASSERT_EQ(bind_udp6_socket(s.get(), in6addr_loopback, 0, 0), 0);
  const std::string expected =
      "[0000:0000:0000:0000:0000:0000:0000:0001]:" + std::to_string(ntohs(ownPort(s.get()))) + "\n";
  // The longest text is 39 address characters, two brackets, a colon, five port digits and the
  // line end: 48 in all, or 49 bytes with the NUL.
  ASSERT_LE(expected.size(), 48u) << "at most 49 bytes are ever needed";
  // Computed from the actual text because the system may choose a port with fewer than five
  // digits. One byte less than this costs just the line end.
  const int whole = static_cast<int>(expected.size()) + 1;
  TextBuffer fits;
  EXPECT_EQ(getMyAddress(s.get(), fits.data(), whole), 6);
  EXPECT_EQ(fits.text(), expected);
  TextBuffer cut;
  EXPECT_EQ(getMyAddress(s.get(), cut.data(), whole - 1), 6);
  EXPECT_EQ(cut.text(), expected.substr(0, expected.size() - 1)) << "the line end is cut";
}

TEST(GetMyAddress, RefusesOrReportsFailures) {
  {
    TextBuffer buffer;
    // The arguments are refused before anything is written. This differs from the failures below,
    // which leave an empty text in the buffer.
    EXPECT_EQ(getMyAddress(0, buffer.data(), 0), 0) << "maxlen 0";
    EXPECT_EQ(buffer.text(), kUntouched);
    EXPECT_EQ(getMyAddress(0, nullptr, 64), 0) << "no buffer";
  }
  {
    TextBuffer buffer;
    CapturedOutput output;
    EXPECT_EQ(getMyAddress(closedDescriptor(), buffer.data(), 64), 0);
    EXPECT_EQ(buffer.text(), "");
    EXPECT_EQ(output.err(), "getMyAddress: getsockname failed: " + errnoText(EBADF) + "\n");
  }
  {
    // getsockname succeeds on a Unix socket but gives a family without an IP version, so the
    // result is 0 and the text empty, with no diagnostic.
    Fd local(socket(AF_UNIX, SOCK_STREAM, 0));
    TextBuffer buffer;
    CapturedOutput output;
    EXPECT_EQ(getMyAddress(local.get(), buffer.data(), 64), 0) << "neither IPv4 nor IPv6";
    EXPECT_EQ(buffer.text(), "");
    EXPECT_EQ(output.err(), "");
  }
}

TEST(IpVersionOfSocket, TellsTheSocketsFamily) {
  struct Case {
    int (*create)();
    int version;
    const char *why;
  };
  const Case cases[] = {
      {get_tcp_socket, 4, "IPv4 stream"},
      {get_udp_socket, 4, "IPv4 datagrams"},
      {get_tcp6_socket, 6, "IPv6 stream"},
      {get_udp6_socket, 6, "IPv6 datagrams"},
  };
  for (const auto &c : cases) {
    Fd s(c.create());
    CapturedOutput output;
    EXPECT_EQ(ipVersionOfSocket(s.get()), c.version) << c.why;
    EXPECT_EQ(output.err(), "") << c.why;
  }
}

TEST(IpVersionOfSocket, ReportsOtherFamiliesAndFailures) {
  {
    Fd local(socket(AF_UNIX, SOCK_STREAM, 0));
    CapturedOutput output;
    // Returns 0 as getMyAddress does for such a socket, but here the unknown family is also
    // reported on standard error, by its number.
    EXPECT_EQ(ipVersionOfSocket(local.get()), 0);
    EXPECT_EQ(output.err(),
              "ipVersionOfSocket: unknown ip version " + std::to_string(AF_UNIX) + "\n");
  }
  {
    CapturedOutput output;
    EXPECT_EQ(ipVersionOfSocket(closedDescriptor()), 0);
    EXPECT_EQ(output.err(), "ipVersionOfSocket: getsockname failed: " + errnoText(EBADF) + "\n");
  }
}

// ---------------------------------------------------------------------------
// Socket I/O and options, over connected loopback streams.

struct Connection {
  // The two ends of one stream. Both are owned here, so closing one with reset() is how a test
  // lets the other see the end of the stream.
  Fd client;
  Fd server;
};

// Builds an IPv4 stream pair in one thread. The connect can finish before accept is called because
// the system queues the connection on the listening socket. That socket closes on return, which
// does not affect the connection already accepted.
Connection connectedPair() {
  Connection pair;
  Fd listening(get_tcp_socket());
  EXPECT_EQ(bind_tcp_socket(listening.get(), kLoopback4, 0, 0), 0);
  EXPECT_EQ(listen_for_tcp_connection(listening.get(), 1), 0);
  pair.client.reset(get_tcp_socket());
  EXPECT_EQ(connect_tcp_socket(pair.client.get(), kLoopback4, ownPort(listening.get())), 0);
  u_int peer = 0;
  u_short port = 0;
  pair.server.reset(accept_tcp_connection_request(listening.get(), &peer, &port));
  EXPECT_GE(pair.server.get(), 0);
  return pair;
}

// Waits, bounded, until the reader has taken everything queued for it.
bool waitUntilDrained(int reader) {
  // The steady clock is not moved by changes to the system time, so the limit of five seconds
  // holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int waiting = 0;
    // FIONREAD looks at the queue without consuming anything, so it can watch the descriptor while
    // another thread receives from it. A failed query does not count as drained.
    if (ioctl(reader, FIONREAD, &waiting) == 0 && waiting == 0) return true;
    // With no descriptors to watch, poll is simply a sleep of one millisecond between checks.
    poll(nullptr, 0, 1);
  }
  return false;
}

TEST(ReadUptoXBytes, CollectsPiecesFromSeveralSends) {
  Connection pair = connectedPair();
  std::array<u_char, 16> buf{};
  // Neither a byte count nor the error result -1, so a value that was not assigned by the reader
  // thread stands out.
  int count = -2;
  // The first piece is queued before the reader starts, each later one only
  // once the reader has taken what came before, so the reader must receive
  // several times.
  ASSERT_EQ(send(pair.client.get(), "abc", 3, 0), 3);
  ASSERT_TRUE(waitReadable(pair.server.get()));
  std::thread reader(
      [&] { count = read_upto_X_bytes(pair.server.get(), buf.data(), 10, buf.size()); });
  bool drained = waitUntilDrained(pair.server.get());
  if (drained) {
    EXPECT_EQ(send(pair.client.get(), "def", 3, 0), 3);
    drained = waitUntilDrained(pair.server.get());
  }
  if (drained) {
    EXPECT_EQ(send(pair.client.get(), "ghij", 4, 0), 4);
  } else {
    // Without more data the reader would block for good and the join below would hang. Ending the
    // stream makes its receive return.
    shutdown(pair.client.get(), SHUT_WR);  // lets the reader finish
  }
  // The join must come before any ASSERT, because an early return with the thread still running
  // would end the program in the destructor of std::thread. It also makes count and buf safe to
  // read from here on.
  reader.join();
  ASSERT_TRUE(drained);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), 10), "abcdefghij");
}

TEST(ReadUptoXBytes, StopsWhenThePeerCloses) {
  Connection pair = connectedPair();
  ASSERT_EQ(send(pair.client.get(), "123456", 6, 0), 6);
  // The six bytes already sent are still delivered before the end of the stream, so the reader
  // gets them and then stops short of the ten it asked for.
  pair.client.reset();
  std::array<u_char, 10> buf{};
  EXPECT_EQ(read_upto_X_bytes(pair.server.get(), buf.data(), 10, 10), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), 6), "123456");
}

TEST(ReadUptoXBytes, RefusesTooSmallABufferWithoutReading) {
  Connection pair = connectedPair();
  ASSERT_EQ(send(pair.client.get(), "0123456789", 10, 0), 10);
  ASSERT_TRUE(waitReadable(pair.server.get()));
  std::array<u_char, 10> buf{};
  CapturedOutput output;
  // The size check compares the capacity with the wanted count before the first receive. With 8
  // against 10 it does not read the eight bytes that would fit, and all ten stay queued.
  EXPECT_EQ(read_upto_X_bytes(pair.server.get(), buf.data(), 10, 8), -1);
  EXPECT_EQ(output.err(), "read_upto_X_bytes: not enough space, 8 < 10\n");
  EXPECT_EQ(bytes_at_socket(pair.server.get()), 10) << "nothing was read";
}

TEST(ReadUptoXBytes, EdgeArguments) {
  Connection pair = connectedPair();
  ASSERT_EQ(send(pair.client.get(), "xy", 2, 0), 2);
  ASSERT_TRUE(waitReadable(pair.server.get()));
  std::array<u_char, 4> buf{};
  CapturedOutput output;
  EXPECT_EQ(read_upto_X_bytes(pair.server.get(), nullptr, 2, 4), -1) << "no buffer";
  EXPECT_EQ(read_upto_X_bytes(pair.server.get(), buf.data(), 0, 4), 0) << "nothing wanted";
  // A count of zero or less is no error but a request for nothing: the result is 0 and the two
  // waiting bytes stay in the queue.
  EXPECT_EQ(read_upto_X_bytes(pair.server.get(), buf.data(), -3, 4), 0) << "negative count";
  EXPECT_EQ(bytes_at_socket(pair.server.get()), 2) << "nothing was read";
  EXPECT_EQ(output.err(), "");
}

TEST(ReadUptoXBytes, ShortCountWhenANonBlockingSocketRunsDry) {
  Connection pair = connectedPair();
  ASSERT_EQ(send(pair.client.get(), "abc", 3, 0), 3);
  ASSERT_TRUE(waitReadable(pair.server.get()));
  ASSERT_EQ(fcntl(pair.server.get(), F_SETFL, O_NONBLOCK), 0);
  std::array<u_char, 10> buf{};
  EXPECT_EQ(read_upto_X_bytes(pair.server.get(), buf.data(), 10, 10), 3);
  // Must follow the read directly, as errno still carries the reason for the short count: three
  // bytes came, then the next receive found the queue empty.
  EXPECT_EQ(errno, EAGAIN);
  // A failed receive before any byte gives 0, the same as a stream that has ended. In these tests
  // -1 appears just for refused arguments.
  EXPECT_EQ(read_upto_X_bytes(closedDescriptor(), buf.data(), 10, 10), 0) << "failed receive";
}

TEST(BytesAtSocket, CountsWaitingBytes) {
  Connection pair = connectedPair();
  EXPECT_EQ(bytes_at_socket(pair.server.get()), 0) << "nothing sent yet";
  ASSERT_EQ(send(pair.client.get(), "hello", 5, 0), 5);
  ASSERT_TRUE(waitReadable(pair.server.get()));
  EXPECT_EQ(bytes_at_socket(pair.server.get()), 5);
}

// A result of 0 covers three situations: no bytes waiting, descriptor 0, and a failed query. Of
// these, just the failed query leaves a message.
TEST(BytesAtSocket, DescriptorZeroAndFailures) {
  {
    CapturedOutput output;
    EXPECT_EQ(bytes_at_socket(0), 0);
    EXPECT_EQ(output.err(), "") << "descriptor 0 counts as no socket";
  }
  {
    CapturedOutput output;
    EXPECT_EQ(bytes_at_socket(closedDescriptor()), 0);
    EXPECT_EQ(output.err(), "ioctl FIONREAD failed: " + errnoText(EBADF) + "\n");
  }
}

TEST(SetTcpNoDelay, SetsTheOptionOrReports) {
  Fd s(get_tcp_socket());
  ASSERT_EQ(intOption(s.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  CapturedOutput output;
  EXPECT_EQ(set_tcp_no_delay(s.get()), 0);
  // Compared with 0 and not with 1, since a system may report a set flag as some other nonzero
  // value.
  EXPECT_NE(intOption(s.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(output.err(), "");

  Fd file = notASocket();
  CapturedOutput failure;
  EXPECT_EQ(set_tcp_no_delay(file.get()), -1);
  EXPECT_EQ(failure.err(), "setsockopt: tcp_nodelay failed: " + errnoText(ENOTSOCK) + "\n");
}

// The system may adjust a requested size, and Linux for one doubles it, so the sizes are compared
// with what getsockopt reports and not with the numbers asked for.
TEST(SocketBufferSizes, SetOnlyThePositiveSizesAndReadBackWhatTheSystemReports) {
  Fd s(get_tcp_socket());
  const int recvBefore = intOption(s.get(), SOL_SOCKET, SO_RCVBUF);
  CapturedOutput output;

  EXPECT_EQ(set_socket_buffer_sizes(s.get(), 0, 32768), 1);
  int recvSize = 0;
  int sendSize = 0;
  EXPECT_EQ(get_socket_buffer_sizes(s.get(), &recvSize, &sendSize), 1);
  EXPECT_EQ(recvSize, recvBefore) << "a size of 0 leaves the receive buffer";
  EXPECT_EQ(recvSize, intOption(s.get(), SOL_SOCKET, SO_RCVBUF));
  EXPECT_EQ(sendSize, intOption(s.get(), SOL_SOCKET, SO_SNDBUF));
  // Kept so that the larger request below can be seen to change the send size, although neither
  // exact value is known in advance.
  const int firstSend = sendSize;

  EXPECT_EQ(set_socket_buffer_sizes(s.get(), -5, 262144), 1);
  EXPECT_EQ(get_socket_buffer_sizes(s.get(), &recvSize, &sendSize), 1);
  EXPECT_EQ(recvSize, recvBefore) << "a negative size leaves the receive buffer";
  EXPECT_NE(sendSize, firstSend) << "the send size was set";
  EXPECT_EQ(sendSize, intOption(s.get(), SOL_SOCKET, SO_SNDBUF));
  const int sendAfter = sendSize;

  EXPECT_EQ(set_socket_buffer_sizes(s.get(), 262144, 0), 1);
  EXPECT_EQ(get_socket_buffer_sizes(s.get(), &recvSize, &sendSize), 1);
  EXPECT_EQ(recvSize, intOption(s.get(), SOL_SOCKET, SO_RCVBUF));
  EXPECT_EQ(sendSize, sendAfter) << "a size of 0 leaves the send buffer";
  EXPECT_EQ(output.err(), "");
}

TEST(SocketBufferSizes, ReportFailuresOnlyOnStandardError) {
  Fd file = notASocket();
  const std::string why = ": " + errnoText(ENOTSOCK) + "\n";
  {
    CapturedOutput output;
    // Returns 1 even though both options fail, so standard error is the sole sign of it. The
    // receive failure does not stop the send size from being tried, and the texts appear in that
    // order.
    EXPECT_EQ(set_socket_buffer_sizes(file.get(), 4096, 4096), 1);
    EXPECT_EQ(output.err(),
              "setsockopt of SO_RCVBUF failed" + why + "setsockopt of SO_SNDBUF failed" + why);
  }
  {
    CapturedOutput output;
    // Starts at 7 so that the -1 expected below must have been written by the call.
    int recvSize = 7;
    int sendSize = 7;
    EXPECT_EQ(get_socket_buffer_sizes(file.get(), &recvSize, &sendSize), 1);
    EXPECT_EQ(recvSize, -1);
    EXPECT_EQ(sendSize, -1);
    EXPECT_EQ(output.err(),
              "getsockopt of SO_RCVBUF failed" + why + "getsockopt of SO_SNDBUF failed" + why);
  }
}

TEST(SocketBufferSizes, ANullPointerSkipsThatSize) {
  Fd s(get_tcp_socket());
  int sendSize = 0;
  EXPECT_EQ(get_socket_buffer_sizes(s.get(), nullptr, &sendSize), 1);
  EXPECT_EQ(sendSize, intOption(s.get(), SOL_SOCKET, SO_SNDBUF));
  int recvSize = 0;
  EXPECT_EQ(get_socket_buffer_sizes(s.get(), &recvSize, nullptr), 1);
  EXPECT_EQ(recvSize, intOption(s.get(), SOL_SOCKET, SO_RCVBUF));

  Fd file = notASocket();
  CapturedOutput output;
  // On a descriptor that is no socket, any query would fail and print a message. The empty output
  // therefore shows that both were skipped.
  EXPECT_EQ(get_socket_buffer_sizes(file.get(), nullptr, nullptr), 1);
  EXPECT_EQ(output.err(), "") << "nothing asked, nothing queried";
}

}  // namespace
