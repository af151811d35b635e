// The session controls of the extension header, through its C interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tarn/tarn_session.h>
#include <tarn/tarn_session_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/param_names.h"

namespace tarn::test {
namespace {

// A loopback port bound and not listening: a connect to it is refused, and
// the port stays ours for the object's life.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so the system picks a free one, and getsockname then reads back
    // which it was. As listen is not called, connects are refused.
    bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = addr.sin_port;
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;

  u_short port() const { return port_; }  // network byte order

 private:
  int fd_;
  u_short port_ = 0;
};

// set is the value passed in and inForce the one read back; they differ for negative input, where
// -5 reads back as 0.
struct TimeoutCase {
  const char *why;
  int set;
  int inForce;
};

class IoTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {
 protected:
  // The time-out outlives the single call, so it is put back to 0, which means none, before
  // another test runs.
  void TearDown() override { tarnSetSessionIoTimeout(0); }
};

TEST_P(IoTimeoutTest, HoldsWhatWasSet) {
  tarnSetSessionIoTimeout(GetParam().set);
  EXPECT_EQ(tarnSessionIoTimeout(), GetParam().inForce);
}

INSTANTIATE_TEST_SUITE_P(Values, IoTimeoutTest,
                         ::testing::Values(TimeoutCase{"none", 0, 0}, TimeoutCase{"seconds", 7, 7},
                                           TimeoutCase{"a negative value counts as none", -5, 0}),
                         NameFromWhy());

// RefusingPort binds on IPv4 only, so the IPv6 row uses a negative time-out, with which no connect
// is attempted and the port does not matter.
struct ConnectCase {
  const char *why;
  bool ipv6;
  int timeout;  // the time-out constructor's, or 0 for the plain one
  tarnConnectStage_t stage;
  int sysErrno;
};

class LastConnectFailureTest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(LastConnectFailureTest, TellsWhereAndWhy) {
  const ConnectCase &c = GetParam();
  const RefusingPort refusing;
  const u_int loopback = htonl(INADDR_LOOPBACK);
  tarnSession_t *s = nullptr;
  if (c.ipv6) {
    // Any non-zero value, -1 included, selects the time-out constructor; that is how the negative
    // rows reach its argument check and get EINVAL.
    s = c.timeout != 0
            ? newTarnSessionConnect6Timeout(in6addr_loopback, refusing.port(), c.timeout, "ops")
            : newTarnSessionConnect6(in6addr_loopback, refusing.port(), "ops");
  } else {
    s = c.timeout != 0 ? newTarnSessionConnectTimeout(loopback, refusing.port(), c.timeout, "ops")
                       : newTarnSessionConnect(loopback, refusing.port(), "ops");
  }
  ASSERT_EQ(s, nullptr);
  tarnConnectFailure_t why;
  // Filled with junk first, so that each field checked below must have been written by the call.
  // In particular tlsReason has to come back as an empty string, since a TCP failure has no TLS
  // reason.
  std::memset(&why, 'x', sizeof why);
  ASSERT_EQ(tarnLastConnectFailure(&why), 1);
  EXPECT_EQ(why.stage, c.stage);
  EXPECT_EQ(why.sysErrno, c.sysErrno) << std::strerror(why.sysErrno);
  EXPECT_STREQ(why.tlsReason, "");
}

INSTANTIATE_TEST_SUITE_P(Constructors, LastConnectFailureTest,
                         ::testing::Values(ConnectCase{"refused", false, 0, tarnConnectTcp,
                                                       ECONNREFUSED},
                                           ConnectCase{"refused, time-out connect", false, 5,
                                                       tarnConnectTcp, ECONNREFUSED},
                                           ConnectCase{"negative time-out makes no connect", false,
                                                       -1, tarnConnectTcp, EINVAL},
                                           ConnectCase{"negative time-out on IPv6 makes no connect",
                                                       true, -1, tarnConnectTcp, EINVAL}),
                         NameFromWhy());

// The null check answers -1, as opposed to the 1 returned when a record is filled in.
TEST(LastConnectFailureNullTest, IsRefused) { EXPECT_EQ(tarnLastConnectFailure(nullptr), -1); }

}  // namespace
}  // namespace tarn::test
