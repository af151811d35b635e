// The fleet run's pieces that need no network: the agents file, the graph
// file template, the shares, the backoff and the report's text and JSON.
#include "fleet_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fleet_report.h"
#include "fleet_run.h"
#include "say.h"
#include "support/param_names.h"

namespace topofetch {
namespace {

// A memory stream to read from or write into, closed at scope exit.
struct MemoryFile {
  // The input picks the direction: with text the stream reads that text, with none it collects
  // what is written. An empty input file therefore cannot be read through this type. fmemopen
  // works on the bytes of the member text, not on the argument, so they last as long as the
  // stream.
  explicit MemoryFile(const std::string &input = {}) : text(input) {
    file = input.empty() ? open_memstream(&buffer, &size) : fmemopen(text.data(), text.size(), "r");
  }
  ~MemoryFile() {
    // The stream goes first, because closing an open_memstream stream may still update buffer. For
    // a reading stream buffer stays null, and free does nothing with it.
    if (file != nullptr) std::fclose(file);
    std::free(buffer);
  }
  std::string written() {
    // buffer and size are current only after a flush or a close; without the flush the last output
    // could be absent.
    std::fflush(file);
    return buffer == nullptr ? std::string() : std::string(buffer, size);
  }
  std::string text;
  FILE *file = nullptr;
  char *buffer = nullptr;  // open_memstream's, released with free
  size_t size = 0;
};

struct AgentsRead {
  bool good;
  std::vector<FleetAgent> agents;
  std::string err;
};

// Runs readAgents over text as if it were a file called agents.txt, the name its messages carry.
// Returns the verdict, the agents and everything written to the error stream, so a test can
// compare all three.
AgentsRead readFrom(const std::string &text) {
  MemoryFile in(text);
  MemoryFile err;
  AgentsRead r;
  r.good = readAgents(in.file, "agents.txt", &r.agents, err.file);
  r.err = err.written();
  return r;
}

TEST(AgentsFileTest, ReadsAgentsSkippingBlankLinesAndComments) {
  const AgentsRead r = readFrom(
      "# the core routers\n"
      "\n"
      "  10.0.0.1  \n"
      "db1.example.net:5271\n"
      "\t# indented comment\n"
      "[2001:db8::7]:6000\r\n"
      "[::1]\n"
      "last-line-without-end");
  ASSERT_TRUE(r.good) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.agents.size(), 5u);
  EXPECT_EQ(r.agents[0].text, "10.0.0.1");
  // Blanks around the address are gone from text, which later serves as the agent's name in
  // reports and as the input of the share hash.
  EXPECT_EQ(r.agents[0].line, 3);
  // No port on the line means 5270.
  EXPECT_EQ(r.agents[0].address.port, 5270);
  EXPECT_EQ(r.agents[1].address.host, "db1.example.net");
  EXPECT_EQ(r.agents[1].address.port, 5271);
  EXPECT_EQ(r.agents[2].address.host, "2001:db8::7");
  EXPECT_TRUE(r.agents[2].address.bracketed);
  // The carriage return before the line end is dropped; kept, it would have made the port invalid.
  EXPECT_EQ(r.agents[2].address.port, 6000);
  EXPECT_EQ(r.agents[2].line, 6);
  EXPECT_EQ(r.agents[3].address.host, "::1");
  EXPECT_EQ(r.agents[3].address.port, 5270);
  EXPECT_EQ(r.agents[4].line, 8);
}

// One refused line. message is what follows the "topofetch: agents.txt:4: " prefix, and it quotes
// the whole offending line at its end.
struct BadLine {
  const char *why;
  std::string line;
  std::string message;
};

class AgentsFileBadLineTest : public ::testing::TestWithParam<BadLine> {};

// Each bad line is named with its physical line number, after good lines
// and a comment, and the file as a whole is refused.
TEST_P(AgentsFileBadLineTest, IsRefusedWithItsLineNumber) {
  // An agent, a comment and a blank line come first, so the bad line is number 4. The exact
  // comparison below also shows that the good lines around it cause no message.
  const AgentsRead r = readFrom("10.0.0.1\n# comment\n\n" + GetParam().line + "\n10.0.0.2\n");
  EXPECT_FALSE(r.good);
  EXPECT_EQ(r.err, "topofetch: agents.txt:4: " + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AgentsFileBadLineTest,
    ::testing::Values(
        BadLine{"port too large", "10.0.0.3:70000", "invalid port '70000': '10.0.0.3:70000'"},
        BadLine{"port zero", "10.0.0.3:0", "invalid port '0': '10.0.0.3:0'"},
        BadLine{"empty port", "10.0.0.3:", "invalid port '': '10.0.0.3:'"},
        BadLine{"port with sign", "10.0.0.3:+80", "invalid port '+80': '10.0.0.3:+80'"},
        BadLine{"no host", ":5270", "no host: ':5270'"},
        BadLine{"two agents on one line", "10.0.0.3 10.0.0.4",
                "not one host[:port]: '10.0.0.3 10.0.0.4'"},
        BadLine{"slash in the host", "../etc:80", "not one host[:port]: '../etc:80'"},
        BadLine{"bracket not closed", "[::1:80", "no ']' after the IPv6 address: '[::1:80'"},
        BadLine{"not IPv6 in brackets", "[10.0.0.1]:80",
                "not an IPv6 address in brackets: '[10.0.0.1]:80'"},
        BadLine{"text after the brackets", "[::1]x", "text after the IPv6 address: '[::1]x'"},
        BadLine{"control byte shown escaped", "a\x01z", "not one host[:port]: 'a\\x01z'"}),
    tarn::test::NameFromWhy());

TEST(AgentsFileTest, EveryBadLineIsReported) {
  const AgentsRead r = readFrom("a:0\nb\nc:x\n");
  EXPECT_FALSE(r.good);
  EXPECT_EQ(r.err,
            "topofetch: agents.txt:1: invalid port '0': 'a:0'\n"
            "topofetch: agents.txt:3: invalid port 'x': 'c:x'\n");
}

TEST(GraphTemplateTest, ExpandsHostAndPortEverywhere) {
  AgentAddress agent{"2001:db8::7", true, 6000};
  // The host goes in without its brackets, even for an agent that was written with them.
  EXPECT_EQ(expandTemplate("graphs/{host}_{port}.dot", agent), "graphs/2001:db8::7_6000.dot");
  EXPECT_EQ(expandTemplate("{host}/{host}.{port}", {"a", false, 5270}), "a/a.5270");
  // Text that is not exactly {host} or {port} stays as it is, here a misspelt name and a brace
  // that is never closed.
  EXPECT_EQ(expandTemplate("{hos}{port", {"a", false, 1}), "{hos}{port");
}

TEST(GraphTemplateTest, TwoAgentsWithOneFileAreRefused) {
  struct Case {
    const char *why;
    std::string agentsFile;
    std::string graphTemplate;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"host and port tell them apart", "a\na:1\nb\n", "{host}_{port}.dot", ""},
      {"host alone cannot", "a\na:1\nb\n", "{host}.dot",
       "topofetch: agents on lines 1 and 2 would share the graph file a.dot\n"},
      {"no placeholder at all", "a\nb\n", "graph.dot",
       "topofetch: agents on lines 1 and 2 would share the graph file graph.dot\n"},
      {"the same agent twice", "a\n#\na\n", "{host}_{port}",
       "topofetch: agents on lines 1 and 3 would share the graph file a_5270\n"},
  };
  for (const Case &c : cases) {
    AgentsRead r = readFrom(c.agentsFile);
    ASSERT_TRUE(r.good) << c.why;
    MemoryFile err;
    // The result is true exactly when no message is expected. nameGraphFiles gets the agents by
    // pointer, and each case reads its own list, so nothing carries over.
    EXPECT_EQ(nameGraphFiles(c.graphTemplate, &r.agents, err.file), c.err.empty()) << c.why;
    EXPECT_EQ(err.written(), c.err) << c.why;
  }
}

TEST(ShardTest, ParsesOnlyAnIndexWithinItsCount) {
  struct Case {
    const char *text;
    bool good;
  };
  // Both numbers start at 1, the index may equal the count, and the count may be at most 65536.
  // The long count does not fit in 32 bits: it must be refused, not wrapped round to a small
  // number that would pass.
  for (const Case c : {Case{"1/1", true}, Case{"3/4", true}, Case{"65536/65536", true},
                       Case{"0/4", false}, Case{"5/4", false}, Case{"1/0", false},
                       Case{"1/65537", false}, Case{"1", false}, Case{"/4", false},
                       Case{"1/4x", false}, Case{"-1/4", false}, Case{"1/99999999999", false}}) {
    EXPECT_EQ(parseShard(c.text).has_value(), c.good) << c.text;
  }
  EXPECT_EQ(parseShard("3/4")->index, 3u);
  EXPECT_EQ(parseShard("3/4")->count, 4u);
}

// The shares of 1..N together hold every agent exactly once, whatever N.
TEST(ShardTest, SharesCoverEveryAgentExactlyOnce) {
  std::vector<std::string> agents;
  for (int i = 0; i < 500; ++i)
    agents.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":5270");
  for (uint32_t count : {1u, 2u, 3u, 7u, 16u}) {
    // One counter per agent, kept across all the shares of this count: 0 at the end would mean an
    // agent nobody fetches, 2 one that is fetched twice.
    std::vector<int> seen(agents.size(), 0);
    for (uint32_t index = 1; index <= count; ++index) {
      int inThisShare = 0;
      for (size_t i = 0; i < agents.size(); ++i) {
        if (inShard(agents[i], {index, count})) {
          ++seen[i];
          ++inThisShare;
        }
      }
      // A hash that put everything in one share would still cover the
      // fleet; each share must get some of 500 agents.
      EXPECT_GT(inThisShare, 0) << index << "/" << count;
    }
    for (size_t i = 0; i < agents.size(); ++i) EXPECT_EQ(seen[i], 1) << agents[i];
  }
}

// The hash decides which share an agent belongs to. Machines that run different shares of one
// fleet must agree on it, so another hash would leave agents out or fetch them twice while the two
// are mixed.
TEST(ShardTest, HashIsFnv1aOfTheText) {
  // The FNV-1a test vectors, so that other tools can compute the same shares.
  EXPECT_EQ(agentHash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(agentHash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(agentHash("foobar"), 0x85944171f73967e8ull);
}

TEST(ShardTest, KeepShardKeepsFileOrder) {
  AgentsRead r = readFrom("a\nb\nc\nd\ne\nf\ng\nh\n");
  ASSERT_TRUE(r.good);
  std::vector<FleetAgent> kept = r.agents;
  // Filters the list in place, so the test works on a copy and still has the full list to compare
  // with.
  keepShard({2, 3}, &kept);
  std::vector<std::string> want;
  for (const FleetAgent &a : r.agents) {
    // Indexes start at 1 and remainders at 0, so share 2 of 3 holds the agents whose hash leaves
    // remainder 1. Walking r.agents gives the expected names in file order.
    if (agentHash(a.text) % 3 == 1) want.push_back(a.text);
  }
  std::vector<std::string> got;
  for (const FleetAgent &a : kept) got.push_back(a.text);
  EXPECT_EQ(got, want);
}

TEST(BackoffTest, DoublesFromAboutOneSecondWithinTheJitter) {
  using std::chrono::milliseconds;
  // The second argument is the random part. It scales the delay by 0.5 plus itself: 0.0 halves the
  // 1000 ms of the first attempt to 500, and 0.5 leaves it unchanged.
  EXPECT_EQ(retryBackoff(1, 0.0), milliseconds(500));
  EXPECT_EQ(retryBackoff(1, 0.5), milliseconds(1000));
  EXPECT_EQ(retryBackoff(2, 0.5), milliseconds(2000));
  EXPECT_EQ(retryBackoff(3, 0.5), milliseconds(4000));
  // The third attempt has a base of 4000 ms, and 4000 * 1.499 = 5996, just under the bound of
  // 6000.
  EXPECT_LT(retryBackoff(3, 0.999), milliseconds(6000));
  // The doubling stops somewhere rather than overflowing.
  EXPECT_EQ(retryBackoff(1000, 0.5), retryBackoff(11, 0.5));
}

// A successful result that the report tests start from and then alter.
AgentResult sampleResult() {
  AgentResult r;
  r.agent = "10.0.0.1:5271";
  r.host = "10.0.0.1";
  r.port = 5271;
  r.graphFile = "graphs/10.0.0.1.dot";
  r.status = FetchStatus::written;
  r.exitStatus = 0;
  // The count is text from the agent. The leading zero tells the two outputs apart: the result
  // line repeats 012, while JSON forbids such a number and needs 12.
  r.nodes = "012";
  r.edges = "30";
  r.bytes = 345;
  r.ms = 57;
  r.attempts = 1;
  return r;
}

TEST(FleetReportTest, ResultLinesAndJsonOfAWrittenAndAFailedAgent) {
  AgentResult r = sampleResult();
  EXPECT_EQ(resultLine(r),
            "10.0.0.1:5271: written graphs/10.0.0.1.dot (nodes 012, edges 30, 345 bytes, 57 ms)");
  EXPECT_EQ(resultJson(r),
            "{\"type\":\"agent\",\"agent\":\"10.0.0.1:5271\",\"host\":\"10.0.0.1\",\"port\":5271,"
            "\"file\":\"graphs/10.0.0.1.dot\",\"status\":\"written\",\"exit\":0,\"nodes\":12,"
            "\"edges\":30,\"bytes\":345,\"ms\":57,\"attempts\":1,\"reason\":null}");
  r.status = FetchStatus::connectFailed;
  r.exitStatus = 255;
  // The two ways a count can be unusable: absent, and present but not a number. Both must become
  // null in the JSON, since a bare word there would break the object.
  r.nodes.reset();
  r.edges = "many";
  r.bytes = 0;
  r.attempts = 3;
  r.reason = "cannot connect to 10.0.0.1 port 5271: Connection refused";
  EXPECT_EQ(resultLine(r),
            "10.0.0.1:5271: failed: cannot connect to 10.0.0.1 port 5271: Connection refused "
            "(connect_failed, exit 255, 3 attempts, 57 ms)");
  EXPECT_EQ(resultJson(r),
            "{\"type\":\"agent\",\"agent\":\"10.0.0.1:5271\",\"host\":\"10.0.0.1\",\"port\":5271,"
            "\"file\":\"graphs/10.0.0.1.dot\",\"status\":\"connect_failed\",\"exit\":255,"
            "\"nodes\":null,\"edges\":null,\"bytes\":0,\"ms\":57,\"attempts\":3,"
            "\"reason\":\"cannot connect to 10.0.0.1 port 5271: Connection refused\"}");
}

TEST(FleetReportTest, JsonStringsEscapeWhatIsNotPrintable) {
  EXPECT_EQ(jsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(jsonString(std::string("\n\x01\x7f\xc3", 4)), "\"\\u000a\\u0001\\u007f\\u00c3\"");
}

// A status that never occurred is still listed with 0, so a reader of the JSON finds the same keys
// after every run.
TEST(FleetReportTest, SummaryCountsEveryStatus) {
  FleetSummary summary;
  AgentResult r = sampleResult();
  summary.add(r);
  summary.add(r);
  r.status = FetchStatus::noAnswer;
  summary.add(r);
  EXPECT_EQ(summary.agents(), 3);
  EXPECT_EQ(summary.written(), 2);
  EXPECT_EQ(summary.failed(), 1);
  // The time is the argument, not the sum of the agents' own times, which overlap when they run in
  // parallel.
  EXPECT_EQ(summary.json(1234),
            "{\"type\":\"summary\",\"agents\":3,\"written\":2,\"failed\":1,\"ms\":1234,"
            "\"statuses\":{\"written\":2,\"unknown_host\":0,\"connect_failed\":0,"
            "\"handshake_failed\":0,\"certificate_refused\":0,\"no_context\":0,"
            "\"agent_error\":0,\"bad_reply\":0,\"no_answer\":1,\"transaction_failed\":0,"
            "\"write_failed\":0,\"max_time\":0}}");
}

// The scheduler with a scripted attempt: every agent reported once, its
// lines together and named, retries only for what may retry.
TEST(FleetRunTest, EachAgentReportedOnceWithItsOwnLinesAndRetriesCounted) {
  std::vector<FleetAgent> agents;
  for (int i = 0; i < 40; ++i) {
    FleetAgent a;
    a.text = "agent" + std::to_string(i);
    a.address.host = a.text;
    a.graphFile = a.text + ".dot";
    agents.push_back(a);
  }
  // Atomic because up to eight attempts may run at once.
  std::atomic<int> calls{0};
  // Stands in for the network: the outcome depends on the agent's name alone, and the deadline is
  // ignored. The lines given to say carry no prefix here; the scheduler has to put the agent's
  // name before each.
  const AttemptFn attempt = [&](const FleetAgent &agent, std::optional<Clock::time_point>) {
    ++calls;
    say("first line of %s\n", agent.text.c_str());
    say("second line of %s\n", agent.text.c_str());
    AttemptOutcome o;
    // agent7 fails in a way that may be retried, agent8 in a way that may not. agent8 also leaves
    // exitStatus at its default, which the report shows as exit 1.
    if (agent.text == "agent7") {
      o.status = FetchStatus::connectFailed;
      o.exitStatus = 255;
      o.retryable = true;
      o.reason = "refused";
    } else if (agent.text == "agent8") {
      o.status = FetchStatus::agentError;
      o.reason = "agent answered genErr (index 0)";
    } else {
      o.status = FetchStatus::written;
      o.exitStatus = 0;
    }
    return o;
  };
  MemoryFile err;
  MemoryFile out;
  FleetOptions options;
  options.parallel = 8;
  options.retries = 1;
  options.json = true;
  options.allLines = true;
  // The result is 1 because two agents failed, although 38 graphs were written.
  EXPECT_EQ(runFleet(agents, options, attempt, err.file, out.file), 1);
  // 40 attempts, one more for the retried agent.
  EXPECT_EQ(calls.load(), 41);
  const std::string e = err.written();
  for (const FleetAgent &a : agents) {
    // Both lines are searched for as one string, so another agent's line between them would fail
    // the test.
    const std::string block =
        a.text + ": first line of " + a.text + "\n" + a.text + ": second line of " + a.text + "\n";
    EXPECT_NE(e.find(block), std::string::npos) << a.text;
  }
  EXPECT_NE(e.find("agent7: topofetch: attempt 1 failed: refused; retrying in "),
            std::string::npos);
  EXPECT_NE(e.find("agent7: failed: refused (connect_failed, exit 255, 2 attempts, "),
            std::string::npos);
  EXPECT_NE(e.find("agent8: failed: agent answered genErr (index 0) (agent_error, exit 1, 1 "
                   "attempt, "),
            std::string::npos);
  EXPECT_TRUE(e.ends_with("topofetch: 40 agents, 38 written, 2 failed\n")) << e;
  const std::string o = out.written();
  int objects = 0;
  // Each search starts one character past the last hit, so every agent object is counted once. The
  // retried agent must still give a single object.
  for (size_t at = o.find("{\"type\":\"agent\""); at != std::string::npos;
       at = o.find("{\"type\":\"agent\"", at + 1)) {
    ++objects;
  }
  EXPECT_EQ(objects, 40);
  EXPECT_NE(o.find("\"agent\":\"agent7\""), std::string::npos);
  EXPECT_NE(o.find("{\"type\":\"summary\",\"agents\":40,\"written\":38,\"failed\":2,"),
            std::string::npos);

  // Without allLines only the agents that failed show their lines.
  MemoryFile quietErr;
  options.json = false;
  options.allLines = false;
  options.retries = 0;
  EXPECT_EQ(runFleet(agents, options, attempt, quietErr.file, out.file), 1);
  const std::string q = quietErr.written();
  // agent1 was written, so its lines are held back. The colon keeps agent10 to agent19 from
  // matching.
  EXPECT_EQ(q.find("agent1: first line"), std::string::npos) << q;
  // For a failed agent the held lines come directly before its result line.
  EXPECT_NE(q.find("agent8: first line of agent8\nagent8: second line of agent8\nagent8: failed: "),
            std::string::npos)
      << q;
}

}  // namespace
}  // namespace topofetch
