// Sessions, wire framing and transactions over real TLS on loopback. The
// client is this process; the peer is the test agent, which answers with
// scripted bytes and records the exact bytes it received.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn_session.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session_control.h"
#include "support/agent_harness.h"
#include "support/capture.h"
#include "support/param_names.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/tls_environment.h"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

using tarn::SessionPtr;

// Already in network byte order, as the session constructors and sin_addr expect it; applying
// htonl again would reverse it on a little-endian host.
const u_int kLoopback = inet_addr("127.0.0.1");

// The position in this array is what ties a name to a counter, so the names must stand in the
// order of the fields of tarnStats_t. Swapping two of them would compile and report increases
// under the wrong name.
constexpr std::array<const char *, 33> kCounterNames = {
    "inMessages",     "inXmlParseErrs", "inErrors",        "inNoSuchNames",   "inBadValues",
    "inTotalReqVars", "inSessions",     "inBytes",         "inAuthenErrors",  "inGets",
    "inSets",         "inResponses",    "inTraps",         "inSelects",       "inInserts",
    "inDeletes",      "inUpdates",      "inInformation",   "outMessages",     "outSessions",
    "outBytes",       "outErrors",      "outAuthenErrors", "outTotalReqVars", "outGets",
    "outSets",        "outResponses",   "outTraps",        "outSelects",      "outInserts",
    "outDeletes",     "outUpdates",     "outInformation"};
// Catches a counter added or removed without a matching name, and backs the memcpy below, which
// treats the record as 33 values of 64 bits. It cannot notice a changed order.
static_assert(sizeof(tarnStats_t) == kCounterNames.size() * sizeof(u_int64_t));

using Counts = std::map<std::string, u_int64_t>;

// The counters that changed since `before`, by name, with their increase.
class StatsWatch {
 public:
  StatsWatch() { std::memcpy(before_.data(), &tarnStats, sizeof tarnStats); }
  // Compares a fresh copy with the one taken at construction, so repeated calls keep measuring
  // from the same start. Unchanged counters are left out, and so comparing the result with
  // Counts{{"inErrors", 1}} also states that no other counter moved.
  Counts changes() const {
    std::array<u_int64_t, kCounterNames.size()> now;
    std::memcpy(now.data(), &tarnStats, sizeof tarnStats);
    Counts changed;
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i] != before_[i]) changed[kCounterNames[i]] = now[i] - before_[i];
    }
    return changed;
  }

 private:
  std::array<u_int64_t, kCounterNames.size()> before_;
};

// A framed message as it travels: the 32-byte header with the given field
// texts, then the body.
std::string frame(const std::string &version, const std::string &length, const std::string &user,
                  const std::string &body) {
  // The version starts at byte 0, the length at 4 and the user at 16, with zero bytes filling what
  // a text leaves free. The replacements keep the size at 32 as long as the texts fit: frame("1",
  // "5", "ops", "fiver") gives 37 bytes. A length text of twelve characters fills bytes 4 to 15
  // and leaves no terminator, which one of the bad headers relies on.
  std::string header(32, '\0');
  header.replace(0, version.size(), version);
  header.replace(4, length.size(), length);
  header.replace(16, user.size(), user);
  return header + body;
}

// The well-formed case: the length field is computed from the body, so the two cannot disagree.
// Tests that want a wrong length use the four-argument form.
std::string frame(const std::string &body, const std::string &user = "agent") {
  return frame("1", std::to_string(body.size()), user, body);
}

// Gives a, h, o, v, c and so on, passing through all 26 letters before repeating, so lost, doubled
// or shifted pieces of a body show up when it is compared. It contains no zero byte.
std::string bodyOf(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  return body;
}

// Takes the length from the caller because the body is counted, not terminated; len must be a
// successful result of tarnRecvMessage.
std::string received(const tarnSession_t *s, int len) {
  return std::string(reinterpret_cast<const char *>(s->recvBuf), static_cast<size_t>(len));
}

// GoogleTest owns the environment.
[[maybe_unused]] ::testing::Environment *const tlsEnvironment =
    ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

class SessionTest : public ::testing::Test {
 protected:
  static std::string caFile() { return TlsEnvironment::caFile(); }
  static std::string otherCaFile() { return TlsEnvironment::otherCaFile(); }

  std::unique_ptr<TestAgent> startAgent(std::vector<std::string> extra,
                                        const std::string &trust = caFile()) {
    // trust names the CA against which the agent checks our certificate. Tests that want to be
    // refused pass the other CA here, independently of --issuer, which decides who signed the
    // agent's own certificate.
    std::vector<std::string> args{"--ca", trust, "--idle-timeout", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto agent = std::make_unique<TestAgent>(args, dir_.path().string());
    // A fatal assertion cannot be used in a function that returns a value, so a failed start is
    // recorded here and the caller still receives the agent object.
    EXPECT_TRUE(agent->started()) << agent->error();
    return agent;
  }

  // An agent that answers every request with these bytes, then closes.
  std::unique_ptr<TestAgent> startRawAgent(const std::string &bytes,
                                           std::vector<std::string> extra = {}) {
    // The file has to be complete before the agent starts. The bytes go out as they stand, so a
    // reply may carry a broken header, or several messages one after another.
    const std::string path = dir_.file("reply.bin");
    writeFile(path, bytes);
    extra.insert(extra.end(), {"--raw", path, "--requests", "1"});
    return startAgent(extra);
  }

  static SessionPtr connectTo(const TestAgent &agent, const char *user = "ops") {
    // The agent reports its port in host order and the session wants network order. A failed
    // connect gives an empty pointer, which callers test before use.
    return SessionPtr(newTarnSessionConnect(kLoopback, htons(agent.port()), user));
  }

  static int sendText(tarnSession_t *s, const std::string &body) {
    return tarnSendMessage(s, reinterpret_cast<const u_char *>(body.data()),
                           static_cast<int>(body.size()));
  }

  // Each test has its own directory, so the recording of one test cannot be mistaken for that of
  // another.
  std::string recordFile() const { return dir_.file("request.bin"); }

  ScopedTempDir dir_;
};

// A port on which nothing listens: bound once by the system, then released.
unsigned short deadPort() {
  // Binding to port 0 lets the system choose a free number. The result is in host byte order, so
  // callers apply htons before handing it to a session.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = kLoopback;
  socklen_t len = sizeof addr;
  bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

// --- the record and its constructors ------------------------------------

TEST_F(SessionTest, NewSessionStartsWithVersionOneAndTwoBuffers) {
  const time_t before = std::time(nullptr);
  // Descriptor 9 and flags 0x20 are stand-alone inputs with no connection behind them: the
  // constructor has to store them untouched and must not use the descriptor.
  SessionPtr s(newTarnSession(kLoopback, htons(7000), 9, 0x20, "ops"));
  const time_t after = std::time(nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->remIp, kLoopback);
  EXPECT_EQ(s->remPort, htons(7000));
  EXPECT_EQ(s->sockfd, 9);
  EXPECT_EQ(s->flags, 0x20);
  EXPECT_EQ(s->ipVersion, 4);
  EXPECT_EQ(s->tarnVersion, 1);
  EXPECT_EQ(s->lastActivity, 0);
  EXPECT_EQ(s->localPort, 0);
  EXPECT_GE(s->createTime, before);
  EXPECT_LE(s->createTime, after);
  EXPECT_EQ(s->sendBufSize, TARN_SESSION_BUF_SIZE);
  EXPECT_EQ(s->recvBufSize, TARN_SESSION_BUF_SIZE);
  EXPECT_NE(s->sendBuf, nullptr);
  EXPECT_NE(s->recvBuf, nullptr);
  EXPECT_EQ(s->ssl, nullptr);
  EXPECT_STREQ(s->authenUser, "ops");
  EXPECT_TRUE(pthread_equal(s->thr, pthread_self()));
  // The descriptor is not ours to close at destruction.
  s->sockfd = -1;
}

// The address goes into remIp6 and ipVersion becomes 6. A null user name is accepted and stored as
// an empty string.
TEST_F(SessionTest, Ipv6SessionKeepsItsAddress) {
  SessionPtr s(newTarnSession6(in6addr_loopback, htons(7000), -1, 0, nullptr));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ipVersion, 6);
  EXPECT_EQ(std::memcmp(&s->remIp6, &in6addr_loopback, sizeof in6addr_loopback), 0);
  EXPECT_STREQ(s->authenUser, "");
}

// authenUser has 18 bytes, 17 for the name and one for the terminator, so the twenty letters are
// cut after q. Setting "xy" afterwards must clear the other 16 bytes as well; leftovers of the
// longer name would fail the comparison of the whole array.
TEST_F(SessionTest, UserNameKeepsSeventeenCharacters) {
  SessionPtr s(newTarnSession(kLoopback, 0, -1, 0, "abcdefghijklmnopqrst"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->authenUser, sizeof s->authenUser),
            std::string("abcdefghijklmnopq") + '\0');
  EXPECT_EQ(tarnSessionSetAuthenUser(s.get(), "xy"), 1);
  EXPECT_EQ(std::string(s->authenUser, sizeof s->authenUser), "xy" + std::string(16, '\0'));
  EXPECT_EQ(tarnSessionSetAuthenUser(s.get(), nullptr), -1);
  EXPECT_EQ(tarnSessionSetAuthenUser(nullptr, "xy"), -1);
}

// The two questions about state answer 0 for a null session, while the operations answer -1. Code
// that destroys a session without testing it first, as several tests here do, depends on this.
TEST_F(SessionTest, NullSessionIsRefusedEverywhere) {
  EXPECT_EQ(tarnIsSessionConnected(nullptr), 0);
  EXPECT_EQ(tarnIsSessionAuthenticated(nullptr), 0);
  EXPECT_EQ(tarnDisconnectSession(nullptr), -1);
  EXPECT_EQ(destroyTarnSession(nullptr), -1);
  EXPECT_EQ(tarnConnectSession(nullptr), -1);
  EXPECT_EQ(tarnSendMessage(nullptr, reinterpret_cast<const u_char *>("hello"), 5), -1);
  EXPECT_EQ(tarnRecvMessage(nullptr), -1);
  tarnPdu_t pdu{};
  EXPECT_EQ(tarnTransaction(nullptr, &pdu, &pdu), -1);
}

// Reconnecting is an IPv4 matter: for an IPv6 session the call returns -1 and the session stays
// unconnected.
TEST_F(SessionTest, Ipv6ReconnectOnlyReportsFailure) {
  SessionPtr s(newTarnSession6(in6addr_loopback, htons(7000), -1, 0, nullptr));
  EXPECT_EQ(tarnConnect6Session(s.get()), -1);
  EXPECT_EQ(tarnIsSessionConnected(s.get()), 0);
}

// --- refusals before anything reaches the wire ---------------------------

struct Unusable {
  const char *why;
  int flags;
  int sockfd;
  const char *sendLine;
  const char *recvLine;
};

class UnusableSessionTest : public SessionTest, public ::testing::WithParamInterface<Unusable> {};

// The session is built by hand in a state that cannot carry data, and both directions must refuse
// it. Verbose mode is on because the lines printed tell which check stopped the call, and the
// empty counter list shows that a refusal is not counted as an error.
TEST_P(UnusableSessionTest, SendAndReceiveAreRefused) {
  const Unusable &c = GetParam();
  SessionPtr s(newTarnSession(kLoopback, htons(1), c.sockfd, c.flags, "ops"));
  ASSERT_NE(s, nullptr);
  StatsWatch stats;
  ScopedVerbose verbose;
  CapturedOutput output;
  EXPECT_EQ(sendText(s.get(), "hello"), -1);
  EXPECT_EQ(tarnRecvMessage(s.get()), -1);
  EXPECT_EQ(output.err(), std::string(c.sendLine) + c.recvLine);
  EXPECT_EQ(stats.changes(), Counts{});
  // The descriptor was invented for the test, so it is taken out of the record before the session
  // is destroyed.
  s->sockfd = -1;
}

// The rows follow the order of the checks: first the connected flag, then the descriptor, then the
// TLS object. Descriptor 0 counts as no socket, and 1000 gets past that check to reach the missing
// TLS object.
INSTANTIATE_TEST_SUITE_P(
    States, UnusableSessionTest,
    ::testing::Values(Unusable{"never connected", 0, -1, "tarnSendMessage: not connected\n",
                               "tarnRecvMessage: not connected\n"},
                      Unusable{"marked connected but descriptor 0", TARN_SESSION_CONNECTED, 0,
                               "tarnSendMessage: no socket\n", "tarnRecvMessage: no socket\n"},
                      Unusable{"marked connected but no TLS object", TARN_SESSION_CONNECTED, 1000,
                               "tarnSendMessage: no SSL connection\n",
                               "tarnRecvMessage: no SSL connection\n"}),
    NameFromWhy());

// Five bytes is the least a body may have: "four" is refused here, while "hello" and "fiver" are
// accepted elsewhere. The session is unconnected and verbose mode is on, yet nothing is printed,
// so the body is tested before the connection; the other order would print the not-connected line.
TEST_F(SessionTest, ShortOrMissingBodyIsRefusedSilently) {
  SessionPtr s(newTarnSession(kLoopback, htons(1), -1, 0, "ops"));
  ScopedVerbose verbose;
  CapturedOutput output;
  EXPECT_EQ(sendText(s.get(), "four"), -1);
  EXPECT_EQ(tarnSendMessage(s.get(), nullptr, 10), -1);
  EXPECT_EQ(output.err(), "");
}

// --- connecting ----------------------------------------------------------

TEST_F(SessionTest, ConnectReportsItsStepsInOrderWhenVerbose) {
  auto agent = startAgent({});
  ScopedVerbose verbose;
  CapturedOutput output;
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(output.err(),
            "newTarnSessionConnect: TCP connection established\n"
            "newTarnSessionConnect: SSL conn established\n"
            "newTarnSessionConnect: SSL cert verified\n");
  // The flags are compared as a whole, so the three expected bits must be set and no others.
  EXPECT_EQ(s->flags, TARN_SESSION_OUTGOING | TARN_SESSION_CONNECTED | TARN_SESSION_AUTHENTICATED);
  EXPECT_EQ(tarnIsSessionConnected(s.get()), 1);
  EXPECT_EQ(tarnIsSessionAuthenticated(s.get()), 1);
  EXPECT_GT(s->sockfd, 0);
}

// Runs in verbose mode like the test above, but the time-out constructor is expected to stay quiet
// although it reaches the same authenticated state.
TEST_F(SessionTest, TimeoutConnectPrintsNoProgressLines) {
  auto agent = startAgent({});
  ScopedVerbose verbose;
  CapturedOutput output;
  SessionPtr s(newTarnSessionConnectTimeout(kLoopback, htons(agent->port()), 5, "ops"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(tarnIsSessionAuthenticated(s.get()), 1);
}

TEST_F(SessionTest, AgentFromAnotherCaIsRefusedAtTheHandshake) {
  auto agent = startAgent({"--issuer", otherCaFile()});
  ScopedVerbose verbose;
  CapturedOutput output;
  SessionPtr s = connectTo(*agent);
  EXPECT_EQ(s, nullptr);
  // The handshake verifies the agent against the CA file and fails there;
  // the certificate check is never reached.
  EXPECT_EQ(output.err(),
            "newTarnSessionConnect: TCP connection established\n"
            "newTarnSessionConnect: SSL conn failed, -1\n"
            "newTarnSessionConnect: SSL error 1\n");
}

// The same failure as above without verbose mode: the null result is then the sole sign the caller
// gets at this level.
TEST_F(SessionTest, AgentFromAnotherCaFailsSilentlyWhenNotVerbose) {
  auto agent = startAgent({"--issuer", otherCaFile()});
  CapturedOutput output;
  EXPECT_EQ(connectTo(*agent), nullptr);
  EXPECT_EQ(output.err(), "");
}

struct Unreachable {
  const char *why;
  bool ipv6;
  bool withTimeout;
};

class UnreachableTest : public SessionTest, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(UnreachableTest, ConnectToDeadPortGivesNullAndPrintsNothing) {
  const u_short port = htons(deadPort());
  CapturedOutput output;
  tarnSession_t *s = nullptr;
  if (GetParam().ipv6) {
    s = GetParam().withTimeout ? newTarnSessionConnect6Timeout(in6addr_loopback, port, 5, "ops")
                               : newTarnSessionConnect6(in6addr_loopback, port, "ops");
  } else {
    s = GetParam().withTimeout ? newTarnSessionConnectTimeout(kLoopback, port, 5, "ops")
                               : newTarnSessionConnect(kLoopback, port, "ops");
  }
  EXPECT_EQ(s, nullptr);
  // Expected to receive null, which is answered with -1. If a session did come back, this releases
  // it after the expectation has failed.
  destroyTarnSession(s);
  EXPECT_EQ(output.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Constructors, UnreachableTest,
                         ::testing::Values(Unreachable{"IPv4", false, false},
                                           Unreachable{"IPv4 with time-out", false, true},
                                           Unreachable{"IPv6", true, false},
                                           Unreachable{"IPv6 with time-out", true, true}),
                         NameFromWhy());

// Sets the session I/O time-out for the lifetime of the object.
class ScopedIoTimeout {
 public:
  // The time-out is shared by all sessions, so objects of this class must not overlap: the
  // destructor sets 0, meaning none, and does not bring back an earlier value.
  explicit ScopedIoTimeout(int seconds) { detail::setSessionIoTimeout(seconds); }
  ~ScopedIoTimeout() { detail::setSessionIoTimeout(0); }
  ScopedIoTimeout(const ScopedIoTimeout &) = delete;
  ScopedIoTimeout &operator=(const ScopedIoTimeout &) = delete;
};

// A TCP listener on a loopback address of this process: TCP connects
// complete in its backlog. With a reply, one thread accepts one connection,
// writes the reply and closes it; without, nothing is ever accepted. A full
// listener has its backlog filled at once, so that further connects get no
// answer at all: the system drops their SYNs.
class LoopbackListener {
 public:
  // If bind, listen or getsockname fails, the constructor returns with port_ still 0. That is the
  // failure signal, and the fixture's tests assert a non-zero port before they connect.
  LoopbackListener(bool ipv6, std::string reply, bool full = false) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (ipv6) {
      auto *a6 = reinterpret_cast<sockaddr_in6 *>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof *a6;
    } else {
      auto *a4 = reinterpret_cast<sockaddr_in *>(&addr);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = kLoopback;
      len = sizeof *a4;
    }
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(fd_, full ? 0 : 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      return;
    }
    port_ = ipv6 ? reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port
                 : reinterpret_cast<sockaddr_in *>(&addr)->sin_port;
    // A backlog of 0 holds one connection; the second waits for a
    // retransmission that the first never makes room for.
    for (int i = 0; full && i < 2; ++i) {
      // The fillers are non-blocking because the second connect gets no answer; a blocking one
      // would hold up the constructor. They are kept open until the destructor, since closing them
      // would give the queue room again.
      const int filler = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(filler, reinterpret_cast<sockaddr *>(&addr), len);
      fillers_.push_back(filler);
    }
    if (reply.empty()) return;
    // The lambda takes its own copy of the descriptor and the moved reply and does not touch the
    // object, so it needs nothing but an open descriptor.
    server_ = std::thread([fd = fd_, reply = std::move(reply)] {
      // The wait is limited to 30 seconds. Without a limit, a test that does not connect would
      // hang in the destructor, which joins this thread.
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 30000) != 1) return;
      const int conn = accept(fd, nullptr, nullptr);
      if (conn < 0) return;
      // MSG_NOSIGNAL keeps a client that has already gone from ending the whole test process with
      // SIGPIPE. Whether the reply arrived does not matter here.
      [[maybe_unused]] const ssize_t sent = send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(conn);
    });
  }
  ~LoopbackListener() {
    // The thread is joined before the listening socket is closed, because it may still be polling
    // or accepting on that descriptor.
    if (server_.joinable()) server_.join();
    for (const int filler : fillers_) close(filler);
    close(fd_);
  }
  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;

  u_short port() const { return port_; }  // network byte order

 private:
  int fd_ = -1;
  u_short port_ = 0;
  std::thread server_;
  std::vector<int> fillers_;
};

// An empty optional selects the plain constructor and any value, negative ones included, the
// time-out one. Taking 0 to mean "no time-out given" would make a time-out of 0 impossible to ask
// for.
tarnSession_t *connectBy(bool ipv6, std::optional<int> timeout, u_short port) {
  if (ipv6) {
    return timeout ? newTarnSessionConnect6Timeout(in6addr_loopback, port, *timeout, "ops")
                   : newTarnSessionConnect6(in6addr_loopback, port, "ops");
  }
  return timeout ? newTarnSessionConnectTimeout(kLoopback, port, *timeout, "ops")
                 : newTarnSessionConnect(kLoopback, port, "ops");
}

// Why a connect failed, as the program that made it learns it.
struct Failure {
  const char *why;
  // What waits at the other end; peerPort turns each value into a running peer. noContext is an
  // ordinary agent, the difference being that the test takes away our own TLS context.
  enum class Peer {
    deadPort,
    agent,
    foreignAgent,
    refusingAgent,
    noTls,
    mute,
    full,
    noContext
  } peer;
  bool ipv6;
  std::optional<int> timeout;  // the time-out constructor with this time-out
  // The general I/O time-out in seconds, with 0 for none. It is separate from timeout above, so a
  // row can show which of the two ended the wait.
  int ioTimeout;
  detail::ConnectStage stage;
  int sysErrno;
};

class ConnectFailureTest : public SessionTest, public ::testing::WithParamInterface<Failure> {
 protected:
  // Starts the peer for a row and returns its port in network byte order, or 0 if an agent did not
  // start. The peer is stored in the fixture and so stays alive for the whole test body.
  u_short peerPort(const Failure &c) {
    switch (c.peer) {
      case Failure::Peer::deadPort:
        return htons(deadPort());
      case Failure::Peer::agent:
      case Failure::Peer::noContext:
        agent_ = startAgent(agentArgs(c, {}));
        break;
      case Failure::Peer::foreignAgent:
        agent_ = startAgent(agentArgs(c, {"--issuer", otherCaFile()}));
        break;
      case Failure::Peer::refusingAgent:
        // The agent's certificate comes from the CA we trust, so our side accepts it, while the
        // agent itself trusts the other CA and turns ours down. Exchanging the two files would
        // test the opposite refusal.
        agent_ = startAgent(agentArgs(c, {"--issuer", caFile()}), otherCaFile());
        break;
      case Failure::Peer::noTls:
        listener_ = std::make_unique<LoopbackListener>(c.ipv6, "this is no TLS server\r\n\r\n");
        return listener_->port();
      case Failure::Peer::mute:
        listener_ = std::make_unique<LoopbackListener>(c.ipv6, "");
        return listener_->port();
      case Failure::Peer::full:
        listener_ = std::make_unique<LoopbackListener>(c.ipv6, "", true);
        return listener_->port();
    }
    return agent_ && agent_->started() ? htons(agent_->port()) : 0;
  }

  static std::vector<std::string> agentArgs(const Failure &c, std::vector<std::string> args) {
    if (c.ipv6) args.push_back("--ipv6");
    return args;
  }

  std::unique_ptr<TestAgent> agent_;
  std::unique_ptr<LoopbackListener> listener_;
};

TEST_P(ConnectFailureTest, GivesNullSilentlyAndTellsTheStage) {
  const Failure &c = GetParam();
  const u_short port = peerPort(c);
  ASSERT_NE(port, 0);
  ScopedIoTimeout io(c.ioTimeout);
  // ctx is global, so it is replaced for this one connect and restored before any check runs. An
  // assertion that returned early in between would leave later tests without a TLS context.
  SSL_CTX *const saved = ctx;
  if (c.peer == Failure::Peer::noContext) ctx = nullptr;
  CapturedOutput output;
  tarnSession_t *s = connectBy(c.ipv6, c.timeout, port);
  ctx = saved;
  EXPECT_EQ(s, nullptr);
  destroyTarnSession(s);
  EXPECT_EQ(output.err(), "");
  const detail::ConnectFailure &failure = detail::lastConnectFailure();
  EXPECT_EQ(failure.stage, c.stage);
  EXPECT_EQ(failure.sysErrno, c.sysErrno) << std::strerror(failure.sysErrno);
  // A reason text from TLS is expected for exactly these three stages. A handshake that times out
  // is not among them: nothing was received that could supply a reason, so its text must be empty.
  const bool tlsStage = c.stage == detail::ConnectStage::handshake ||
                        c.stage == detail::ConnectStage::peerCertificate ||
                        c.stage == detail::ConnectStage::refusedByPeer;
  EXPECT_EQ(failure.tlsReason.empty(), !tlsStage) << failure.tlsReason;
}

// The identity of the files behind descriptors 0, 1 and 2, with copies that
// put them back should one be closed under the test.
class StandardDescriptors {
 public:
  StandardDescriptors() {
    // Going upwards matters when a descriptor is closed at the start: the lower ones are open by
    // then, so open returns this very number, and dup2 of a descriptor onto itself changes
    // nothing.
    for (int fd = 0; fd < 3; ++fd) {
      // A descriptor left closed by whoever started us is made open, so that
      // closing it can be seen.
      if (fcntl(fd, F_GETFD) == -1) dup2(open("/dev/null", O_RDWR | O_CLOEXEC), fd);
      // The copy is placed at 3 or above so that it cannot take one of the three numbers being
      // watched, and close-on-exec keeps it out of programs started later.
      saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      fstat(fd, &before_[fd]);
    }
  }
  ~StandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
      // A descriptor is restored only if it no longer refers to the same file; the copies are
      // closed in either case.
      if (!sameAsBefore(fd)) dup2(saved_[fd], fd);
      close(saved_[fd]);
    }
  }
  StandardDescriptors(const StandardDescriptors &) = delete;
  StandardDescriptors &operator=(const StandardDescriptors &) = delete;

  // Device and inode together identify the open file, so this notices both a closed descriptor,
  // where fstat fails, and a number that was closed and then reused for something else.
  bool sameAsBefore(int fd) const {
    struct stat now {};
    if (fstat(fd, &now) != 0) return false;
    return now.st_dev == before_[fd].st_dev && now.st_ino == before_[fd].st_ino;
  }

 private:
  std::array<int, 3> saved_{};
  std::array<struct stat, 3> before_{};
};

// Runs through the same failures as the test above and watches descriptors 0, 1 and 2. An error
// path that closed a descriptor still holding 0, or closed the wrong number, would show here.
TEST_P(ConnectFailureTest, LeavesTheStandardDescriptorsOpen) {
  const Failure &c = GetParam();
  const u_short port = peerPort(c);
  ASSERT_NE(port, 0);
  ScopedIoTimeout io(c.ioTimeout);
  SSL_CTX *const saved = ctx;
  if (c.peer == Failure::Peer::noContext) ctx = nullptr;
  // Taken after the peer has been started, so the comparison covers just the connect and the
  // release that follows.
  const StandardDescriptors standard;
  tarnSession_t *s = connectBy(c.ipv6, c.timeout, port);
  ctx = saved;
  EXPECT_EQ(s, nullptr);
  destroyTarnSession(s);
  for (int fd = 0; fd < 3; ++fd) EXPECT_TRUE(standard.sameAsBefore(fd)) << "descriptor " << fd;
}

using Peer = Failure::Peer;
using Stage = detail::ConnectStage;

// Each row reads: peer, IPv6, connect time-out, I/O time-out, expected stage, expected errno. A
// full backlog with an I/O time-out of 1 ends in the TCP stage with ETIMEDOUT, and so does a
// connect time-out of 1. A mute peer completes TCP, so the same one-second limit ends in the
// timeout stage with errno 0.
INSTANTIATE_TEST_SUITE_P(
    Stages, ConnectFailureTest,
    ::testing::Values(
        Failure{"nothing listens", Peer::deadPort, false, {}, 0, Stage::tcp, ECONNREFUSED},
        Failure{"nothing listens on IPv6", Peer::deadPort, true, {}, 0, Stage::tcp, ECONNREFUSED},
        Failure{"nothing listens, time-out connect", Peer::deadPort, false, 5, 0, Stage::tcp,
                ECONNREFUSED},
        Failure{"nothing listens on IPv6, time-out connect", Peer::deadPort, true, 5, 0, Stage::tcp,
                ECONNREFUSED},
        Failure{"negative time-out makes no connect", Peer::agent, false, -1, 0, Stage::tcp,
                EINVAL},
        Failure{"negative time-out on IPv6 makes no connect", Peer::agent, true, -1, 0, Stage::tcp,
                EINVAL},
        Failure{"no TLS context", Peer::noContext, false, {}, 0, Stage::noContext, 0},
        Failure{"no TLS context on IPv6", Peer::noContext, true, {}, 0, Stage::noContext, 0},
        Failure{"the peer speaks no TLS", Peer::noTls, false, {}, 0, Stage::handshake, 0},
        Failure{"agent certificate from another CA",
                Peer::foreignAgent,
                false,
                {},
                0,
                Stage::peerCertificate,
                0},
        Failure{"agent certificate from another CA, IPv6 time-out connect", Peer::foreignAgent,
                true, 5, 0, Stage::peerCertificate, 0},
        Failure{"agent refuses our certificate on IPv6",
                Peer::refusingAgent,
                true,
                {},
                0,
                Stage::refusedByPeer,
                0},
        Failure{"TCP connect unanswered within the I/O time-out",
                Peer::full,
                false,
                {},
                1,
                Stage::tcp,
                ETIMEDOUT},
        Failure{"TCP connect on IPv6 unanswered within the I/O time-out",
                Peer::full,
                true,
                {},
                1,
                Stage::tcp,
                ETIMEDOUT},
        Failure{"TCP connect unanswered within the connect time-out", Peer::full, false, 1, 0,
                Stage::tcp, ETIMEDOUT},
        Failure{"handshake unanswered within the I/O time-out",
                Peer::mute,
                false,
                {},
                1,
                Stage::timeout,
                0},
        Failure{"handshake unanswered on IPv6 within the I/O time-out",
                Peer::mute,
                true,
                {},
                1,
                Stage::timeout,
                0}),
    NameFromWhy());

// The agent takes the request and does not answer, so the receive has to end by itself after one
// second. The case counts as an input error and prints nothing; lastIoTimedOut is how a caller
// tells it from other failures.
TEST_F(SessionTest, SilentAgentEndsTheReceiveAtTheIoTimeout) {
  auto agent = startAgent({"--silent"});
  ScopedIoTimeout io(1);
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sendText(s.get(), "<ping/>"), 1);
  // Checked after a successful send, so that the true value further down can be put down to the
  // receive.
  EXPECT_FALSE(detail::lastIoTimedOut());
  StatsWatch stats;
  CapturedOutput output;
  EXPECT_EQ(tarnRecvMessage(s.get()), -1);
  EXPECT_TRUE(detail::lastIoTimedOut());
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(stats.changes(), (Counts{{"inErrors", 1}}));
}

TEST_F(SessionTest, Ipv6SessionCarriesATransaction) {
  auto agent = startAgent({"--ipv6", "--core"});
  SessionPtr s(newTarnSessionConnect6(in6addr_loopback, htons(agent->port()), "ops"));
  ASSERT_NE(s, nullptr);
  // A successful connect leaves the stage at none, so no earlier failure shines through.
  EXPECT_EQ(detail::lastConnectFailure().stage, detail::ConnectStage::none);
  char version[64] = {};
  char descr[64] = {};
  EXPECT_EQ(tarnGetPeerVersion(s.get(), version, descr, sizeof version), 1);
  EXPECT_STREQ(version, "1.0001");
}

// The TCP line appears before the failure, which shows that the context is looked at after the TCP
// connection stands. ctx is put back before the first check, as later tests need it.
TEST_F(SessionTest, WithoutTlsContextConnectFailsAfterTcp) {
  auto agent = startAgent({});
  SSL_CTX *saved = ctx;
  ctx = nullptr;
  ScopedVerbose verbose;
  CapturedOutput output;
  SessionPtr s = connectTo(*agent);
  ctx = saved;
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(output.err(), "newTarnSessionConnect: TCP connection established\n");
}

TEST_F(SessionTest, DisconnectThenReconnect) {
  // The agent has to take two connections, one before the disconnect and one after it.
  auto agent = startAgent({"--connections", "2"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(tarnDisconnectSession(s.get()), 1);
  EXPECT_EQ(tarnIsSessionConnected(s.get()), 0);
  EXPECT_EQ(tarnIsSessionAuthenticated(s.get()), 0);
  EXPECT_EQ(s->sockfd, -1);
  EXPECT_EQ(s->ssl, nullptr);
  // Disconnecting drops the connected and authenticated bits but keeps the outgoing one, along
  // with the user name. The session remains usable for tarnConnectSession, which gets nothing but
  // the session itself.
  EXPECT_EQ(s->flags, TARN_SESSION_OUTGOING);
  EXPECT_STREQ(s->authenUser, "ops");

  ASSERT_EQ(tarnConnectSession(s.get()), 1);
  EXPECT_EQ(tarnIsSessionConnected(s.get()), 1);
  EXPECT_EQ(tarnIsSessionAuthenticated(s.get()), 1);
  EXPECT_EQ(sendText(s.get(), "<ping/>"), 1);
  EXPECT_GT(tarnRecvMessage(s.get()), 0);
}

TEST_F(SessionTest, ReconnectWithNobodyListeningLeavesTheSessionUnconnected) {
  auto agent = startAgent({});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  // Only the stored port is changed, so the reconnect goes to the same address where nobody
  // answers. The session is still connected at this point, and a failed reconnect must not leave
  // the old connection in place.
  s->remPort = htons(deadPort());
  CapturedOutput output;
  EXPECT_EQ(tarnConnectSession(s.get()), -1);
  // This line is expected although verbose mode is off, unlike the progress lines of the
  // connecting constructor.
  EXPECT_EQ(output.err(), "tarnConnectSession: failed to connect\n");
  EXPECT_EQ(tarnIsSessionConnected(s.get()), 0);
  EXPECT_EQ(tarnIsSessionAuthenticated(s.get()), 0);
  EXPECT_EQ(s->sockfd, -1);
  EXPECT_EQ(s->ssl, nullptr);
  EXPECT_EQ(sendText(s.get(), "hello"), -1);
}

TEST_F(SessionTest, ReconnectRefusedAtTheHandshakeLeavesTheSessionUnconnected) {
  auto good = startAgent({});
  SessionPtr s = connectTo(*good);
  ASSERT_NE(s, nullptr);
  // The reconnect reaches a listening agent but fails in the handshake, after a new socket has
  // been opened. The socket and the TLS object must both be gone from the record afterwards, while
  // the buffers are kept.
  auto foreign = startAgent({"--issuer", otherCaFile()});
  s->remPort = htons(foreign->port());
  EXPECT_EQ(tarnConnectSession(s.get()), -1);
  EXPECT_EQ(tarnIsSessionConnected(s.get()), 0);
  EXPECT_EQ(tarnIsSessionAuthenticated(s.get()), 0);
  EXPECT_EQ(s->ssl, nullptr);
  EXPECT_EQ(s->sockfd, -1);
  EXPECT_EQ(s->sendBufSize, TARN_SESSION_BUF_SIZE);
}

// --- sending -------------------------------------------------------------

struct HeaderCase {
  const char *why;
  const char *user;  // null: the session has none
  // The 16 bytes expected in the header, padding included, so stray bytes behind the name would be
  // noticed.
  std::string userField;
};

// Sends the same body under three user names and compares the full recording. The longest name
// shows two limits: the session itself holds 17 letters, but the header carries 15 and a
// terminator.
TEST_F(SessionTest, WireHeaderCarriesVersionLengthAndUser) {
  const std::vector<HeaderCase> cases = {
      {"three letters", "ops", "ops" + std::string(13, '\0')},
      {"no user name: the default one", nullptr, "tarnUser" + std::string(8, '\0')},
      {"17 letters: the first 15 travel", "abcdefghijklmnopq",
       "abcdefghijklmno" + std::string(1, '\0')},
  };
  auto agent = startAgent({"--record", recordFile(), "--connections", "3"});
  const std::string body = bodyOf(1234);
  // The agent writes its three connections to one file, so the expected bytes are gathered in the
  // same order. Each session ends with its loop pass, which lets the agent go on to the next
  // connection.
  std::string want;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    SessionPtr s = connectTo(*agent, c.user);
    ASSERT_NE(s, nullptr);
    StatsWatch stats;
    const time_t before = std::time(nullptr);
    EXPECT_EQ(sendText(s.get(), body), 1);
    EXPECT_GE(s->lastActivity, before);
    EXPECT_LE(s->lastActivity, std::time(nullptr));
    // outBytes counts the body alone: 1234, not 1266 with the header.
    EXPECT_EQ(stats.changes(), (Counts{{"outMessages", 1}, {"outBytes", 1234}}));
    // 0x31 0 0 0, the four digits and eight zero bytes, then the user field.
    want += std::string("1\0\0\0", 4) + "1234" + std::string(8, '\0') + c.userField + body;
  }
  // The recording is read after the agent has ended, when it is complete.
  ASSERT_EQ(agent->wait(), 0) << agent->errors();
  EXPECT_TRUE(readFile(recordFile()) == want);
}

// The refused body must leave no trace on the connection, not even a header: the recording holds
// just the 37 bytes of the message that follows. The session also stays usable after the refusal.
TEST_F(SessionTest, RefusedShortBodySendsNothing) {
  auto agent = startAgent({"--record", recordFile()});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  StatsWatch stats;
  EXPECT_EQ(sendText(s.get(), "four"), -1);
  EXPECT_EQ(stats.changes(), Counts{});
  EXPECT_EQ(sendText(s.get(), "fiver"), 1);
  s.reset();
  ASSERT_EQ(agent->wait(), 0) << agent->errors();
  EXPECT_TRUE(readFile(recordFile()) == frame("1", "5", "ops", "fiver"));
}

TEST_F(SessionTest, SendToAPeerThatHasGoneFailsWithoutKillingTheProcess) {
  auto agent = startAgent({});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  // Writes on a socket shut for writing fail with EPIPE and raise SIGPIPE
  // unless the library keeps the signal away.
  ASSERT_EQ(shutdown(s->sockfd, SHUT_WR), 0);
  StatsWatch stats;
  ScopedVerbose verbose;
  CapturedOutput output;
  EXPECT_EQ(sendText(s.get(), "hello"), -1);
  // 32 is EPIPE on Linux. The failure is found while writing the header, so no body is attempted
  // and outMessages stays unchanged.
  EXPECT_EQ(output.err(), "tarnSendMessage: send wirehdr failed, 32\n");
  EXPECT_EQ(stats.changes(), (Counts{{"outErrors", 1}}));
  // A failed send does not clear the connected flag; disconnecting is left to the caller.
  EXPECT_EQ(tarnIsSessionConnected(s.get()), 1);
}

// --- receiving -----------------------------------------------------------

struct BadHeader {
  const char *why;
  std::string reply;
  // Expected with verbose mode off. An empty text means that the message is refused without a
  // word.
  std::string alwaysPrinted;
  // The session takes over the version found in the header even when it then refuses the message,
  // so this is 2 for the row with version 2.
  int versionAfter;
};

class BadHeaderTest : public SessionTest, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(BadHeaderTest, ReceiveFailsBeforeAllocating) {
  auto agent = startRawAgent(GetParam().reply);
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sendText(s.get(), "<ping/>"), 1);
  // Kept to show that a bad length is turned down before the buffer is replaced: pointer and size
  // must both be the old ones after the failure.
  const u_char *buffer = s->recvBuf;
  StatsWatch stats;
  CapturedOutput output;
  EXPECT_EQ(tarnRecvMessage(s.get()), -1);
  EXPECT_EQ(output.err(), GetParam().alwaysPrinted);
  EXPECT_EQ(stats.changes(), (Counts{{"inErrors", 1}}));
  EXPECT_EQ(s->tarnVersion, GetParam().versionAfter);
  EXPECT_EQ(s->recvBuf, buffer);
  EXPECT_EQ(s->recvBufSize, TARN_SESSION_BUF_SIZE);
}

// Shared by the suites below. It is defined ahead of them because objects at namespace scope in
// one file are initialised from top to bottom.
const std::string kShutdownLine = "tarnRecvMessage: shutdown during SSL read of msg\n";

// The length rows probe the conversion from text to int. 2147483646 fits by itself, but a buffer
// is made two bytes larger than the body, and 2147483648 is beyond the largest int. Twelve digits
// fill the field, so the reader must not look for a terminator inside it. The last row has a valid
// length of 100, of which 5 bytes arrive.
INSTANTIATE_TEST_SUITE_P(
    Headers, BadHeaderTest,
    ::testing::Values(BadHeader{"version 2: refused silently, the version kept",
                                frame("2", "5", "x", "hello"), "", 2},
                      BadHeader{"length 0", frame("1", "0", "x", ""), kShutdownLine, 1},
                      BadHeader{"negative length", frame("1", "-5", "x", "hello"), kShutdownLine,
                                1},
                      BadHeader{"no digits", frame("1", "abc", "x", "hello"), kShutdownLine, 1},
                      BadHeader{"eleven digits overflow an int",
                                frame("1", "99999999999", "x", "hello"), kShutdownLine, 1},
                      BadHeader{"fits an int, but not with its terminator",
                                frame("1", "2147483646", "x", ""), kShutdownLine, 1},
                      BadHeader{"twelve characters without terminator",
                                frame("1", "999999999999", "x", "hello"), kShutdownLine, 1},
                      BadHeader{"the peer closes in the middle of the body",
                                frame("1", "100", "x", "short"), kShutdownLine, 1}),
    NameFromWhy());

TEST_F(SessionTest, PeerClosingBeforeTheHeaderIsReported) {
  // The agent reads the request and closes without answering, so the receive ends on the first
  // read of the header, and the line names the header instead of the message.
  auto agent = startAgent({"--close"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sendText(s.get(), "<ping/>"), 1);
  StatsWatch stats;
  ScopedVerbose verbose;
  CapturedOutput output;
  EXPECT_EQ(tarnRecvMessage(s.get()), -1);
  EXPECT_EQ(output.err(), "tarnRecvMessage: SSL shutdown during wirehdr read\n");
  EXPECT_EQ(stats.changes(), (Counts{{"inErrors", 1}}));
}

// A peer that drops the TCP connection without a TLS close notification has
// closed it all the same; a reset is a read error.
struct CutReply {
  const char *why;
  std::vector<std::string> agentArgs;
  bool verbose;
  std::string err;
};

class CutReplyTest : public SessionTest, public ::testing::WithParamInterface<CutReply> {};

TEST_P(CutReplyTest, EndsTheReceiveAsItsLinesSay) {
  auto agent = startAgent(GetParam().agentArgs);
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sendText(s.get(), "<ping/>"), 1);
  StatsWatch stats;
  // ScopedVerbose acts through its lifetime, so the optional lets a row switch it on for the rest
  // of the test or leave it out altogether.
  std::optional<ScopedVerbose> verbose;
  if (GetParam().verbose) verbose.emplace();
  CapturedOutput output;
  EXPECT_EQ(tarnRecvMessage(s.get()), -1);
  EXPECT_EQ(output.err(), GetParam().err);
  EXPECT_EQ(stats.changes(), (Counts{{"inErrors", 1}}));
  // An ended connection is not a time-out, though both give -1 and count one input error.
  EXPECT_FALSE(detail::lastIoTimedOut());
}

// A cut after 10 bytes falls inside the 32-byte header, and one after 60 falls in the body, so the
// expected line changes. The reset must be reported as a read error and not as a shutdown.
INSTANTIATE_TEST_SUITE_P(
    Ends, CutReplyTest,
    ::testing::Values(CutReply{"dropped in the header",
                               {"--drop-after", "10"},
                               true,
                               "tarnRecvMessage: SSL shutdown during wirehdr read\n"},
                      CutReply{"dropped in the body", {"--drop-after", "60"}, false, kShutdownLine},
                      CutReply{"dropped in the body under TLS 1.2",
                               {"--drop-after", "60", "--tls12-only"},
                               false,
                               kShutdownLine},
                      CutReply{"reset in the body",
                               {"--reset-after", "60"},
                               true,
                               "tarnRecvMessage: SSL read error, 5\n"}),
    NameFromWhy());

// An agent that does not trust our certificate refuses it: under TLS 1.2
// inside the handshake, under TLS 1.3 in an alert right after the client's
// part of it. Either way no session comes about.
struct Refusal {
  const char *why;
  std::vector<std::string> agentArgs;
};

class RefusedCertificateTest : public SessionTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedCertificateTest, ConnectFailsAndSaysWhy) {
  // The agent presents a certificate we accept and trusts a CA that did not sign ours. With just
  // one side failing, the refusal can come only from the peer.
  std::vector<std::string> args{"--issuer", caFile()};
  args.insert(args.end(), GetParam().agentArgs.begin(), GetParam().agentArgs.end());
  auto agent = startAgent(args, otherCaFile());
  ScopedVerbose verbose;
  CapturedOutput output;
  EXPECT_EQ(connectTo(*agent), nullptr);
  EXPECT_EQ(output.err(),
            "newTarnSessionConnect: TCP connection established\n"
            "newTarnSessionConnect: SSL conn failed, -1\n"
            "newTarnSessionConnect: SSL error 1\n");
  // The printed lines are the same as for an agent we refuse ourselves, so the recorded stage is
  // what tells the two apart.
  EXPECT_EQ(detail::lastConnectFailure().stage, detail::ConnectStage::refusedByPeer);
  EXPECT_NE(detail::lastConnectFailure().tlsReason.find("alert"), std::string::npos)
      << detail::lastConnectFailure().tlsReason;
}

INSTANTIATE_TEST_SUITE_P(Versions, RefusedCertificateTest,
                         ::testing::Values(Refusal{"TLS 1.2", {"--tls12-only"}},
                                           Refusal{"TLS 1.3", {}},
                                           Refusal{"TLS 1.3 without tickets", {"--no-tickets"}}),
                         NameFromWhy());

// An agent that sends nothing after the handshake still gets its session,
// once the bounded wait for a refusal is over.
TEST_F(SessionTest, AgentWithoutTicketsIsConnectedAfterTheWait) {
  // Without tickets there is no early message from which the client could learn that it was
  // accepted, so silence has to count as consent.
  auto agent = startAgent({"--no-tickets"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(detail::lastConnectFailure().stage, detail::ConnectStage::none);
  ASSERT_EQ(sendText(s.get(), "<ping/>"), 1);
  EXPECT_GT(tarnRecvMessage(s.get()), 0);
}

// Both replies lie in one file and go out after a single request, and the two receives must split
// them at the right byte. The first grows the buffer to 200000 + 2, and the second must reuse that
// block, writing its terminator at index 10 although old bytes lie behind it.
TEST_F(SessionTest, LargeBodyGrowsTheBufferOnceAndASmallerOneReusesIt) {
  const std::string big = bodyOf(200000);
  const std::string small = bodyOf(10);
  auto agent = startRawAgent(frame(big) + frame(small));
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sendText(s.get(), "<ping/>"), 1);
  StatsWatch stats;
  ScopedVerbose verbose;
  CapturedOutput output;
  ASSERT_EQ(tarnRecvMessage(s.get()), 200000);
  EXPECT_EQ(s->recvBufSize, 200002);
  EXPECT_TRUE(received(s.get(), 200000) == big);
  EXPECT_EQ(s->recvBuf[200000], '\0');
  const u_char *grown = s->recvBuf;
  ASSERT_EQ(tarnRecvMessage(s.get()), 10);
  EXPECT_EQ(s->recvBuf, grown);
  EXPECT_EQ(s->recvBufSize, 200002);
  EXPECT_EQ(received(s.get(), 10), small);
  EXPECT_EQ(s->recvBuf[10], '\0');
  // The line appears once for two messages, which confirms the single growth.
  EXPECT_EQ(output.err(), "tarnRecvMessage: need more space!\n");
  EXPECT_EQ(stats.changes(), (Counts{{"inMessages", 2}, {"inBytes", 200010}}));
}

// The boundary case: the body alone would fit, but its terminator would not, so the buffer must
// still grow by two. A comparison that left out the terminator would write one byte past the end.
TEST_F(SessionTest, BodyOfExactlyTheBufferSizeStillGetsItsTerminator) {
  const std::string body = bodyOf(TARN_SESSION_BUF_SIZE);
  auto agent = startRawAgent(frame(body));
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sendText(s.get(), "<ping/>"), 1);
  ASSERT_EQ(tarnRecvMessage(s.get()), TARN_SESSION_BUF_SIZE);
  EXPECT_EQ(s->recvBufSize, TARN_SESSION_BUF_SIZE + 2);
  EXPECT_EQ(s->recvBuf[TARN_SESSION_BUF_SIZE], '\0');
  EXPECT_TRUE(received(s.get(), TARN_SESSION_BUF_SIZE) == body);
}

TEST_F(SessionTest, BodyInManyTlsRecordsIsAssembledWhole) {
  const std::string body = bodyOf(5000);
  // Ten-byte records split the header as well as the body.
  auto agent = startRawAgent(frame(body), {"--chunk", "10"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sendText(s.get(), "<ping/>"), 1);
  ASSERT_EQ(tarnRecvMessage(s.get()), 5000);
  EXPECT_TRUE(received(s.get(), 5000) == body);
}

// The progress hook sees the announced length first, then every piece.
TEST_F(SessionTest, ProgressHookFollowsTheBody) {
  const std::string body = bodyOf(5000);
  auto agent = startRawAgent(frame(body), {"--chunk", "1000"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sendText(s.get(), "<ping/>"), 1);
  // Collects pairs of bytes received so far and bytes announced.
  std::vector<std::pair<int64_t, int64_t>> seen;
  // The hook is a plain function pointer, so the lambda captures nothing and reaches the vector
  // through the context argument.
  detail::setReceiveProgressHook(
      [](void *context, int64_t received, int64_t announced) {
        static_cast<std::vector<std::pair<int64_t, int64_t>> *>(context)->emplace_back(received,
                                                                                       announced);
      },
      &seen);
  const int len = tarnRecvMessage(s.get());
  // Removed before any assertion that can leave the test, because the hook holds the address of a
  // local vector and would otherwise be called with it in a later receive.
  detail::setReceiveProgressHook(nullptr, nullptr);
  ASSERT_EQ(len, 5000);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), std::make_pair(int64_t{0}, int64_t{5000}));
  EXPECT_EQ(seen.back(), std::make_pair(int64_t{5000}, int64_t{5000}));
  // The first value must rise with each call, while the announced length stays the same. The
  // number of calls is left open, since one read need not match one piece sent.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].first, seen[i - 1].first);
    EXPECT_EQ(seen[i].second, 5000);
  }
}

TEST_F(SessionTest, PeerUserNameReplacesOursAndTravelsNext) {
  const std::string reply = frame("1", "5", "peerName", "hello");
  const std::string path = dir_.file("reply.bin");
  writeFile(path, reply);
  // Started without the limit of one request that startRawAgent sets, because the agent has to
  // take a second message on the same connection.
  auto agent = startAgent({"--record", recordFile(), "--raw", path});
  SessionPtr s = connectTo(*agent, "ops");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sendText(s.get(), "first"), 1);
  ASSERT_EQ(tarnRecvMessage(s.get()), 5);
  // Eight letters and ten zero bytes: the name from the header replaces the whole 18-byte field,
  // and the next send puts it in its own header in place of "ops".
  EXPECT_EQ(std::string(s->authenUser, sizeof s->authenUser), "peerName" + std::string(10, '\0'));
  ASSERT_EQ(sendText(s.get(), "again"), 1);
  s.reset();
  ASSERT_EQ(agent->wait(), 0) << agent->errors();
  EXPECT_TRUE(readFile(recordFile()) ==
              frame("1", "5", "ops", "first") + frame("1", "5", "peerName", "again"));
}

// --- transactions --------------------------------------------------------

// A GetRequest for the graph variables; the records are the caller's.
struct Request {
  tarnPdu_t pdu{};
  // The records point at one another and at bigValue, so a Request has to stay where it was built;
  // a copy would hold pointers into the original.
  std::array<tarnVariable_t, 3> vars{};
  std::string bigValue;

  explicit Request(size_t bigValueLen = 0) : bigValue(bigValueLen, 'v') {
    const char *objects[] = {"numGraphNodes", "numGraphEdges", "subGraph"};
    for (size_t i = 0; i < vars.size(); ++i) {
      std::strcpy(vars[i].varName.mibName, "orrery");
      std::strcpy(vars[i].varName.objName, objects[i]);
      vars[i].varSyntax = nullSyntax;
      if (i + 1 < vars.size()) vars[i].next = &vars[i + 1];
    }
    // With a length given, the third variable carries a value of that many characters, which is
    // how tests make a request outgrow the send buffer.
    if (bigValueLen > 0) {
      vars[2].varSyntax = displayString;
      // Borrowed from the string member, which releases it. For this reason a Request is not given
      // to tarnPduCleanup, unlike a Reply.
      vars[2].valueBuf = reinterpret_cast<u_char *>(bigValue.data());
      vars[2].valueStrLen = static_cast<int>(bigValueLen);
    }
    pdu.msgType = GetRequest;
    pdu.messageID = 1136073600;
    pdu.numberVariables = 3;
    pdu.varList = &vars[0];
    pdu.varListTail = &vars[2];
  }

  // The encoder's size estimate for this request.
  int estimate() const {
    int total = 355 + 140 * 3;
    for (const auto &v : vars) {
      total += v.valueStrLen + 27 +
               static_cast<int>(std::strlen(v.varName.mibName) + std::strlen(v.varName.objName) +
                                std::strlen(v.varName.key));
    }
    return total;
  }
};

struct Reply {
  tarnPdu_t pdu{};
  // Releases what the decoder stored in the record. The record starts zeroed, so this also holds
  // for a reply that was not filled.
  ~Reply() { tarnPduCleanup(&pdu); }
};

TEST_F(SessionTest, TransactionDecodesTheReply) {
  auto agent = startAgent({"--nodes", "12", "--edges", "30"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  Request request;
  Reply reply;
  StatsWatch stats;
  CapturedOutput output;
  ASSERT_EQ(tarnTransaction(s.get(), &request.pdu, &reply.pdu), 1);
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(reply.pdu.msgType, Response);
  ASSERT_EQ(reply.pdu.numberVariables, 3u);
  EXPECT_STREQ(reply.pdu.varList->valueStr, "12");
  Counts changes = stats.changes();
  EXPECT_GT(changes["outBytes"], 500u);
  EXPECT_GT(changes["inBytes"], 500u);
  // The byte counts depend on the exact text of the documents, so they get a lower bound and are
  // then removed; the remaining counters must match exactly.
  changes.erase("outBytes");
  changes.erase("inBytes");
  EXPECT_EQ(changes, (Counts{{"outMessages", 1},
                             {"outTotalReqVars", 3},
                             {"outGets", 1},
                             {"inMessages", 1},
                             {"inResponses", 1}}));
}

// The request goes out and counts as sent, but the peer closes without an answer. The result is
// -1, the failure line names the peer, and the reply is left with invalidMsgType.
TEST_F(SessionTest, TransactionWithoutReplyReportsThePeer) {
  auto agent = startAgent({"--close"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  Request request;
  Reply reply;
  StatsWatch stats;
  CapturedOutput output;
  EXPECT_EQ(tarnTransaction(s.get(), &request.pdu, &reply.pdu), -1);
  // 127.0.0.1 as a network-order word read on a little-endian host.
  EXPECT_EQ(output.err(), "tarnSendQueryReceiveReply: tarnRecvMessage from 0x100007f failed\n");
  EXPECT_EQ(reply.pdu.msgType, invalidMsgType);
  Counts changes = stats.changes();
  changes.erase("outBytes");
  EXPECT_EQ(changes,
            (Counts{{"outMessages", 1}, {"outTotalReqVars", 3}, {"outGets", 1}, {"inErrors", 1}}));
}

TEST_F(SessionTest, TransactionWithUnreadableReplyShowsTheBody) {
  auto agent = startAgent({"--not-xml"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  Request request;
  Reply reply;
  StatsWatch stats;
  CapturedOutput output;
  EXPECT_EQ(tarnTransaction(s.get(), &request.pdu, &reply.pdu), -1);
  const std::string line = "failed to parse:\n'this reply is not an XML document'\n";
  const std::string err = output.err();
  ASSERT_GE(err.size(), line.size());
  // Only the end of the output is compared, since the XML parser may print messages of its own
  // before it.
  EXPECT_EQ(err.substr(err.size() - line.size()), line);
  // The body arrived whole and counts as a message, but as it could not be decoded it does not
  // count as a response.
  EXPECT_EQ(stats.changes().count("inResponses"), 0u);
  EXPECT_EQ(stats.changes()["inMessages"], 1u);
}

// -2 says that the request did not leave, as opposed to -1 for a reply that is missing or
// unreadable, so a caller can tell the two apart. No message or request type is counted then.
TEST_F(SessionTest, TransactionThatCannotSendGivesMinusTwo) {
  auto agent = startAgent({});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(shutdown(s->sockfd, SHUT_WR), 0);
  Request request;
  Reply reply;
  StatsWatch stats;
  CapturedOutput output;
  EXPECT_EQ(tarnTransaction(s.get(), &request.pdu, &reply.pdu), -2);
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(stats.changes(), (Counts{{"outErrors", 1}}));
}

// An unconnected session and null records are turned down before anything is encoded or counted,
// with -1 and not the -2 of a failed send.
TEST_F(SessionTest, TransactionOnUnconnectedSessionIsRefused) {
  SessionPtr s(newTarnSession(kLoopback, htons(1), -1, 0, "ops"));
  Request request;
  Reply reply;
  StatsWatch stats;
  CapturedOutput output;
  EXPECT_EQ(tarnTransaction(s.get(), &request.pdu, &reply.pdu), -1);
  EXPECT_EQ(tarnTransaction(s.get(), nullptr, &reply.pdu), -1);
  EXPECT_EQ(tarnTransaction(s.get(), &request.pdu, nullptr), -1);
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(stats.changes(), Counts{});
}

TEST_F(SessionTest, LargeRequestGrowsTheSendBufferToTheEstimatePlusTwo) {
  auto agent = startAgent({});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  Request large(200000);
  Reply first;
  ASSERT_EQ(tarnTransaction(s.get(), &large.pdu, &first.pdu), 1);
  // The first attempt does not fit, so the buffer grows to 200908 + 2 = 200910. The second, small
  // request must leave this block alone: the send buffer does not shrink.
  EXPECT_EQ(s->sendBufSize, large.estimate() + 2);
  const u_char *grown = s->sendBuf;

  Request small;
  Reply second;
  ASSERT_EQ(tarnTransaction(s.get(), &small.pdu, &second.pdu), 1);
  EXPECT_EQ(s->sendBuf, grown);
  EXPECT_EQ(s->sendBufSize, large.estimate() + 2);
}

// A table request whose escaped key alone outgrows the margin of the fixed
// lines, with a value that makes the first encoding too large for the send
// buffer: the grown buffer must hold the whole document.
TEST_F(SessionTest, TableRequestWithALongKeyIsSentAfterOneGrowth) {
  auto agent = startAgent({"--record", recordFile()});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  // The large value forces the growth, and the key then tests whether the new size is enough.
  Request select(200000);
  select.pdu.msgType = SelectTableRequest;
  std::strcpy(select.pdu.tableMib, "core");
  std::strcpy(select.pdu.tableName, "pluginTable");
  // The longest key the field can hold, made of the character that grows most: each & becomes the
  // five characters of &amp;, so the key takes up five times its length in the document.
  const std::string key(TARN_KEY_LEN - 1, '&');
  std::strcpy(select.pdu.tableKey, key.c_str());
  Reply reply;
  CapturedOutput output;
  EXPECT_EQ(tarnTransaction(s.get(), &select.pdu, &reply.pdu), 1) << output.err();
  EXPECT_EQ(output.err(), "");
  std::string escaped;
  for (size_t i = 0; i < key.size(); ++i) escaped += "&amp;";
  EXPECT_NE(readFile(recordFile()).find("<key>" + escaped + "</key>"), std::string::npos);
}

TEST_F(SessionTest, XmlExchangeOnlyChecksTheSession) {
  auto agent = startAgent({"--record", recordFile()});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  u_char doc[] = "<tarn/>";
  u_char *rbuf = nullptr;
  int maxrlen = 7;
  EXPECT_EQ(tarnSendQueryReceiveReplyXml(s.get(), doc, 7, &rbuf, &maxrlen), 1);
  EXPECT_EQ(rbuf, nullptr);
  EXPECT_EQ(maxrlen, 7);
  EXPECT_EQ(tarnSendQueryReceiveReplyXml(s.get(), doc, 7, nullptr, &maxrlen), -1);
  s.reset();
  ASSERT_EQ(agent->wait(), 0) << agent->errors();
  // The agent has ended by now, so a missing recording shows that nothing was sent and not merely
  // that it had not been written yet. The result 1 therefore speaks for the session alone.
  EXPECT_FALSE(fs::exists(recordFile()));

  // This session starts with neither the flag nor a usable descriptor. Setting the flag between
  // the two calls lets the second get past the first check and stop at descriptor 0, which gives
  // the two different lines.
  SessionPtr idle(newTarnSession(kLoopback, htons(1), 0, 0, "ops"));
  CapturedOutput output;
  EXPECT_EQ(tarnSendQueryReceiveReplyXml(idle.get(), doc, 7, &rbuf, &maxrlen), -1);
  idle->flags = TARN_SESSION_CONNECTED;
  EXPECT_EQ(tarnSendQueryReceiveReplyXml(idle.get(), doc, 7, &rbuf, &maxrlen), -1);
  EXPECT_EQ(output.err(),
            "tarnSendQueryReceiveReply: not connected\ntarnSendQueryReceiveReply: no socket\n");
  idle->sockfd = -1;
}

// --- peer queries --------------------------------------------------------

constexpr int kMax = 256;

// An agent that answers from its core MIB, with three plug-ins.
std::vector<std::string> coreAgentArgs(std::vector<std::string> extra = {}) {
  // The second plug-in name contains a comma on purpose, because a comma also separates the
  // entries of the joined list.
  std::vector<std::string> args{"--core",           "--plugin", "alpha", "--plugin",
                                "beta, with comma", "--plugin", "gamma"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The rows are joined with commas, so a comma inside a row would look like a further entry and is
// replaced by a blank. "beta, with comma" thus ends up with two blanks.
TEST_F(SessionTest, PluginListJoinsTheRowsAndBlanksTheirFirstComma) {
  auto agent = startAgent(coreAgentArgs());
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  char list[kMax];
  StatsWatch stats;
  EXPECT_EQ(tarnGetPeerPluginList(s.get(), list, kMax), 1);
  EXPECT_STREQ(list, "alpha,beta  with comma,gamma");
  Counts changes = stats.changes();
  EXPECT_EQ(changes["outSelects"], 1u);
  EXPECT_EQ(changes["inResponses"], 1u);
}

struct PluginCut {
  int max;
  const char *list;
  const char *why;
};

// max counts the terminator. The full list has 28 characters and needs 29, so 28 loses the final
// letter. The small sizes show that the separator is written only if it fits as well: 6 leaves
// room for "alpha", 7 for "alpha,".
TEST_F(SessionTest, PluginListIsCutToMaxLessOne) {
  const PluginCut cases[] = {
      {5, "alph", "the first entry cut, no comma after it"},
      {6, "alpha", "the first entry whole, no room for its comma"},
      {7, "alpha,", "room for the comma, none for the next entry"},
      {10, "alpha,bet", "the second entry cut, no comma after it"},
      {28, "alpha,beta  with comma,gamm", "the last entry cut by one"},
      {29, "alpha,beta  with comma,gamma", "exactly enough room"},
  };
  auto agent = startAgent(coreAgentArgs());
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  for (const auto &c : cases) {
    // Allocated at exactly max bytes, so writing beyond it leaves the block, and filled with x so
    // that the terminator has to come from the call.
    std::vector<char> list(static_cast<size_t>(c.max), 'x');
    EXPECT_EQ(tarnGetPeerPluginList(s.get(), list.data(), c.max), 1) << c.why;
    EXPECT_STREQ(list.data(), c.list) << c.why;
  }
}

TEST_F(SessionTest, ErrorStatusReplyLeavesThePluginListEmpty) {
  auto agent = startAgent({"--error-status", "genError"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  char list[kMax] = "stale";
  // The exchange itself worked, so the result is 1 even though the agent reported an error. The
  // caller sees that in the emptied list, from which the old text must be gone.
  EXPECT_EQ(tarnGetPeerPluginList(s.get(), list, kMax), 1);
  EXPECT_STREQ(list, "");
}

TEST_F(SessionTest, PeerVersionCopiesByPositionAndCutsToMax) {
  const std::string description(40, 'd');
  // The two values differ in length and content, so exchanged output buffers would be noticed.
  auto agent = startAgent(coreAgentArgs(
      {"--core-value", "sysDescr=" + description, "--core-value", "tarndVersion=2.5.1"}));
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  char vers[kMax];
  char descr[kMax];
  EXPECT_EQ(tarnGetPeerVersion(s.get(), vers, descr, kMax), 1);
  EXPECT_EQ(std::string(descr), description);
  EXPECT_STREQ(vers, "2.5.1");
  // With max 5, both texts are cut to four characters and terminated, so one limit serves both
  // buffers.
  EXPECT_EQ(tarnGetPeerVersion(s.get(), vers, descr, 5), 1);
  EXPECT_STREQ(descr, "dddd");
  EXPECT_STREQ(vers, "2.5.");
}

TEST_F(SessionTest, PeerInfoPlacesTheValuesByPosition) {
  auto agent =
      startAgent(coreAgentArgs({"--core-value", "sysUpTimeStr=3 days", "--core-value",
                                "tarndHomeDir=/srv/tarnd", "--core-value", "tarndPort=6000"}));
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  char vers[kMax], descr[kMax], uptime[kMax], port[kMax], home[kMax];
  CapturedOutput output;
  // All five buffers have the same type, so the compiler would not notice two of them exchanged.
  // Distinct values from the agent make such a mistake visible.
  EXPECT_EQ(tarnGetPeerInfo(s.get(), vers, descr, uptime, port, home, kMax), 1);
  EXPECT_EQ(output.err(), "") << "a request whose count matches its list";
  EXPECT_STREQ(descr, "tarn test agent on loopback");
  EXPECT_STREQ(vers, "1.0001");
  EXPECT_STREQ(uptime, "3 days");
  EXPECT_STREQ(home, "/srv/tarnd");
  EXPECT_STREQ(port, "6000");
}

TEST_F(SessionTest, ReplyWithAnotherVariableCountLeavesTheBuffersEmpty) {
  // The graph reply carries three variables (four with --vars 4).
  auto three = startAgent({"--nodes", "12", "--edges", "30"});
  SessionPtr s = connectTo(*three);
  ASSERT_NE(s, nullptr);
  char vers[kMax] = "stale", descr[kMax] = "stale";
  EXPECT_EQ(tarnGetPeerVersion(s.get(), vers, descr, kMax), 1);
  EXPECT_STREQ(vers, "");
  EXPECT_STREQ(descr, "");

  auto four = startAgent({"--vars", "4"});
  SessionPtr s4 = connectTo(*four);
  ASSERT_NE(s4, nullptr);
  char uptime[kMax] = "stale", port[kMax] = "stale", home[kMax] = "stale";
  EXPECT_EQ(tarnGetPeerInfo(s4.get(), vers, descr, uptime, port, home, kMax), 1);
  for (const char *buffer : {vers, descr, uptime, port, home}) EXPECT_STREQ(buffer, "");
}

TEST_F(SessionTest, PeerQueriesRefuseBeforeSendingAnything) {
  auto agent = startAgent(coreAgentArgs());
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  SessionPtr unconnected(newTarnSession(kLoopback, htons(agent->port()), -1, 0, nullptr));
  char a[kMax] = "keep", b[kMax] = "keep", c[kMax], d[kMax], e[kMax];
  StatsWatch stats;
  CapturedOutput output;
  // 4 is just below the smallest size accepted, as 5 works in the tests above.
  EXPECT_EQ(tarnGetPeerPluginList(s.get(), a, 4), -1);
  EXPECT_EQ(tarnGetPeerPluginList(s.get(), nullptr, kMax), -1);
  EXPECT_EQ(tarnGetPeerPluginList(nullptr, a, kMax), -1);
  EXPECT_EQ(tarnGetPeerVersion(s.get(), a, b, 4), -1);
  EXPECT_EQ(tarnGetPeerVersion(s.get(), nullptr, b, kMax), -1);
  EXPECT_EQ(tarnGetPeerInfo(s.get(), a, b, c, d, nullptr, kMax), -1);
  EXPECT_EQ(tarnGetPeerInfo(s.get(), a, b, c, d, e, 4), -1);
  // Must stand before the plug-in query on the unconnected session, because that one empties a and
  // the check for "keep" would then fail.
  EXPECT_EQ(tarnGetPeerVersion(unconnected.get(), a, b, kMax), -1);
  EXPECT_STREQ(a, "keep") << "the version query leaves its buffers alone when it refuses";
  EXPECT_EQ(tarnGetPeerPluginList(unconnected.get(), a, kMax), -1);
  EXPECT_STREQ(a, "") << "the plug-in list is emptied before the connection is tested";
  EXPECT_EQ(tarnGetPeerInfo(unconnected.get(), a, b, c, d, e, kMax), -1);
  // Covers all the refused calls together: not one of them sent a message or counted an error.
  EXPECT_EQ(stats.changes(), Counts{});
  EXPECT_EQ(output.err(), "");
}

// --- error responses -----------------------------------------------------

// The one message that a recording agent received: its header and its body
// decoded.
struct Received {
  std::string header;
  Reply body;
  // Stays 0 if the recording holds no more than a header, so the test that asserts 1 fails there
  // and does not go on to an empty record.
  int decoded = 0;
};

Received receivedBy(TestAgent &agent, const std::string &recordFile) {
  // The agent ends only after the client is done, so callers release their session first;
  // otherwise the wait could last until the idle time-out.
  EXPECT_EQ(agent.wait(), 0) << agent.errors();
  const std::string bytes = readFile(recordFile);
  Received r;
  // The 32 header bytes are not XML, so the decoder gets what comes after them, and a recording
  // without a body is not decoded at all.
  if (bytes.size() <= 32) return r;
  r.header = bytes.substr(0, 32);
  r.decoded = parseTarnMessage(reinterpret_cast<const u_char *>(bytes.data() + 32),
                               static_cast<int>(bytes.size() - 32), &r.body.pdu);
  return r;
}

// The status and index are written into the caller's own record, which is then sent as it is. The
// message type therefore stays GetRequest, and the three variables travel back with it.
TEST_F(SessionTest, ErrorResponseSendsTheCallersRecordWithTheNewStatus) {
  auto agent = startAgent({"--record", recordFile(), "--close", "--requests", "1"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  Request request;
  StatsWatch stats;
  EXPECT_EQ(tarnSendErrorResponse(s.get(), &request.pdu, noSuchName, 2), 1);
  s.reset();
  EXPECT_EQ(request.pdu.errorStatus, noSuchName);
  EXPECT_EQ(request.pdu.errorIndex, 2u);
  Counts changes = stats.changes();
  EXPECT_EQ(changes["outTotalReqVars"], 3u);
  EXPECT_EQ(changes["outMessages"], 1u);
  EXPECT_EQ(changes.count("outGets"), 0u) << "no per-type counter";

  Received got = receivedBy(*agent, recordFile());
  ASSERT_EQ(got.decoded, 1);
  EXPECT_EQ(got.body.pdu.msgType, GetRequest);
  EXPECT_EQ(got.body.pdu.messageID, 1136073600);
  EXPECT_EQ(got.body.pdu.errorStatus, noSuchName);
  EXPECT_EQ(got.body.pdu.errorIndex, 2u);
  ASSERT_EQ(got.body.pdu.numberVariables, 3u);
  EXPECT_STREQ(got.body.pdu.varListTail->varName.objName, "subGraph");
}

// Works without a request record: the message is built from the id, status and index alone, so it
// is of type Response and has no variables. This suits a request that could not be decoded.
TEST_F(SessionTest, FatalErrorResponseIsAnEmptyResponse) {
  auto agent = startAgent({"--record", recordFile(), "--close", "--requests", "1"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  StatsWatch stats;
  EXPECT_EQ(tarnSendErrorResponseFatal(s.get(), 42, parseError, 7), 1);
  s.reset();
  Counts changes = stats.changes();
  EXPECT_EQ(changes.count("outTotalReqVars"), 0u);
  EXPECT_EQ(changes["outMessages"], 1u);

  Received got = receivedBy(*agent, recordFile());
  ASSERT_EQ(got.decoded, 1);
  EXPECT_EQ(got.body.pdu.msgType, Response);
  EXPECT_EQ(got.body.pdu.messageID, 42);
  EXPECT_EQ(got.body.pdu.errorStatus, parseError);
  EXPECT_EQ(got.body.pdu.errorIndex, 7u);
  EXPECT_EQ(got.body.pdu.numberVariables, 0u);
}

TEST_F(SessionTest, ErrorResponseGrowsTheSendBufferToExactlyTheEstimate) {
  auto agent = startAgent({"--record", recordFile(), "--close", "--requests", "1"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  Request request(200000);
  EXPECT_EQ(tarnSendErrorResponse(s.get(), &request.pdu, tooBig, 3), 1);
  // Exactly 200908 here, without the two extra bytes that a transaction adds. The two paths size
  // the buffer separately, so a change to one does not alter the other.
  EXPECT_EQ(s->sendBufSize, request.estimate());
  s.reset();
  Received got = receivedBy(*agent, recordFile());
  ASSERT_EQ(got.decoded, 1);
  EXPECT_EQ(got.body.pdu.varListTail->valueStrLen, 200000);
}

// An error response must carry an error, so noError is refused even on a connected session. The
// checks come before the record is changed, which is why errorStatus still reads noError after the
// refused calls.
TEST_F(SessionTest, ErrorResponsesRefuseNoErrorAndUnconnectedSessions) {
  auto agent = startAgent({"--record", recordFile(), "--close", "--requests", "1"});
  SessionPtr s = connectTo(*agent);
  ASSERT_NE(s, nullptr);
  SessionPtr unconnected(newTarnSession(kLoopback, htons(agent->port()), -1, 0, nullptr));
  Request request;
  StatsWatch stats;
  CapturedOutput output;
  EXPECT_EQ(tarnSendErrorResponse(s.get(), &request.pdu, noError, 1), -1);
  EXPECT_EQ(tarnSendErrorResponseFatal(s.get(), 42, noError, 1), -1);
  EXPECT_EQ(tarnSendErrorResponse(s.get(), nullptr, genError, 1), -1);
  EXPECT_EQ(tarnSendErrorResponse(nullptr, &request.pdu, genError, 1), -1);
  EXPECT_EQ(tarnSendErrorResponse(unconnected.get(), &request.pdu, genError, 1), -1);
  EXPECT_EQ(tarnSendErrorResponseFatal(unconnected.get(), 42, genError, 1), -1);
  EXPECT_EQ(request.pdu.errorStatus, noError) << "a refused call changes nothing";
  EXPECT_EQ(stats.changes(), Counts{});
  EXPECT_EQ(output.err(), "");
}

}  // namespace
}  // namespace tarn::test
