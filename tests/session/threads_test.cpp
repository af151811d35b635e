// The library used from several threads at once: each thread's diagnostics
// go to its own sink, counters count every message, and a thread's deadline
// and deferred certificate verdict hold for its own sessions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn_diag.h>
#include <tarn/tarn_session.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "peer_verdict.h"
#include "session_control.h"
#include "support/agent_harness.h"
#include "support/capture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/tls_environment.h"

namespace tarn::test {
namespace {

void appendTo(void *context, const char *text) {
  static_cast<std::string *>(context)->append(text);
}

[[maybe_unused]] ::testing::Environment *const tlsEnvironment =
    ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

class ThreadsTest : public ::testing::Test {
 protected:
  // One test agent serving an agent per "ADDRESS BEHAVIOUR" line.
  std::unique_ptr<TestAgent> startFleet(const std::string &fleet,
                                        const std::string &trust = TlsEnvironment::caFile()) {
    writeFile(dir_.file("fleet.txt"), fleet);
    std::vector<std::string> args{"--ca",           trust,
                                  "--issuer",       TlsEnvironment::caFile(),
                                  "--fleet",        dir_.file("fleet.txt"),
                                  "--idle-timeout", "60"};
    auto agent = std::make_unique<TestAgent>(args, dir_.path().string());
    EXPECT_TRUE(agent->started()) << agent->error();
    return agent;
  }

  static SessionPtr connectTo(const char *address, const TestAgent &agent) {
    return SessionPtr(newTarnSessionConnect(inet_addr(address), htons(agent.port()), "ops"));
  }

  static int sendText(tarnSession_t *s, const std::string &body) {
    return tarnSendMessage(s, reinterpret_cast<const u_char *>(body.data()),
                           static_cast<int>(body.size()));
  }

  ScopedTempDir dir_;
};

TEST_F(ThreadsTest, EachThreadsDiagnosticsGoToItsOwnSink) {
  CapturedOutput output;
  ScopedVerbose verbose;
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      tarnSetThreadDiagSink(&appendTo, &seen[i]);
      get_fqdn(nullptr, 0);
      SessionPtr unconnected(newTarnSession(0, 0, -1, 0, "ops"));
      tarnSendMessage(unconnected.get(), reinterpret_cast<const u_char *>("<ping/>"), 7);
      tarnSetThreadDiagSink(nullptr, nullptr);
    });
  }
  for (std::thread &t : threads) t.join();
  // A thread without a sink still prints on standard error.
  get_fqdn(nullptr, 0);
  for (const std::string &text : seen) {
    EXPECT_EQ(text, "get_fqdn: invalid args\ntarnSendMessage: not connected\n");
  }
  EXPECT_EQ(output.err(), "get_fqdn: invalid args\n");
}

// Eight threads, each with a session of its own to its own agent, exchange
// messages at once; every message is counted. (Run under ThreadSanitizer by
// scripts/tsan.sh, which reports any counter that is not updated atomically.)
TEST_F(ThreadsTest, CountersCountEveryMessageOfEveryThread) {
  constexpr int kThreads = 8;
  constexpr int kExchanges = 50;
  std::string fleet;
  for (int i = 1; i <= kThreads; ++i) fleet += "127.3.0." + std::to_string(i) + " graph\n";
  auto agent = startFleet(fleet);
  ASSERT_TRUE(agent->started());
  const tarnStats_t before = tarnStats;
  std::vector<int> replies(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string address = "127.3.0." + std::to_string(i + 1);
      SessionPtr s = connectTo(address.c_str(), *agent);
      if (!s) return;
      for (int n = 0; n < kExchanges; ++n) {
        if (sendText(s.get(), "<ping/>") != 1 || tarnRecvMessage(s.get()) <= 0) return;
        ++replies[i];
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(replies[i], kExchanges) << i;
  EXPECT_EQ(tarnStats.outMessages - before.outMessages, u_int64_t{kThreads * kExchanges});
  EXPECT_EQ(tarnStats.inMessages - before.inMessages, u_int64_t{kThreads * kExchanges});
}

// A deadline ends a wait that the per-step time-out would let go on.
TEST_F(ThreadsTest, DeadlineEndsTheWaitForASilentAgent) {
  auto agent = startFleet("127.3.1.1 silent\n");
  SessionPtr s = connectTo("127.3.1.1", *agent);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sendText(s.get(), "<ping/>"), 1);
  detail::setThreadDeadline(detail::DeadlineClock::now() + std::chrono::milliseconds(300));
  EXPECT_EQ(tarnRecvMessage(s.get()), -1);
  EXPECT_TRUE(detail::deadlinePassed());
  EXPECT_TRUE(detail::lastIoTimedOut());
  detail::setThreadDeadline(std::nullopt);
  EXPECT_FALSE(detail::deadlinePassed());
}

TEST_F(ThreadsTest, PassedDeadlineFailsTheConnect) {
  auto agent = startFleet("127.3.2.1 graph\n");
  detail::setThreadDeadline(detail::DeadlineClock::now());
  EXPECT_EQ(connectTo("127.3.2.1", *agent), nullptr);
  EXPECT_TRUE(detail::deadlinePassed());
  detail::setThreadDeadline(std::nullopt);
  EXPECT_NE(connectTo("127.3.2.1", *agent), nullptr);
}

// With the verdict deferred the connect does not wait for it: an agent that
// refuses our certificate is connected to, and its alert comes in place of
// the reply; one that accepts us answers as ever.
TEST_F(ThreadsTest, DeferredVerdictShowsTheRefusalInPlaceOfTheReply) {
  auto refusing =
      startFleet("127.3.3.1 no-tickets\n127.3.3.2 graph\n", TlsEnvironment::otherCaFile());
  detail::setDeferPeerVerdict(true);
  for (const char *address : {"127.3.3.1", "127.3.3.2"}) {
    SessionPtr s = connectTo(address, *refusing);
    ASSERT_NE(s, nullptr) << address;
    sendText(s.get(), "<ping/>");
    EXPECT_EQ(tarnRecvMessage(s.get()), -1) << address;
    const auto alert = detail::alertInPlaceOfReply(s.get());
    ASSERT_TRUE(alert.has_value()) << address;
    EXPECT_NE(alert->find("alert"), std::string::npos) << *alert;
  }
  ScopedTempDir other;
  auto accepting = std::make_unique<TestAgent>(
      std::vector<std::string>{"--ca", TlsEnvironment::caFile(), "--no-tickets", "--close"},
      other.path().string());
  ASSERT_TRUE(accepting->started());
  SessionPtr s(newTarnSessionConnect(inet_addr("127.0.0.1"), htons(accepting->port()), "ops"));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sendText(s.get(), "<ping/>"), 1);
  // A close in place of the reply is no refusal.
  EXPECT_EQ(tarnRecvMessage(s.get()), -1);
  EXPECT_FALSE(detail::alertInPlaceOfReply(s.get()).has_value());
  detail::setDeferPeerVerdict(false);
}

}  // namespace
}  // namespace tarn::test
