// topofetch over a fleet: one process against a fleet of test agents on
// loopback addresses (one test agent process serving them all), where some
// agents answer, some refuse, keep silent, answer with an error status,
// trickle, or reset the first connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_harness.h"
#include "support/param_names.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

constexpr int kExitFailure = 255;

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The graph that a fleet agent serves when no --graph is given.
std::string ownGraph(const std::string &address) {
  return "digraph \"" + address + "\" {\n  \"" + address + "\" -> gateway;\n}\n";
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(makeTestCa(dir_.path()), ""); }

  // Starts one test agent serving an agent per "ADDRESS BEHAVIOUR" line.
  void startFleet(const std::vector<std::string> &agents,
                  const std::string &trustFile = std::string()) {
    std::string text;
    for (const std::string &a : agents) text += a + "\n";
    writeFile(agentDir_.file("fleet.txt"), text);
    const std::string ca = dir_.file(kTestCaFileName);
    std::vector<std::string> args{
        "--ca",    trustFile.empty() ? ca : trustFile, "--issuer",       ca,
        "--fleet", agentDir_.file("fleet.txt"),        "--idle-timeout", "60"};
    fleet_ = std::make_unique<TestAgent>(args, agentDir_.path().string());
    ASSERT_TRUE(fleet_->started()) << fleet_->error();
    port_ = std::to_string(fleet_->port());
  }

  // The agents file for addresses, each with the fleet's port.
  void writeAgentsFile(const std::vector<std::string> &addresses) {
    std::string text = "# written by the test\n";
    for (const std::string &a : addresses) text += a + ":" + port_ + "\n";
    writeFile(dir_.file("agents.txt"), text);
  }

  ProcessResult topofetch(std::vector<std::string> args, const std::string &input = {}) {
    args.insert(args.begin(), TARN_TOPOFETCH_BIN);
    ProcessOptions options;
    options.workDir = dir_.path().string();
    options.timeout = std::chrono::seconds(120);
    return runProcess(args, options, input);
  }

  std::string agent(const std::string &address) const { return address + ":" + port_; }
  std::string graphPath(const std::string &address) const {
    return dir_.file("g/" + address + "_" + port_ + ".dot");
  }

  // The JSON object printed for the agent at address.
  static std::string jsonOf(const ProcessResult &r, const std::string &agentText) {
    for (const std::string &line : linesOf(r.out)) {
      if (line.find("\"agent\":\"" + agentText + "\"") != std::string::npos) return line;
    }
    return "(none for " + agentText + ")";
  }

  ScopedTempDir dir_;
  ScopedTempDir agentDir_;
  std::unique_ptr<TestAgent> fleet_;
  std::string port_;
};

struct Expected {
  std::string address;
  std::string behaviour;
  std::string status;
  int exitStatus;
  std::string reason;  // part of the result line
};

// One fleet run over agents that behave in every way; each gets its result
// line, its JSON object with its status and its single run's exit status, a
// graph file only when it answered, and the summary counts them.
TEST_F(FleetTest, EveryAgentGetsItsResultFileAndStatus) {
  const std::vector<Expected> expected = {
      {"127.2.0.1", "graph", "written", 0, ""},
      {"127.2.0.2", "no-tickets", "written", 0, ""},
      {"127.2.0.3", "refuse", "connect_failed", 255,
       "cannot connect to 127.2.0.3 port PORT: Connection refused"},
      {"127.2.0.4", "silent", "no_answer", 1, "no answer from 127.2.0.4 within 1 s"},
      {"127.2.0.5", "error:noSuchName", "agent_error", 1, "agent answered noSuchName (index 0)"},
      {"127.2.0.6", "trickle:200", "max_time", 1, "no graph from 127.2.0.6 within 3 s"},
      {"127.2.0.7", "close", "transaction_failed", 1, "transaction failed, -1"},
      {"127.2.0.8", "graph", "written", 0, ""},
  };
  std::vector<std::string> fleet, addresses;
  for (const Expected &e : expected) {
    fleet.push_back(e.address + " " + e.behaviour);
    addresses.push_back(e.address);
  }
  startFleet(fleet);
  writeAgentsFile(addresses);
  fs::create_directory(dir_.path() / "g");
  // An old graph stays where its agent gave no new one.
  writeFile(graphPath("127.2.0.5"), "old graph");

  const ProcessResult r = topofetch({"-a", "agents.txt", "--json", "-t", "1", "--max-time", "3",
                                     "-P", "4", "ops", "g/{host}_{port}.dot"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;

  const std::vector<std::string> errLines = linesOf(r.err);
  std::map<std::string, int> resultLines;
  for (const std::string &line : errLines) {
    if (line.starts_with("topofetch: 8 agents")) continue;
    const size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    const std::string name = line.substr(0, colon);
    // Every line names its agent.
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), name.substr(0, name.rfind(':'))),
              addresses.end())
        << line;
    const std::string rest = line.substr(colon + 2);
    if (rest.starts_with("written ") || rest.starts_with("failed: ")) ++resultLines[name];
  }
  EXPECT_EQ(errLines.back(), "topofetch: 8 agents, 3 written, 5 failed");

  for (const Expected &e : expected) {
    SCOPED_TRACE(e.address + " " + e.behaviour);
    EXPECT_EQ(resultLines[agent(e.address)], 1);
    const std::string json = jsonOf(r, agent(e.address));
    EXPECT_NE(json.find("\"status\":\"" + e.status + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"exit\":" + std::to_string(e.exitStatus) + ","), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"attempts\":1,"), std::string::npos) << json;
    if (e.status == "written") {
      EXPECT_EQ(readFile(graphPath(e.address)), ownGraph(e.address));
      EXPECT_NE(json.find("\"nodes\":2,\"edges\":1,\"bytes\":" +
                          std::to_string(ownGraph(e.address).size())),
                std::string::npos)
          << json;
      EXPECT_NE(r.err.find(agent(e.address) + ": written g/" + e.address + "_" + port_ +
                           ".dot (nodes 2, edges 1, "),
                std::string::npos);
    } else {
      std::string reason = e.reason;
      if (const size_t at = reason.find("PORT"); at != std::string::npos) {
        reason.replace(at, 4, port_);
      }
      EXPECT_NE(r.err.find(agent(e.address) + ": failed: " + reason + " (" + e.status),
                std::string::npos)
          << r.err;
      if (e.address != "127.2.0.5") {
        EXPECT_FALSE(fs::exists(graphPath(e.address)));
      }
    }
  }
  EXPECT_EQ(readFile(graphPath("127.2.0.5")), "old graph");
  EXPECT_NE(r.out.find("{\"type\":\"summary\",\"agents\":8,\"written\":3,\"failed\":5,"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"connect_failed\":1,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"max_time\":1}"), std::string::npos) << r.out;
  // Only whole graphs and no temporary files are left.
  std::set<std::string> files;
  for (const auto &entry : fs::directory_iterator(dir_.path() / "g")) {
    files.insert(entry.path().filename());
  }
  EXPECT_EQ(files.size(), 4u);
}

// Connect failures are retried, an agent's answer never: an agent that
// resets its first two connections is fetched at the third attempt; a port
// that refuses is given up after the retries; an error status is final.
TEST_F(FleetTest, RetriesOnlyConnectFailuresAndCountsThem) {
  startFleet({"127.2.1.1 reset:2", "127.2.1.2 refuse", "127.2.1.3 error:genError"});
  writeAgentsFile({"127.2.1.1", "127.2.1.2", "127.2.1.3"});
  const ProcessResult r =
      topofetch({"--retry", "2", "--json", "-a", "agents.txt", "ops", "{host}.dot"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  const std::string reset = jsonOf(r, agent("127.2.1.1"));
  EXPECT_NE(reset.find("\"status\":\"written\""), std::string::npos) << reset;
  EXPECT_NE(reset.find("\"attempts\":3,"), std::string::npos) << reset;
  EXPECT_EQ(readFile(dir_.file("127.2.1.1.dot")), ownGraph("127.2.1.1"));
  const std::string refused = jsonOf(r, agent("127.2.1.2"));
  EXPECT_NE(refused.find("\"status\":\"connect_failed\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("\"attempts\":3,"), std::string::npos) << refused;
  const std::string error = jsonOf(r, agent("127.2.1.3"));
  EXPECT_NE(error.find("\"status\":\"agent_error\""), std::string::npos) << error;
  EXPECT_NE(error.find("\"attempts\":1,"), std::string::npos) << error;
  // The lines of an agent that failed tell of each attempt.
  EXPECT_NE(r.err.find(agent("127.2.1.2") +
                       ": topofetch: attempt 2 failed: cannot connect to "
                       "127.2.1.2 port " +
                       port_ + ": Connection refused; retrying in "),
            std::string::npos)
      << r.err;
}

// The shares 1/3, 2/3 and 3/3 of one agents file together fetch every agent
// exactly once.
TEST_F(FleetTest, SharesFetchEveryAgentExactlyOnce) {
  std::vector<std::string> fleet, addresses;
  for (int i = 1; i <= 9; ++i) {
    addresses.push_back("127.2.2." + std::to_string(i));
    fleet.push_back(addresses.back() + " graph");
  }
  startFleet(fleet);
  writeAgentsFile(addresses);
  std::multiset<std::string> fetched;
  for (const char *shard : {"1/3", "2/3", "3/3"}) {
    const ProcessResult r =
        topofetch({"-a", "agents.txt", "--shard", shard, "--json", "ops", "{host}.dot"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    for (const std::string &a : addresses) {
      if (r.out.find("\"agent\":\"" + agent(a) + "\"") != std::string::npos) fetched.insert(a);
    }
  }
  EXPECT_EQ(fetched, std::multiset<std::string>(addresses.begin(), addresses.end()));
  for (const std::string &a : addresses) EXPECT_EQ(readFile(dir_.file(a + ".dot")), ownGraph(a));
}

// With -v the library's own lines come too, and each names its agent.
TEST_F(FleetTest, LibraryLinesNameTheirAgent) {
  startFleet({"127.2.3.1 graph", "127.2.3.2 close", "127.2.3.3 graph"});
  writeAgentsFile({"127.2.3.1", "127.2.3.2", "127.2.3.3"});
  const ProcessResult r = topofetch({"-v", "-P", "3", "-a", "-", "ops", "{host}.dot"},
                                    readFile(dir_.file("agents.txt")));
  EXPECT_EQ(r.exitStatus, 1);
  const std::vector<std::string> lines = linesOf(r.err);
  ASSERT_GT(lines.size(), 10u) << r.err;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(port_.empty() ? "x" : "127.2.3.")) << lines[i];
  }
  EXPECT_NE(r.err.find(agent("127.2.3.1") + ": newTarnSessionConnect: SSL conn established\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(agent("127.2.3.2") +
                       ": tarnSendQueryReceiveReply: tarnRecvMessage from 0x203027f failed\n"),
            std::string::npos)
      << r.err;
}

struct Refused {
  const char *why;
  std::vector<std::string> args;
  std::string input;
  std::string err;
};

class FleetRefusedTest : public FleetTest, public ::testing::WithParamInterface<Refused> {};

// Nothing is asked when the command line, the agents file or the template
// is wrong: status 255, the reason, and no connection (nothing listens).
TEST_P(FleetRefusedTest, ExitsWithoutConnecting) {
  writeFile(dir_.file("agents.txt"), "127.2.4.1:1\n# comment\n127.2.4.2:1\n");
  writeFile(dir_.file("bad.txt"), "127.2.4.1:1\n\n127.2.4.2:99999\n");
  const ProcessResult r = topofetch(GetParam().args, GetParam().input);
  EXPECT_EQ(r.exitStatus, kExitFailure);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FleetRefusedTest,
    ::testing::Values(Refused{"bad line",
                              {"-a", "bad.txt", "ops", "{host}"},
                              "",
                              "topofetch: bad.txt:3: invalid port '99999': '127.2.4.2:99999'\n"},
                      Refused{"bad line on standard input",
                              {"--agents", "-", "ops", "{host}"},
                              "x:0\n",
                              "topofetch: (standard input):1: invalid port '0': 'x:0'\n"},
                      Refused{"shared file",
                              {"-a", "agents.txt", "ops", "{port}"},
                              "",
                              "topofetch: agents on lines 1 and 3 would share the graph file 1\n"},
                      Refused{"missing file",
                              {"-a", "none.txt", "ops", "{host}"},
                              "",
                              "topofetch: cannot read none.txt: No such file or directory\n"},
                      Refused{"too few arguments",
                              {"-a", "agents.txt", "ops"},
                              "",
                              "usage: " TARN_TOPOFETCH_BIN
                              " [options] -a FILE authenUser TEMPLATE\n"},
                      Refused{"too many in flight",
                              {"-P", "1025", "-a", "agents.txt", "ops", "{host}"},
                              "",
                              "topofetch: invalid number in flight '1025' (1 to 1024)\n"},
                      Refused{"no share",
                              {"--shard", "4/3", "-a", "agents.txt", "ops", "{host}"},
                              "",
                              "topofetch: invalid share '4/3' (I/N, 1 <= I <= N)\n"},
                      Refused{"share without agents file",
                              {"--shard", "1/2", "127.0.0.1:1", "ops", "g"},
                              "",
                              "topofetch: --shard needs -a\n"}),
    NameFromWhy());

// A single run bounded by --max-time gives up on an agent that trickles.
TEST_F(FleetTest, MaxTimeBoundsASingleRun) {
  startFleet({"127.2.5.1 trickle:200"});
  const ProcessResult r = topofetch({"--max-time", "2", agent("127.2.5.1"), "ops", "graph.out"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "topofetch: connected to 127.2.5.1," + port_ +
                       "\n"
                       "tarnSendQueryReceiveReply: tarnRecvMessage from 0x105027f failed\n"
                       "topofetch: transaction failed, -1\n"
                       "topofetch: no graph from 127.2.5.1 within 2 s\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "graph.out"));
}

// Agents that do not trust our certificate say so, with or without session
// tickets, and a single run reports it as before: no connected line, 255.
TEST_F(FleetTest, RefusalOfOurCertificateIsReportedAsBefore) {
  ScopedTempDir otherCa;
  ASSERT_EQ(makeTestCa(otherCa.path(), {.identity = TestCaIdentity::other}), "");
  startFleet({"127.2.6.1 graph", "127.2.6.2 no-tickets"}, otherCa.file(kTestCaFileName));
  for (const char *address : {"127.2.6.1", "127.2.6.2"}) {
    const ProcessResult r = topofetch({agent(address), "ops", "graph.out"});
    EXPECT_EQ(r.exitStatus, kExitFailure) << address;
    EXPECT_EQ(r.err, std::string("topofetch: the agent refused our certificate\n"
                                 "Failed to connect to ") +
                         address + "\n");
  }
  writeAgentsFile({"127.2.6.1", "127.2.6.2"});
  const ProcessResult r = topofetch({"--json", "-a", "agents.txt", "ops", "{host}"});
  EXPECT_EQ(r.exitStatus, 1);
  for (const char *address : {"127.2.6.1", "127.2.6.2"}) {
    const std::string json = jsonOf(r, agent(address));
    EXPECT_NE(json.find("\"status\":\"certificate_refused\",\"exit\":255,"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"reason\":\"the agent refused our certificate\""), std::string::npos)
        << json;
  }
}

}  // namespace
}  // namespace tarn::test
