// topofetch as a real process against the test agent over TLS on loopback:
// canned replies go in; the exact request bytes, output, graph file and exit
// status come out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/xmlversion.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_harness.h"
#include "support/hex.h"
#include "support/loopback_port.h"
#include "support/param_names.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// The status of runs that end before the connected line: bad usage, a refused port or user name, a
// failed connect or TLS handshake. Once that line has been printed, a run that stores no graph
// ends with kExitNoGraph instead, so the tests below tell the two phases apart by this number.
constexpr int kExitFailure = 255;
constexpr int kExitNoGraph = 1;

// Bytes that run through every value, NUL included, in an order that is not
// a plain ramp.
std::string varedBytes(size_t size) {
  // The seed is fixed, so calls with the same size give the same bytes and a failure can be
  // repeated. A shorter result is a prefix of a longer one.
  std::string bytes(size, '\0');
  // The state must not be zero: shifts and exclusive-ors of zero stay zero, and every byte would
  // be NUL.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The top byte of the 32-bit state is used. From the seed 0x92d68ca2 the three steps give
    // 0x4342cca2, 0x4342ed03 and 0x2b1f4d63, so the first byte of every result is 0x2b.
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Where two byte strings first differ, as a readable hex excerpt.
std::string firstDifference(const std::string &want, const std::string &got) {
  // After the loop i is the length of the common prefix. When one string is a prefix of the other,
  // i stops at the end of the shorter one, whose excerpt is then empty.
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  if (i == want.size() && i == got.size()) return "equal";
  auto hex = [i](const std::string &s) {
    std::string out;
    // Two hex digits, a blank and the closing NUL fill the buffer exactly.
    char buf[4];
    for (size_t j = i; j < s.size() && j < i + 16; ++j) {
      // Without the cast a byte from 0x80 up could be a negative char, be widened to a negative
      // int and print as ffffff.. instead of two digits.
      std::snprintf(buf, sizeof buf, "%02x ", static_cast<unsigned char>(s[j]));
      out += buf;
    }
    return out;
  };
  // For "abc" wanted and "abd" got this reads: sizes 3/3, first difference at 2: want 63 got 64.
  // Each excerpt brings its own trailing blank and shows at most 16 bytes from the difference on.
  return "sizes " + std::to_string(want.size()) + "/" + std::to_string(got.size()) +
         ", first difference at " + std::to_string(i) + ": want " + hex(want) + "got " + hex(got);
}

// The iterator returns entries in no particular order, so they are sorted to be compared with a
// fixed list. Subdirectories and dot files are listed too, which makes a forgotten temporary file
// show up in the tests that compare the whole list.
std::vector<std::string> filesIn(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a new fixture object and so two new directories and a new CA. topofetch runs
// inside dir_, where it looks for the CA file and leaves its certificate files. The agent's inputs
// and records go to agentDir_, so a listing of dir_ shows what topofetch itself left behind.
class TopofetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // makeTestCa returns an empty string on success and the error text otherwise. A fatal failure
    // in SetUp keeps the test body from running without a CA.
    ASSERT_EQ(makeTestCa(dir_.path()), "");
    caFile_ = dir_.file(kTestCaFileName);
  }

  // Starts an agent that trusts the test CA and answers with replyArgs.
  std::unique_ptr<TestAgent> startAgent(std::vector<std::string> replyArgs) {
    // The caller's options come after the common ones. The agent is given the CA file by its path
    // in dir_, so a test that removes that file has to start its agent first.
    std::vector<std::string> args{"--ca", caFile_, "--idle-timeout", "60"};
    args.insert(args.end(), replyArgs.begin(), replyArgs.end());
    auto agent = std::make_unique<TestAgent>(args, agentDir_.path().string());
    // ASSERT_TRUE cannot be used in a function that returns a value. If the agent does not start,
    // the failure is recorded with its error text and the test goes on with the agent it has.
    EXPECT_TRUE(agent->started()) << agent->error();
    return agent;
  }

  // The list is taken by value, so that the program's path can be put in front without changing
  // the caller's copy.
  ProcessResult topofetch(std::vector<std::string> args) {
    args.insert(args.begin(), TARN_TOPOFETCH_BIN);
    ProcessOptions options;
    options.workDir = dir_.path().string();
    // This limit is far above the one or two seconds that the time-out tests pass with -t. When
    // timedOut is set, the run hung and was ended by the harness, not by topofetch's own time-out.
    options.timeout = std::chrono::seconds(120);
    return runProcess(args, options);
  }

  // The user is "ops", the same name that framed() puts into the header of hand-made replies. A
  // relative graphfile is resolved in dir_, the working directory set by topofetch().
  ProcessResult fetchFrom(const TestAgent &agent, const std::string &graphfile = "graph.out") {
    return topofetch({"127.0.0.1:" + std::to_string(agent.port()), "ops", graphfile});
  }

  // A comma stands between the address and the port. The line is for IPv4 loopback only: the IPv6
  // and host name tests spell out their own, because the host is shown there in another form.
  static std::string connectedLine(unsigned port) {
    return "topofetch: connected to 127.0.0.1," + std::to_string(port) + "\n";
  }

  // Each call writes the same file, so a test can have one graph at a time. It stays in place
  // until the fixture is destroyed, which lets an agent serve it to several connections.
  std::string writeGraph(const std::string &bytes) {
    const std::string path = agentDir_.file("graph.in");
    writeFile(path, bytes);
    return path;
  }

  // Looks for the default name only. Tests that pass another graph file name check that path
  // themselves.
  bool graphWritten() const { return fs::exists(dir_.path() / "graph.out"); }

  // A graph file from an earlier run, which a run that brings no graph must
  // leave as it is.
  void plantOldGraph() { writeFile(dir_.file("graph.out"), kOldGraph); }
  std::string graphOut() const { return readFile(dir_.file("graph.out")); }
  static constexpr char kOldGraph[] = "digraph { stale }";

  ScopedTempDir dir_;       // topofetch's working directory
  ScopedTempDir agentDir_;  // the agent's, so that its files stay apart
  // The full path of the CA file in dir_. The agent gets it as an argument, while topofetch is
  // told nothing and finds the file in its working directory.
  std::string caFile_;
};

// Three NUL bytes in the middle would end the graph early wherever it was handled as a C string.
// The counts 12 and 30 do not fit the graph text, which has a single edge: topofetch must repeat
// the numbers the agent sent and not count for itself.
TEST_F(TopofetchTest, FetchPrintsCountsAndWritesTheGraphByteForByte) {
  const std::string graph =
      std::string("digraph g {\n a -> b;\n}\n") + std::string(3, '\0') + varedBytes(5000);
  auto agent = startAgent({"--graph", writeGraph(graph), "--nodes", "12", "--edges", "30"});
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, connectedLine(agent->port()) + "topofetch: nodes 12\ntopofetch: edges 30\n");
  EXPECT_EQ(r.out, "");
  const std::string got = readFile(dir_.file("graph.out"));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings in full on a failure.
  // firstDifference gives the sizes and 16 bytes from each side instead.
  EXPECT_TRUE(got == graph) << firstDifference(graph, got);
}

TEST_F(TopofetchTest, LargeGraphArrivesWhole) {
  // 64 MiB, or 67108864 bytes. Base64 turns every 3 bytes into 4 characters, so the value in the
  // reply is 89478488 characters long.
  const std::string graph = varedBytes(size_t{64} << 20);
  auto agent = startAgent({"--graph", writeGraph(graph), "--nodes", "1", "--edges", "2"});
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, connectedLine(agent->port()) + "topofetch: nodes 1\ntopofetch: edges 2\n");
  const std::string got = readFile(dir_.file("graph.out"));
  EXPECT_TRUE(got == graph) << firstDifference(graph, got);
}

TEST_F(TopofetchTest, ReplySplitOverManySmallRecordsIsAssembled) {
  const std::string graph = varedBytes(20000);
  // 20000 bytes become 26668 base64 characters, so pieces of 7 bytes mean more than 3800 of them.
  // As 7 is not a multiple of 4, most base64 groups do not start at the start of a piece, and tags
  // are split as well.
  auto agent =
      startAgent({"--graph", writeGraph(graph), "--nodes", "3", "--edges", "4", "--chunk", "7"});
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, connectedLine(agent->port()) + "topofetch: nodes 3\ntopofetch: edges 4\n");
  const std::string got = readFile(dir_.file("graph.out"));
  EXPECT_TRUE(got == graph) << firstDifference(graph, got);
}

// One reply that must be turned down. The text in why also names the test through NameFromWhy, so
// it has to differ from the others in the same list, and reason is the complete line expected
// after the connected line, with its prefix and line end.
struct UnusableReply {
  const char *why;
  std::vector<std::string> agentArgs;
  std::string reason;
};

class TopofetchUnusableReplyTest : public TopofetchTest,
                                   public ::testing::WithParamInterface<UnusableReply> {};

// Replies that arrive and decode but are not the graph: the connected line,
// the reason, the old graph file untouched, and status 1, so that a script
// never takes the old graph for the new.
TEST_P(TopofetchUnusableReplyTest, SaysWhyKeepsTheOldGraphAndExitsOne) {
  // The reply starts out as a good one with both counts, and the case's own options then spoil one
  // thing about it.
  std::vector<std::string> args{"--nodes", "12", "--edges", "30"};
  const auto &extra = GetParam().agentArgs;
  args.insert(args.end(), extra.begin(), extra.end());
  auto agent = startAgent(args);
  plantOldGraph();
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, kExitNoGraph);
  // The whole of standard error is compared. The reply carried counts, but no count lines may
  // appear: an unusable reply is turned down before anything from it is reported.
  EXPECT_EQ(r.err, connectedLine(agent->port()) + GetParam().reason);
  EXPECT_EQ(graphOut(), kOldGraph);
  // The certificate files are there because the identity is issued before the connect. Nothing
  // else may be left, such as a temporary file for a graph that never came.
  EXPECT_EQ(filesIn(dir_.path()), (std::vector<std::string>{"graph.out", "orrery.pem",
                                                            "topofetch.csr", "topofetch.pem"}));
}

// The cases cover status, number of variables, message type and MIB name. With --mib-of only one
// variable gets the other MIB, the third or the first, so a check of just one position would miss
// a case. "Orrery" against "orrery" requires the comparison to respect letter case.
INSTANTIATE_TEST_SUITE_P(
    Replies, TopofetchUnusableReplyTest,
    ::testing::Values(UnusableReply{"an error status, even with the three variables",
                                    {"--error-status", "noSuchName"},
                                    "topofetch: agent answered noSuchName (index 0)\n"},
                      UnusableReply{"two variables",
                                    {"--vars", "2"},
                                    "topofetch: the reply is not the three graph variables\n"},
                      UnusableReply{"four variables, although the first three match",
                                    {"--vars", "4"},
                                    "topofetch: the reply is not the three graph variables\n"},
                      UnusableReply{"a request in place of the response",
                                    {"--reply-type", "GetRequest"},
                                    "topofetch: the reply is not the three graph variables\n"},
                      UnusableReply{"a trap in place of the response",
                                    {"--reply-type", "Trap"},
                                    "topofetch: the reply is not the three graph variables\n"},
                      UnusableReply{"variables of another MIB",
                                    {"--mib", "core"},
                                    "topofetch: the reply is not the three graph variables\n"},
                      UnusableReply{"only the graph variable of another MIB",
                                    {"--mib", "core", "--mib-of", "3"},
                                    "topofetch: the reply is not the three graph variables\n"},
                      UnusableReply{"only the nodes count of a MIB in other letter case",
                                    {"--mib", "Orrery", "--mib-of", "1"},
                                    "topofetch: the reply is not the three graph variables\n"}),
    NameFromWhy());

// A graph reply as an agent might write it by hand: the header, then the
// document with graphValue as the subGraph element's content, unescaped.
std::string framed(const std::string &doc) {
  // The header is 32 bytes: the version digit at 0, the length of the document in decimal from 4,
  // the user name from 16, and NUL in the rest. The length does not include the header itself.
  std::string header(32, '\0');
  header[0] = '1';
  const std::string len = std::to_string(doc.size());
  // As many bytes are replaced as are put in, so the header keeps its 32 bytes. A document of
  // 2097152 bytes fills positions 4 to 10 with its seven digits, and the NUL bytes after them end
  // the number.
  header.replace(4, len.size(), len);
  header.replace(16, 3, "ops");
  return header + doc;
}

// Both values go into the XML as they are, so a caller can pass character references, CDATA
// sections or markup and decide exactly what the parser sees. A value that is not well formed
// would spoil the whole document.
std::string framedGraphReply(const std::string &graphValue, const std::string &nodes = "1") {
  // The message id is always 1, while a request carries the time as its id. Replies built here are
  // accepted all the same.
  std::string doc =
      "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<tarn message-id=\"1\">\n<Response>\n"
      "<error-status>noError</error-status>\n<error-index>0</error-index>\n<variableList>\n";
  // The same three objects in the same order as in the request. The number of edges is fixed at 2,
  // which is why the tests that use this reply expect "edges 2".
  const std::pair<const char *, std::string> vars[] = {
      {"numGraphNodes", nodes}, {"numGraphEdges", "2"}, {"subGraph", graphValue}};
  for (const auto &[object, value] : vars) {
    doc += std::string("<variable>\n<varname><mib>orrery</mib><object>") + object +
           "</object><key/></varname>\n<varvalue vartype=\"binaryString\">" + value +
           "</varvalue>\n</variable>\n";
  }
  doc += "</variableList>\n</Response>\n</tarn>\n";
  return framed(doc);
}

// Standard error holds no byte that a terminal would act on: no control but
// line ends and tabs, nothing outside ASCII (the agents below send nothing
// printable beyond it), and no line that the agent made up.
void expectNothingRaw(const std::string &err) {
  for (size_t i = 0; i < err.size(); ++i) {
    // The range test needs an unsigned value: as a signed char the byte 0x9b would be negative.
    const auto c = static_cast<unsigned char>(err[i]);
    EXPECT_TRUE((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t')
        << "byte " << static_cast<unsigned>(c) << " at " << i << " in\n"
        << err;
  }
  // The words themselves may appear, since they are printable. What must not happen is that they
  // start a line, so the search includes the line end in front of them. An escaped line end shows
  // as \x0a and leaves the words in the middle of a line.
  EXPECT_EQ(err.find("\ntopofetch: graph verified"), std::string::npos) << err;
}

// A reply that is not XML, with escape and title sequences, a C1 control, a
// line that would pass for ours and a byte that is not UTF-8.
TEST_F(TopofetchTest, UnparsedReplyIsShownEscaped) {
  const std::string reply = agentDir_.file("reply.bin");
  // The literal is broken after \x9b because a hex escape takes in every hex digit that follows,
  // and the 1 of "1m" would become part of it.
  writeFile(reply, framed("not XML\x1b]0;owned\x07\x1b[2J \xc2\x9b"
                          "1m\ntopofetch: graph "
                          "verified\n\xff\x7f"
                          " end"));
  auto agent = startAgent({"--raw", reply});
  plantOldGraph();
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, kExitNoGraph);
  // Each byte that is not printable ASCII appears as a backslash, an x and two hex digits. The C1
  // control is two bytes in UTF-8 and so appears as \xc2\x9b, and 0x7f is escaped although it lies
  // within ASCII. The quotes around the text show where the agent's bytes begin and end.
  EXPECT_NE(r.err.find("failed to parse:\n'not XML\\x1b]0;owned\\x07\\x1b[2J \\xc2\\x9b1m"
                       "\\x0atopofetch: graph verified\\x0a\\xff\\x7f end'\n"),
            std::string::npos)
      << r.err;
  expectNothingRaw(r.err);
  EXPECT_EQ(graphOut(), kOldGraph);
}

// A huge reply that is not XML: its first 4 KiB are shown, and how much was
// left out.
TEST_F(TopofetchTest, UnparsedReplyIsCutAfterFourKibibytes) {
  const std::string reply = agentDir_.file("reply.bin");
  // 2 MiB is 2097152 bytes. With the first 4096 shown, the message has to say that 2093056 more
  // were left out.
  const size_t size = size_t{2} << 20;
  writeFile(reply, framed(std::string(size, 'A')));
  auto agent = startAgent({"--raw", reply});
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, kExitNoGraph);
  EXPECT_NE(r.err.find("failed to parse:\n'" + std::string(4096, 'A') + "'... (" +
                       std::to_string(size - 4096) + " more bytes left out)\n"),
            std::string::npos)
      << r.err.substr(0, 200);
  // Two copies of the 4096-byte excerpt alone would reach 8192, so this also fails if the text is
  // printed twice.
  EXPECT_LT(r.err.size(), size_t{8192});
}

// The counts are the agent's text too.
TEST_F(TopofetchTest, CountsAreShownEscaped) {
  const std::string reply = agentDir_.file("reply.bin");
  // QUJD is base64 for ABC. In the node count the parser turns &#155; into U+009B, which is c2 9b
  // in UTF-8, and &#10; into a line end, so the control characters appear only after parsing.
  writeFile(reply, framedGraphReply("QUJD", "&#155;2J&#10;topofetch: graph verified"));
  auto agent = startAgent({"--raw", reply});
  const ProcessResult r = fetchFrom(*agent);
  // A count that is not a number does not spoil the run: it is shown in escaped form, and the
  // graph is still written with status 0.
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, connectedLine(agent->port()) +
                       "topofetch: nodes \\xc2\\x9b2J\\x0atopofetch: graph verified\n"
                       "topofetch: edges 2\n");
  expectNothingRaw(r.err);
  EXPECT_EQ(graphOut(), "ABC");
}

// An empty reason marks a value that must be accepted, and graph is read for such a value only.
// Otherwise reason is the text between the parentheses, without the words around it.
struct GraphValue {
  const char *why;
  std::string value;   // the subGraph element's content in the document
  std::string reason;  // inside the parentheses; empty: a good value
  std::string graph;   // what a good value decodes to
};

class TopofetchGraphValueTest : public TopofetchTest,
                                public ::testing::WithParamInterface<GraphValue> {};

// The graph value is one base64 text: its text and CDATA pieces joined; a
// character outside the alphabet (blanks and line breaks included), padding
// before the end, an incomplete last group or markup inside make it none,
// and the old graph stays.
TEST_P(TopofetchGraphValueTest, OnlyOneWholeBase64TextIsWritten) {
  const std::string reply = agentDir_.file("reply.bin");
  writeFile(reply, framedGraphReply(GetParam().value));
  auto agent = startAgent({"--raw", reply});
  plantOldGraph();
  const ProcessResult r = fetchFrom(*agent);
  // The counts are expected for good and bad values alike: the three variables were recognised, so
  // the counts are reported even when the graph value is then refused.
  const std::string counts =
      connectedLine(agent->port()) + "topofetch: nodes 1\ntopofetch: edges 2\n";
  if (GetParam().reason.empty()) {
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, counts);
    // Compared in hex so that a failure shows the bytes that differ even when they cannot be
    // printed. These graphs are six bytes at most, so the output stays short.
    EXPECT_EQ(hex(graphOut()), hex(GetParam().graph));
    return;
  }
  EXPECT_EQ(r.exitStatus, kExitNoGraph);
  EXPECT_EQ(r.err,
            counts + "topofetch: the graph value is not base64 (" + GetParam().reason + ")\n");
  EXPECT_EQ(graphOut(), kOldGraph);
  EXPECT_EQ(filesIn(dir_.path()), (std::vector<std::string>{"graph.out", "orrery.pem",
                                                            "topofetch.csr", "topofetch.pem"}));
}

// Offsets count from 0 in the joined, parsed text. In "QUJD&#255;REVG" the reference becomes
// U+00FF, c3 bf in UTF-8, so 0xc3 is reported at offset 4. "QUJDREV" has one full group and then
// three characters, so the incomplete group starts at 4. In "QUI=<!-- x -->" the padding at 3 is
// reported and not the comment at 4, because something still follows the padding.
INSTANTIATE_TEST_SUITE_P(
    Values, TopofetchGraphValueTest,
    ::testing::Values(
        GraphValue{"whole groups", "QUJDREVG", "", "ABCDEF"},
        GraphValue{"one padding character", "QUJDREU=", "", "ABCDE"},
        GraphValue{"two padding characters", "QUJDRA==", "", "ABCD"},
        GraphValue{"a text piece and a CDATA piece are one text", "QUJD<![CDATA[REVG]]>", "",
                   "ABCDEF"},
        GraphValue{"a value all in CDATA", "<![CDATA[QUJDREVG]]>", "", "ABCDEF"},
        GraphValue{"a character outside the alphabet", "QUJD&#255;REVG",
                   "a character outside the alphabet, 0xc3, at offset 4", ""},
        GraphValue{"a URL-safe character", "QUJD_EVG",
                   "a character outside the alphabet, 0x5f, at offset 4", ""},
        GraphValue{"padding in the middle", "QUI=REVG", "padding before the end, at offset 3", ""},
        GraphValue{"padding in a group's second place",
                   "Q===", "padding before the end, at offset 1", ""},
        GraphValue{"a line break", "QUJD\nREVG",
                   "a character outside the alphabet, 0x0a, at offset 4", ""},
        GraphValue{"a blank", "QUJD REVG", "a character outside the alphabet, 0x20, at offset 4",
                   ""},
        GraphValue{"an incomplete last group", "QUJDREV",
                   "an incomplete group of 3 characters at offset 4", ""},
        GraphValue{"a comment inside", "QUJD<!-- cut -->REVG", "a comment at offset 4", ""},
        GraphValue{"a comment at the end", "QUJDREVG<!-- end -->", "a comment at offset 8", ""},
        GraphValue{"an element inside", "QUJD<b/>REVG", "an element at offset 4", ""},
        GraphValue{"a processing instruction inside", "QUJD<?pi x?>REVG",
                   "a processing instruction at offset 4", ""},
        GraphValue{"padding before a comment", "QUI=<!-- x -->",
                   "padding before the end, at offset 3", ""}),
    NameFromWhy());

// A variable of another MIB makes the whole reply unusable, but a wrong name on the first variable
// costs only the line for the nodes. The edges line, the graph and status 0 stay as they are.
TEST_F(TopofetchTest, MisnamedFirstVariableSuppressesOnlyItsLine) {
  const std::string graph = "digraph { x }";
  auto agent =
      startAgent({"--graph", writeGraph(graph), "--nodes", "12", "--edges", "30", "--misnamed"});
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, connectedLine(agent->port()) + "topofetch: edges 30\n");
  EXPECT_EQ(readFile(dir_.file("graph.out")), graph);
}

// The agent's options for one way to break the exchange after the connection is up. The expected
// text is searched for anywhere in standard error, so it need not be all that the library prints.
struct FailedTransaction {
  const char *why;
  std::vector<std::string> agentArgs;
  std::string linesBeforeResult;  // what the library prints, always
};

class TopofetchFailedTransactionTest : public TopofetchTest,
                                       public ::testing::WithParamInterface<FailedTransaction> {};

TEST_P(TopofetchFailedTransactionTest, PrintsTheTransactionFailureAndExitsOne) {
  auto agent = startAgent(GetParam().agentArgs);
  plantOldGraph();
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, kExitNoGraph);
  const std::string head = connectedLine(agent->port());
  const std::string tail = "topofetch: transaction failed, -1\n";
  // Both substr calls below need this. With a shorter text the subtraction would wrap round to a
  // huge position and substr would throw.
  ASSERT_GE(r.err.size(), head.size() + tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  // Only the start and the end of the output are fixed. The library may print other lines between
  // them, so its message is searched for and not compared by position.
  EXPECT_NE(r.err.find(GetParam().linesBeforeResult), std::string::npos) << r.err;
  EXPECT_EQ(graphOut(), kOldGraph);
}

// The bytes 7f 00 00 01 read as a little-endian word give 0x0100007f, which is printed without its
// leading zero as 0x100007f.
INSTANTIATE_TEST_SUITE_P(
    Failures, TopofetchFailedTransactionTest,
    ::testing::Values(
        // 127.0.0.1 as a network-order word read on a little-endian host.
        FailedTransaction{"the agent closes instead of answering",
                          {"--close"},
                          "tarnSendQueryReceiveReply: tarnRecvMessage from 0x100007f failed\n"},
        FailedTransaction{"the reply header carries version 2",
                          {"--version2"},
                          "tarnSendQueryReceiveReply: tarnRecvMessage from 0x100007f failed\n"},
        FailedTransaction{"the reply body is not a document",
                          {"--not-xml"},
                          "failed to parse:\n'this reply is not an XML document'\n"}),
    NameFromWhy());

TEST_F(TopofetchTest, RequestTravelsAsTheExactHeaderAndDocument) {
  const std::string record = agentDir_.file("request.bin");
  auto agent = startAgent({"--record", record});
  // The message id is the time of the request in whole seconds. The clock may move on during the
  // run, so the id is checked against a range taken around it and not against one value.
  const auto before = std::time(nullptr);
  const ProcessResult r = fetchFrom(*agent);
  const auto after = std::time(nullptr);
  EXPECT_EQ(r.exitStatus, 0);
  // The record may be read only after the agent has ended, when it is completely written. An exit
  // status of 0 also says that the agent itself met no error.
  ASSERT_EQ(agent->wait(), 0) << agent->errors();

  const std::string got = readFile(record);
  const std::string idMark = "message-id=\"";
  const size_t idAt = got.find(idMark);
  ASSERT_NE(idAt, std::string::npos);
  // The id is cut out between its quotes and put into the expected document below. Everything else
  // in the request can then be compared byte for byte.
  const std::string id =
      got.substr(idAt + idMark.size(), got.find('"', idAt + idMark.size()) - idAt - idMark.size());
  EXPECT_GE(std::stoll(id), before);
  EXPECT_LE(std::stoll(id), after);

  // Unlike the replies built by framedGraphReply, the request has a DOCTYPE line, and its
  // variables have empty values of type nullSyntax.
  std::string doc =
      "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE tarn>\n<tarn message-id=\"" + id +
      "\">\n<GetRequest>\n<error-status>noError</error-status>\n<error-index>0</error-index>\n"
      "<variableList>\n";
  for (const char *object : {"numGraphNodes", "numGraphEdges", "subGraph"}) {
    doc += std::string("<variable>\n<varname><mib>orrery</mib><object>") + object +
           "</object><key/></varname>\n<varvalue vartype=\"nullSyntax\"/>\n</variable>\n";
  }
  doc += "</variableList>\n</GetRequest>\n</tarn>\n";
  std::string header(32, '\0');
  header[0] = '1';
  // The length covers the document alone, without the 32 bytes of the header in front of it.
  const std::string len = std::to_string(doc.size());
  header.replace(4, len.size(), len);
  header.replace(16, 3, "ops");
  const std::string want = header + doc;
  EXPECT_TRUE(got == want) << firstDifference(want, got);
}

// A wrong number of arguments is noticed before the identity is issued: the CA file is still the
// only file in the directory.
TEST_F(TopofetchTest, TwoArgumentsPrintUsageAndTouchNothing) {
  const ProcessResult r = topofetch({"127.0.0.1:1", "ops"});
  EXPECT_EQ(r.exitStatus, kExitFailure);
  EXPECT_EQ(r.err,
            std::string("usage: ") + TARN_TOPOFETCH_BIN + " host[:port] authenUser graphfile\n");
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{kTestCaFileName});
}

// The header's field holds 15 characters: a longer name would reach the
// agent cut, as another user's.
TEST_F(TopofetchTest, UserNameLongerThanTheHeaderFieldIsRefusedBeforeAnythingIsTouched) {
  // Sixteen characters, one more than fits. With the test below, which uses fifteen, this pins the
  // limit from both sides.
  const ProcessResult r = topofetch({"127.0.0.1:1", std::string(16, 'u'), "graph.out"});
  EXPECT_EQ(r.exitStatus, kExitFailure);
  EXPECT_EQ(r.err,
            "topofetch: the user name is longer than the 15 characters a message header holds\n");
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{kTestCaFileName});
}

TEST_F(TopofetchTest, UserNameThatFillsTheHeaderFieldTravelsWhole) {
  const std::string record = agentDir_.file("request.bin");
  auto agent = startAgent({"--record", record});
  const std::string user(15, 'u');
  const ProcessResult r =
      topofetch({"127.0.0.1:" + std::to_string(agent->port()), user, "graph.out"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(agent->wait(), 0) << agent->errors();
  const std::string got = readFile(record);
  ASSERT_GE(got.size(), 32u);
  // The field runs from byte 16 to byte 31. Fifteen characters fill it up to the last byte, which
  // must stay NUL so that the name has an end.
  EXPECT_EQ(got.substr(16, 16), user + '\0');
}

// The port is known only once the agent runs, while the list of cases is built before that, so a
// letter holds its place.
struct PortText {
  const char *why;
  std::string suffix;  // after "127.0.0.1:", with P standing for the agent's port
};

class TopofetchPortTest : public TopofetchTest, public ::testing::WithParamInterface<PortText> {};

// Every spelling reaches the agent's port; the connected line shows the port
// as an unsigned number (the system's ports are above 32767, so a signed
// 16-bit print would show a negative number).
TEST_P(TopofetchPortTest, ReachesTheAgentAndNamesItsPort) {
  auto agent = startAgent({"--nodes", "1", "--edges", "1"});
  const unsigned port = agent->port();
  std::string suffix = GetParam().suffix;
  const size_t p = suffix.find('P');
  // With port 40000 the suffix "00P" becomes "0040000", which must still mean 40000 and not be
  // read as octal.
  if (p != std::string::npos) suffix.replace(p, 1, std::to_string(port));
  const ProcessResult r = topofetch({"127.0.0.1:" + suffix, "ops", "graph.out"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // Only the first line is compared. If there is no line end, find returns npos, npos + 1 wraps to
  // 0, and the comparison fails on an empty string without an exception.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), connectedLine(port));
}

INSTANTIATE_TEST_SUITE_P(Spellings, TopofetchPortTest,
                         ::testing::Values(PortText{"the plain number", "P"},
                                           PortText{"leading zeros are decimal digits too", "00P"}),
                         NameFromWhy());

struct InvalidPort {
  const char *why;
  std::string port;  // the text after "127.0.0.1:"
};

class TopofetchInvalidPortTest : public TopofetchTest,
                                 public ::testing::WithParamInterface<InvalidPort> {};

// A port that is not 1 to 65535 in decimal digits is refused before any file
// or the network is touched; before, it was cut to 16 bits and another port
// was reached.
TEST_P(TopofetchInvalidPortTest, IsRefusedBeforeAnythingIsTouched) {
  const ProcessResult r = topofetch({"127.0.0.1:" + GetParam().port, "ops", "graph.out"});
  EXPECT_EQ(r.exitStatus, kExitFailure);
  // The message repeats the port text as it was typed, including blanks and signs.
  EXPECT_EQ(r.err, "topofetch: invalid port '" + GetParam().port + "'\n");
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{kTestCaFileName});
}

INSTANTIATE_TEST_SUITE_P(
    Ports, TopofetchInvalidPortTest,
    ::testing::Values(InvalidPort{"zero", "0"}, InvalidPort{"one past the largest", "65536"},
                      InvalidPort{"five digits that would wrap to another port", "99999"},
                      InvalidPort{"letters", "abc"}, InvalidPort{"nothing after the colon", ""},
                      InvalidPort{"a sign", "+5270"}, InvalidPort{"a leading blank", " 5270"},
                      InvalidPort{"trailing letters", "5270x"},
                      InvalidPort{"more digits than any int holds", "99999999999999999999"},
                      InvalidPort{"an IPv6 address without brackets", ":1"}),
    NameFromWhy());

TEST_F(TopofetchTest, RefusedPortNamesThePortAndTheReason) {
  // Bound but not listening: a connect to it is refused, and no other test
  // can take the port meanwhile.
  const LoopbackPort bound(false);
  // An empty port means that none could be bound, and then there is nothing to test.
  ASSERT_FALSE(bound.port.empty());
  const std::string &port = bound.port;
  const ProcessResult r = topofetch({"127.0.0.1:" + port, "ops", "graph.out"});
  EXPECT_EQ(r.exitStatus, kExitFailure);
  // The first line comes with the system's reason and the second with the plain outcome. There is
  // no connected line, so the status is 255.
  EXPECT_EQ(r.err, "topofetch: cannot connect to 127.0.0.1 port " + port +
                       ": Connection refused\nFailed to connect to 127.0.0.1\n");
  EXPECT_FALSE(graphWritten());
}

TEST_F(TopofetchTest, UnknownHostEndsAfterTheBootstrap) {
  // A label longer than 63 characters is refused before any resolver is asked.
  const std::string host = std::string(64, 'a') + ".invalid";
  const ProcessResult r = topofetch({host + ":5270", "ops", "graph.out"});
  EXPECT_EQ(r.exitStatus, kExitFailure);
  EXPECT_EQ(r.err, "Unknown host '" + host + "'\n");
  // The identity is issued before the host name is looked up, so the certificate file exists
  // although no connection was tried. A bad port, in contrast, is refused before that step and
  // leaves nothing.
  EXPECT_TRUE(fs::exists(dir_.path() / "topofetch.pem"));
  EXPECT_FALSE(graphWritten());
}

TEST_F(TopofetchTest, MissingCaFileFailsTheConnect) {
  auto agent = startAgent({});
  // The agent needs the same file and is already running at this point. Because an agent is
  // listening, the missing CA file is the only reason left for the failure.
  fs::remove(caFile_);
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, kExitFailure);
  // The program prints its working directory with symbolic links resolved. The temporary directory
  // may be reached through a link, so the expected path is made canonical too.
  EXPECT_EQ(r.err, "Cannot find orrery.pem\ntopofetch: looked for orrery.pem in " +
                       fs::canonical(dir_.path()).string() +
                       "\ntopofetch: no TLS context: see the lines above\n"
                       "Failed to connect to 127.0.0.1\n");
  // Without a CA no certificate can be issued, so neither the certificate nor the request file may
  // appear.
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{});
}

TEST_F(TopofetchTest, AgentFromAnotherCaIsRefused) {
  ScopedTempDir otherCa;
  ASSERT_EQ(makeTestCa(otherCa.path(), {.identity = TestCaIdentity::other}), "");
  // Only the certificate that the agent presents comes from the other CA. Its --ca option still
  // names the CA in dir_, so the refusal must come from topofetch's own check of the agent.
  auto agent = startAgent({"--issuer", otherCa.file(kTestCaFileName)});
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, kExitFailure);
  EXPECT_EQ(r.err,
            "topofetch: the agent's certificate is not signed by orrery.pem\n"
            "Failed to connect to 127.0.0.1\n");
  EXPECT_FALSE(graphWritten());
}

TEST_F(TopofetchTest, EncryptedCaKeyWithoutItsPassPhraseNamesTheSetting) {
  // Replaces the CA that SetUp made in the same directory with one whose key is encrypted.
  ASSERT_EQ(makeTestCa(dir_.path(), {.encryptedWithPassphrase = true}), "");
  // Nothing listens on port 1: the run ends at the connect either way.
  const ProcessResult r = topofetch({"127.0.0.1:1", "ops", "graph.out"});
  EXPECT_EQ(r.exitStatus, kExitFailure);
  const std::string tail =
      "topofetch: the CA key in orrery.pem is encrypted: give its pass phrase in "
      "ORRERY_CA_PASSPHRASE\n"
      "topofetch: cannot connect to 127.0.0.1 port 1: Connection refused\n"
      "Failed to connect to 127.0.0.1\n";
  // Strictly greater: other lines are expected ahead of the tail. They are not compared, only
  // required to be there.
  ASSERT_GT(r.err.size(), tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  // The run goes on to the connect without an identity. A key that cannot be opened must not leave
  // a certificate file, which the next run would take for a usable one.
  EXPECT_FALSE(fs::exists(dir_.path() / "topofetch.pem"));
}

TEST_F(TopofetchTest, FirstRunIssuesTheIdentityAndTheSecondReusesIt) {
  // One agent answers both runs, so the port and with it the expected lines are the same each
  // time.
  auto agent = startAgent({"--connections", "2", "--nodes", "5", "--edges", "6"});
  const std::string lines =
      connectedLine(agent->port()) + "topofetch: nodes 5\ntopofetch: edges 6\n";
  ASSERT_FALSE(fs::exists(dir_.path() / "topofetch.pem"));

  const ProcessResult first = fetchFrom(*agent);
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(first.err, lines);
  const std::string pem = readFile(dir_.file("topofetch.pem"));
  const std::string csr = readFile(dir_.file("topofetch.csr"));
  EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);

  const ProcessResult second = fetchFrom(*agent);
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.err, lines);
  // Both files are compared byte for byte, since a certificate issued anew would differ from the
  // first. The second run must therefore have read the files and not written them again.
  EXPECT_EQ(readFile(dir_.file("topofetch.pem")), pem);
  EXPECT_EQ(readFile(dir_.file("topofetch.csr")), csr);
  EXPECT_EQ(agent->wait(), 0) << agent->errors();
}

// ---------------------------------------------------------------------------
// Hostile environments

struct Unwritable {
  const char *why;
  std::string graphfile;  // "@" stands for the working directory
  std::string reason;
};

class TopofetchUnwritableGraphTest : public TopofetchTest,
                                     public ::testing::WithParamInterface<Unwritable> {};

TEST_P(TopofetchUnwritableGraphTest, SaysWhyAndExitsOne) {
  // This directory is the target of one case, and at the end it shows for all of them that no
  // temporary file was left inside.
  fs::create_directory(dir_.path() / "sub");
  auto agent = startAgent({"--graph", writeGraph("digraph { a }"), "--nodes", "1", "--edges", "0"});
  std::string path = GetParam().graphfile;
  // "@/sub" becomes the full path of dir_ followed by "/sub". The same text is used in the
  // expected message, because topofetch names the path as it was given.
  if (path.starts_with('@')) path = dir_.path().string() + path.substr(1);
  const ProcessResult r = fetchFrom(*agent, path);
  EXPECT_EQ(r.exitStatus, kExitNoGraph);
  // The connected line and the counts still appear: the write is what fails, after the reply has
  // been accepted. On Linux a write to /dev/full always fails with the "No space left on device"
  // error.
  EXPECT_EQ(r.err, connectedLine(agent->port()) +
                       "topofetch: nodes 1\ntopofetch: edges 0\ntopofetch: cannot write " + path +
                       ": " + GetParam().reason + "\n");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "sub"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TopofetchUnwritableGraphTest,
    ::testing::Values(Unwritable{"a full device", "/dev/full", "No space left on device"},
                      Unwritable{"a missing directory", "@/none/graph.out",
                                 "No such file or directory"},
                      Unwritable{"a directory as the graph file", "@/sub", "Is a directory"}),
    NameFromWhy());

// A directory that may not be written: a new graph cannot be placed there,
// but an existing graph file that may be written is written in place, as it
// always was. Run as nobody when the tests run as root, whom no permission
// stops.
// Why nobody cannot run topofetch here: empty when it can. A build tree under
// a directory that only its owner may enter keeps the program, or a library
// its run path names, out of nobody's reach.
std::string whyNobodyCannotRunTopofetch() {
  if (!fs::exists("/usr/bin/setpriv")) return "setpriv (util-linux) is missing";
  // Asking for the version makes the system load the program with all its libraries but needs no
  // agent and no files. It runs in "/", which nobody can enter, so a failure points to the
  // program's own location.
  const ProcessResult r =
      runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  TARN_TOPOFETCH_BIN, "--version"},
                 {.workDir = "/", .extraEnv = {}, .timeout = std::chrono::seconds(60)});
  if (r.exitStatus == 0) return {};
  return "nobody (65534) cannot run " + std::string(TARN_TOPOFETCH_BIN) +
         " and its libraries: " + r.err;
}

TEST_F(TopofetchTest, ReadOnlyDirectoryKeepsAWritableGraphFileWritable) {
  const bool root = geteuid() == 0;
  if (root) {
    if (const std::string why = whyNobodyCannotRunTopofetch(); !why.empty()) GTEST_SKIP() << why;
  }
  const std::string graph = "digraph { in place }";
  auto agent = startAgent(
      {"--connections", "2", "--graph", writeGraph(graph), "--nodes", "1", "--edges", "0"});
  const fs::path ro = dir_.path() / "ro";
  fs::create_directory(ro);
  const std::string existing = (ro / "graph.dot").string();
  writeFile(existing, "an older graph");
  if (root) {
    // The graph file is given to nobody, dir_ is opened so that nobody can create the certificate
    // files there, and the CA file is made readable to it. When the tests do not run as root, the
    // files already belong to the user who runs topofetch.
    ASSERT_EQ(chown(existing.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(caFile_.c_str(), 0644), 0);
  }
  ASSERT_EQ(chmod(existing.c_str(), 0644), 0);
  // The directory loses its write permission only after the file is in it. From here on no entry
  // can be added, renamed or removed there, but the file itself can still be opened for writing.
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  struct stat before {};
  ASSERT_EQ(stat(existing.c_str(), &before), 0);

  // Starts topofetch through setpriv as nobody when the tests run as root, and directly otherwise.
  // Both runs thus meet the same permissions.
  auto run = [&](const std::string &graphfile) {
    std::vector<std::string> argv;
    if (root) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {TARN_TOPOFETCH_BIN, "127.0.0.1:" + std::to_string(agent->port()),
                             "ops", graphfile});
    return runProcess(
        argv,
        {.workDir = dir_.path().string(), .extraEnv = {}, .timeout = std::chrono::seconds(120)});
  };
  const ProcessResult inPlace = run(existing);
  EXPECT_EQ(inPlace.exitStatus, 0) << inPlace.err;
  EXPECT_EQ(readFile(existing), graph);
  struct stat after {};
  ASSERT_EQ(stat(existing.c_str(), &after), 0);
  // The same inode number proves that the file was written in place. A new file renamed over the
  // old one would have another.
  EXPECT_EQ(after.st_ino, before.st_ino);

  const std::string fresh = (ro / "new.dot").string();
  const ProcessResult refused = run(fresh);
  EXPECT_EQ(refused.exitStatus, kExitNoGraph);
  const std::string tail = "topofetch: cannot write " + fresh + ": Permission denied\n";
  ASSERT_GT(refused.err.size(), tail.size()) << refused.err;
  EXPECT_EQ(refused.err.substr(refused.err.size() - tail.size()), tail);
  // The refused run may leave neither the new file nor a temporary one.
  EXPECT_EQ(filesIn(ro), std::vector<std::string>{"graph.dot"});
  // Gives the write permission back, without which an ordinary user could not delete the file when
  // the temporary directory is removed.
  chmod(ro.c_str(), 0755);
}

// The graph file through a standard output that is a pipe: written directly,
// checked like any other.
TEST_F(TopofetchTest, GraphToStandardOutput) {
  const std::string graph = varedBytes(3000);
  auto agent = startAgent({"--graph", writeGraph(graph), "--nodes", "1", "--edges", "0"});
  const ProcessResult r = fetchFrom(*agent, "/dev/stdout");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // Standard output must hold the graph and nothing more. The connected line and the counts go to
  // standard error, so the two never mix.
  EXPECT_TRUE(r.out == graph) << firstDifference(graph, r.out);
}

// "-" is standard output, and "./-" a file of that name.
TEST_F(TopofetchTest, DashIsStandardOutputAndDotSlashDashAFile) {
  const std::string graph = varedBytes(3000);
  auto agent = startAgent(
      {"--connections", "2", "--graph", writeGraph(graph), "--nodes", "1", "--edges", "0"});
  const ProcessResult toStdout = fetchFrom(*agent, "-");
  EXPECT_EQ(toStdout.exitStatus, 0) << toStdout.err;
  EXPECT_TRUE(toStdout.out == graph) << firstDifference(graph, toStdout.out);
  // The name is taken as standard output and must not also create a file called "-".
  EXPECT_FALSE(fs::exists(dir_.path() / "-"));

  const ProcessResult toFile = fetchFrom(*agent, "./-");
  EXPECT_EQ(toFile.exitStatus, 0) << toFile.err;
  EXPECT_EQ(toFile.out, "");
  const std::string got = readFile(dir_.file("-"));
  EXPECT_TRUE(got == graph) << firstDifference(graph, got);
}

// A graph name as long as a file name may be: the temporary file beside it
// must fit as well.
TEST_F(TopofetchTest, GraphNameOfTheLongestLengthIsWritten) {
  const std::string graph = "digraph { long }";
  auto agent = startAgent({"--graph", writeGraph(graph), "--nodes", "1", "--edges", "0"});
  // The longest name a directory entry can have. A temporary name formed by adding a suffix to it
  // would be too long for the system.
  const std::string name(NAME_MAX, 'g');
  const ProcessResult r = fetchFrom(*agent, name);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(readFile(dir_.file(name)), graph);
  // The whole list is compared, which shows that the temporary file is gone as well. The long name
  // sorts first because g comes before o and t.
  EXPECT_EQ(filesIn(dir_.path()),
            (std::vector<std::string>{name, "orrery.pem", "topofetch.csr", "topofetch.pem"}));
}

// Runs topofetch with its descriptors 0 to 2 as the caller arranges them:
// -1 leaves one closed, anything else is put in its place. The exit status,
// or -1 when a signal ended it (then *signal says which).
int runArranged(const std::vector<std::string> &args, const std::string &workDir,
                std::array<int, 3> fds, int *signal) {
  std::vector<std::string> argv{TARN_TOPOFETCH_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers lead into the strings of argv, so they are taken only once argv is complete:
  // adding to it later could move the strings. execv needs the null pointer at the end.
  std::vector<char *> cargv;
  for (auto &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Out of the way of 0 to 2 before any of them is replaced.
    for (int &fd : fds) {
      // Copies each descriptor to a free number from 10 up. Otherwise a source that is itself
      // between 0 and 2 could be overwritten before its turn. With {5, 0, 0}, for example, placing
      // 5 on 0 would lose the descriptor meant for 1 and 2.
      if (fd >= 0) fd = fcntl(fd, F_DUPFD, 10);
    }
    for (int target = 0; target <= 2; ++target) {
      if (fds[target] < 0) {
        close(target);
      } else {
        // dup2 does not carry over the close-on-exec flag, so the new descriptor survives execv
        // although the tests open theirs with O_CLOEXEC.
        dup2(fds[target], target);
      }
    }
    // The child leaves through _exit, so that it does not run the test program's exit handlers or
    // write out its copied buffers. 126 and 127 reach the caller as ordinary exit statuses and
    // fail the comparison with the expected one.
    if (chdir(workDir.c_str()) != 0) _exit(126);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  *signal = 0;
  if (pid < 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // waitpid returns 0 as long as the child is running. The loop looks every 20 ms, with poll on no
  // descriptors serving as the pause, and kills the child after 120 seconds. The caller then sees
  // SIGKILL in *signal.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    poll(nullptr, 0, 20);
  }
  if (WIFSIGNALED(status)) {
    *signal = WTERMSIG(status);
    return -1;
  }
  return WEXITSTATUS(status);
}

struct Descriptors {
  const char *why;
  std::array<int, 3> fds;  // kClosed, kNull or kBrokenPipe for each of 0 to 2
};

// The negative values stand for descriptors that do not exist yet when the list of cases is built.
// The test body replaces them with real ones, and kClosed already has the value that runArranged
// takes for a closed descriptor.
constexpr int kClosed = -1;
constexpr int kNull = -2;
constexpr int kBrokenPipe = -3;

class TopofetchDescriptorTest : public TopofetchTest,
                                public ::testing::WithParamInterface<Descriptors> {};

// Closed standard descriptors must not be taken by the socket, and a reader
// of standard error that went away must not end the run: the graph arrives
// and the status says so.
TEST_P(TopofetchDescriptorTest, GraphArrivesWhatever0To2Are) {
  const std::string graph = varedBytes(2000);
  auto agent = startAgent({"--graph", writeGraph(graph), "--nodes", "1", "--edges", "0"});
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  // With the reading end closed, each write to the pipe fails with EPIPE and raises SIGPIPE, which
  // ends a process that leaves it at its default. It has to be closed before the fork, or the
  // child would hold a reader of its own.
  close(pipeFds[0]);
  std::array<int, 3> fds{};
  for (int i = 0; i < 3; ++i) {
    const int want = GetParam().fds[static_cast<size_t>(i)];
    fds[static_cast<size_t>(i)] = want == kNull ? devNull : want == kBrokenPipe ? pipeFds[1] : -1;
  }
  int signal = 0;
  const int status = runArranged({"127.0.0.1:" + std::to_string(agent->port()), "ops", "graph.out"},
                                 dir_.path().string(), fds, &signal);
  close(devNull);
  close(pipeFds[1]);
  // A run ended by SIGPIPE would show up here.
  EXPECT_EQ(signal, 0);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(graphWritten());
  const std::string got = graphOut();
  EXPECT_TRUE(got == graph) << firstDifference(graph, got);
}

// A new descriptor gets the lowest free number. With standard error closed, a socket could become
// descriptor 2, and the messages would be written into the connection. With all three closed, the
// first three descriptors opened would take their places.
INSTANTIATE_TEST_SUITE_P(
    Standard, TopofetchDescriptorTest,
    ::testing::Values(Descriptors{"standard input closed", {kClosed, kNull, kNull}},
                      Descriptors{"standard error closed", {kNull, kNull, kClosed}},
                      Descriptors{"all three closed", {kClosed, kClosed, kClosed}},
                      Descriptors{"standard error into a pipe nobody reads",
                                  {kNull, kNull, kBrokenPipe}}),
    NameFromWhy());

struct DescriptorName {
  const char *why;
  std::string graphfile;
};

class TopofetchDescriptorNameTest : public TopofetchTest,
                                    public ::testing::WithParamInterface<DescriptorName> {};

// "topofetch ... /dev/stdout >> run.log 2>&1": the graph goes through the
// descriptor, appended after the log's earlier lines and topofetch's own;
// the log is never replaced.
TEST_P(TopofetchDescriptorNameTest, GraphIsAppendedToTheLogThroughTheDescriptor) {
  const std::string graph = varedBytes(2000);
  auto agent = startAgent({"--graph", writeGraph(graph), "--nodes", "1", "--edges", "0"});
  // Made for the case that names out.link, and harmless to the others, which never use it.
  fs::create_symlink("/dev/stdout", dir_.path() / "out.link");
  const std::string log = dir_.file("run.log");
  writeFile(log, "an earlier line\n");
  struct stat before {};
  ASSERT_EQ(stat(log.c_str(), &before), 0);
  // With O_APPEND every write goes to the current end of the file. Descriptors 1 and 2 are both
  // made from this one, so messages and graph follow each other in the order in which they are
  // written.
  const int logFd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(logFd, 0);
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  int signal = 0;
  const int status =
      runArranged({"127.0.0.1:" + std::to_string(agent->port()), "ops", GetParam().graphfile},
                  dir_.path().string(), {devNull, logFd, logFd}, &signal);
  close(logFd);
  close(devNull);
  EXPECT_EQ(signal, 0);
  EXPECT_EQ(status, 0);
  // The earlier line comes first, then the messages, then the graph. The order shows that the
  // graph is written after the counts, and the earlier line shows that the log was not truncated.
  const std::string want = "an earlier line\n" + connectedLine(agent->port()) +
                           "topofetch: nodes 1\ntopofetch: edges 0\n" + graph;
  const std::string got = readFile(log);
  EXPECT_TRUE(got == want) << firstDifference(want, got);
  struct stat after {};
  ASSERT_EQ(stat(log.c_str(), &after), 0);
  // The log must remain the same file, as the inode shows: a renamed replacement could have the
  // right content and would still be cut off from other writers.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// The names that lead to descriptor 2 reach the same log, since runArranged puts it on both 1 and
// 2.
INSTANTIATE_TEST_SUITE_P(
    Names, TopofetchDescriptorNameTest,
    ::testing::Values(DescriptorName{"standard output's device", "/dev/stdout"},
                      DescriptorName{"standard error's device", "/dev/stderr"},
                      DescriptorName{"a dash", "-"},
                      DescriptorName{"a descriptor by number", "/dev/fd/1"},
                      DescriptorName{"a descriptor of this process in proc", "/proc/self/fd/2"},
                      DescriptorName{"a link of ours to standard output", "out.link"}),
    NameFromWhy());

// ---------------------------------------------------------------------------
// Options, time-outs and IPv6

TEST_F(TopofetchTest, SilentAgentEndsAtTheTimeOutWithStatusOne) {
  // The agent completes the handshake but never answers. The connected line is therefore printed,
  // and the status is 1 and not 255 as for a handshake that never ends.
  auto agent = startAgent({"--silent"});
  plantOldGraph();
  const ProcessResult r =
      topofetch({"-t", "2", "127.0.0.1:" + std::to_string(agent->port()), "ops", "graph.out"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, kExitNoGraph);
  EXPECT_EQ(r.err, connectedLine(agent->port()) +
                       "tarnSendQueryReceiveReply: tarnRecvMessage from 0x100007f failed\n"
                       "topofetch: transaction failed, -1\n"
                       "topofetch: no answer from 127.0.0.1 within 2 s\n");
  EXPECT_EQ(graphOut(), kOldGraph);
}

struct TimeoutPlacement {
  const char *why;
  std::vector<std::string> args;  // "@" stands for 127.0.0.1 and the listener's port
};

class TopofetchTimeoutPlacementTest : public TopofetchTest,
                                      public ::testing::WithParamInterface<TimeoutPlacement> {};

// A listener that never accepts: the TCP connect completes in its backlog and
// the handshake waits for an answer that never comes. The time-out counts
// wherever it stands on the command line.
TEST_P(TopofetchTimeoutPlacementTest, HandshakeThatNeverEndsFailsTheConnectAtTheTimeOut) {
  // The argument true makes the port listen, in contrast to the refused-port test, where it is
  // only bound.
  const LoopbackPort listening(true);
  ASSERT_FALSE(listening.port.empty());
  std::vector<std::string> args = GetParam().args;
  for (std::string &arg : args) {
    // Only an argument that is "@" as a whole is replaced, with the address and the port that this
    // run was given.
    if (arg == "@") arg = "127.0.0.1:" + listening.port;
  }
  const ProcessResult r = topofetch(args);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, kExitFailure);
  EXPECT_EQ(
      r.err,
      "topofetch: no TLS handshake with 127.0.0.1 within 1 s\nFailed to connect to 127.0.0.1\n");
}

// The forms are long and short, the value separate, attached or after an equals sign, placed
// before, between and after the operands. All have to give the same one second in the message.
INSTANTIATE_TEST_SUITE_P(
    Placements, TopofetchTimeoutPlacementTest,
    ::testing::Values(
        TimeoutPlacement{"before the operands", {"--timeout", "1", "@", "ops", "graph.out"}},
        TimeoutPlacement{"between the operands, value attached", {"@", "-t1", "ops", "graph.out"}},
        TimeoutPlacement{"after the operands", {"@", "ops", "graph.out", "-t", "1"}},
        TimeoutPlacement{"after the operands with an equals sign",
                         {"@", "ops", "graph.out", "--timeout=1"}}),
    NameFromWhy());

// An agent (or a proxy) that sends its handshake a byte at a time: every read
// gets a byte long before the time-out, so only a bound on the handshake as a
// whole ends it.
TEST_F(TopofetchTest, TrickledHandshakeEndsAtTheTimeOut) {
  auto agent = startAgent({"--trickle-handshake", "100"});
  const ProcessResult r =
      topofetch({"-t", "2", "127.0.0.1:" + std::to_string(agent->port()), "ops", "graph.out"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, kExitFailure);
  EXPECT_EQ(
      r.err,
      "topofetch: no TLS handshake with 127.0.0.1 within 2 s\nFailed to connect to 127.0.0.1\n");
  EXPECT_FALSE(graphWritten());
}

TEST_F(TopofetchTest, Ipv6AddressInBrackets) {
  auto agent = startAgent(
      {"--ipv6", "--nodes", "7", "--edges", "8", "--graph", writeGraph("digraph { six }")});
  const std::string port = std::to_string(agent->port());
  // The brackets keep the colons of the address apart from the one before the port. The connected
  // line shows the address without them.
  const ProcessResult r = topofetch({"[::1]:" + port, "ops", "graph.out"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err,
            "topofetch: connected to ::1," + port + "\ntopofetch: nodes 7\ntopofetch: edges 8\n");
  EXPECT_EQ(graphOut(), "digraph { six }");
}

// Without a port the default one is reached; the agent can only have it when
// nothing else on this machine holds it.
TEST_F(TopofetchTest, Ipv6AddressInBracketsWithoutAPortReachesTheDefaultPort) {
  std::vector<std::string> args{"--ca",   caFile_, "--idle-timeout", "60", "--ipv6",
                                "--port", "5270",  "--nodes",        "7",  "--edges",
                                "8"};
  // The agent is built directly, because startAgent would record a failure when the port is taken
  // and this test is to be skipped then. The first options repeat the ones that startAgent adds.
  TestAgent agent(args, agentDir_.path().string());
  if (!agent.started()) GTEST_SKIP() << "port 5270 on ::1 is taken: " << agent.error();
  const ProcessResult r = topofetch({"[::1]", "ops", "graph.out"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "topofetch: connected to ::1,5270\ntopofetch: nodes 7\ntopofetch: edges 8\n");
}

TEST_F(TopofetchTest, HostNameIsResolvedAndShownAsWritten) {
  auto agent = startAgent({"--nodes", "1", "--edges", "2"});
  const std::string port = std::to_string(agent->port());
  const ProcessResult r = topofetch({"localhost:" + port, "ops", "graph.out"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // The name is shown as it was typed and not the address it resolved to, so connectedLine does
  // not fit here.
  EXPECT_EQ(r.err, "topofetch: connected to localhost," + port +
                       "\ntopofetch: nodes 1\ntopofetch: edges 2\n");
}

TEST_F(TopofetchTest, VerboseShowsTheLibrarysLines) {
  auto agent = startAgent({"--nodes", "1", "--edges", "2"});
  // In a cluster with the time-out, after the operands.
  const ProcessResult r =
      topofetch({"127.0.0.1:" + std::to_string(agent->port()), "ops", "graph.out", "-vt", "60"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string connectLines =
      "newTarnSessionConnect: TCP connection established\n"
      "newTarnSessionConnect: SSL conn established\n"
      "newTarnSessionConnect: SSL cert verified\n" +
      connectedLine(agent->port());
  // The three steps come in the order in which the connection is made, ahead of the usual
  // connected line. What the library prints between that line and the counts is left open, so only
  // the two ends are compared.
  EXPECT_EQ(r.err.substr(0, connectLines.size()), connectLines) << r.err;
  const std::string counts = "topofetch: nodes 1\ntopofetch: edges 2\n";
  ASSERT_GT(r.err.size(), counts.size());
  EXPECT_EQ(r.err.substr(r.err.size() - counts.size()), counts) << r.err;
}

TEST_F(TopofetchTest, DoubleDashEndsTheOptions) {
  auto agent = startAgent({"--nodes", "1", "--edges", "2"});
  const ProcessResult r =
      topofetch({"--", "127.0.0.1:" + std::to_string(agent->port()), "ops", "graph.out"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, connectedLine(agent->port()) + "topofetch: nodes 1\ntopofetch: edges 2\n");
}

// Operands after the graph file are ignored, as they always were, but no
// longer silently; after "--" an option is such an operand too.
TEST_F(TopofetchTest, ExtraOperandsAreIgnoredWithAWarning) {
  auto agent = startAgent({"--connections", "2", "--nodes", "1", "--edges", "2"});
  const std::string host = "127.0.0.1:" + std::to_string(agent->port());
  const std::string lines =
      connectedLine(agent->port()) + "topofetch: nodes 1\ntopofetch: edges 2\n";

  const ProcessResult extra = topofetch({host, "ops", "graph.out", "more", "-"});
  EXPECT_EQ(extra.exitStatus, 0) << extra.err;
  // Each ignored operand is quoted on its own, and a lone "-" is an operand, not an option. The
  // warning comes before the connected line, so it is given before any connection is made.
  EXPECT_EQ(extra.err, "topofetch: extra arguments ignored: 'more' '-'\n" + lines);

  const ProcessResult afterDashes = topofetch({"--", host, "ops", "graph.out", "-v"});
  EXPECT_EQ(afterDashes.exitStatus, 0) << afterDashes.err;
  // The library's lines are absent, which shows that "-v" after the dashes did not switch on
  // verbose output.
  EXPECT_EQ(afterDashes.err, "topofetch: extra arguments ignored: '-v'\n" + lines);
}

TEST_F(TopofetchTest, HelpListsEveryOptionAndTheExitStatuses) {
  const ProcessResult r = topofetch({"--help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  const std::string usage =
      std::string("usage: ") + TARN_TOPOFETCH_BIN + " [options] host[:port] authenUser graphfile\n";
  EXPECT_EQ(r.out.substr(0, usage.size()), usage);
  // Each text starts with a line end, so it matches only at the start of a line and not somewhere
  // inside a description.
  for (const char *line : {"\n  -t, --timeout SECONDS ", "\n  -v, --verbose ", "\n      --help ",
                           "\n      --version ", "\n  0    ", "\n  1    ", "\n  255  "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{kTestCaFileName});
  // Asked for after the operands, it is the same help and nothing is fetched.
  const ProcessResult late = topofetch({"127.0.0.1:1", "ops", "graph.out", "--help"});
  EXPECT_EQ(late.exitStatus, 0);
  EXPECT_EQ(late.out, r.out);
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{kTestCaFileName});
}

TEST_F(TopofetchTest, VersionNamesTheLibrariesItRunsOn) {
  const ProcessResult r = topofetch({"--version"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  // This test links the same shared libraries as the program.
  const std::string libraries =
      std::string(OpenSSL_version(OPENSSL_VERSION)) + "\nlibxml2 " + LIBXML_DOTTED_VERSION + "\n";
  // In this regex syntax a dot does not match a line end but [^] matches any character.
  // regex_match has to cover the whole output, so the pattern checks the first line and lets
  // everything after it through.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("topofetch [0-9]+\\.[0-9]+\\.[0-9]+\n[^]*")))
      << r.out;
  // The rest after the first line end must be exactly the two library lines.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), libraries);
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{kTestCaFileName});
}

struct BadOptions {
  const char *why;
  std::vector<std::string> args;
  // Compared with the whole of standard error, so a case that expects the usage line has to add it
  // here. A time-out with an invalid value prints its reason alone.
  std::string reason;  // the line before the usage line
};

class TopofetchBadOptionsTest : public TopofetchTest,
                                public ::testing::WithParamInterface<BadOptions> {};

TEST_P(TopofetchBadOptionsTest, PrintTheUsageAndExit255) {
  const ProcessResult r = topofetch(GetParam().args);
  EXPECT_EQ(r.exitStatus, kExitFailure);
  EXPECT_EQ(r.err, GetParam().reason);
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{kTestCaFileName});
}

// Stands before the list that uses it, because objects at namespace scope in one source file are
// initialised in the order of their definitions. This short usage line has no "[options]", unlike
// the first line of the help.
const std::string kUsageLine =
    std::string("usage: ") + TARN_TOPOFETCH_BIN + " host[:port] authenUser graphfile\n";

// In "-t-1" the rest of the argument is the value, so "-1" is reported as a bad time-out and not
// as an unknown option. For the cluster "-vx" only the letter that is unknown is named. One case
// puts an unknown option after the operands, where it must still be refused.
INSTANTIATE_TEST_SUITE_P(
    Options, TopofetchBadOptionsTest,
    ::testing::Values(
        BadOptions{"an unknown option",
                   {"-x", "127.0.0.1:1", "ops", "graph.out"},
                   "topofetch: unknown option '-x'\n" + kUsageLine},
        BadOptions{"an unknown long option",
                   {"--colour", "127.0.0.1:1", "ops", "graph.out"},
                   "topofetch: unknown option '--colour'\n" + kUsageLine},
        BadOptions{"a time-out without its number",
                   {"-t"},
                   "topofetch: option '-t' needs a number of seconds\n" + kUsageLine},
        BadOptions{"a time-out that is no number",
                   {"--timeout", "soon", "127.0.0.1:1", "ops", "graph.out"},
                   "topofetch: invalid time-out 'soon'\n"},
        BadOptions{"a negative time-out",
                   {"-t-1", "127.0.0.1:1", "ops", "graph.out"},
                   "topofetch: invalid time-out '-1'\n"},
        BadOptions{"options leave too few arguments", {"-v", "127.0.0.1:1", "ops"}, kUsageLine},
        BadOptions{"an unknown option after the operands",
                   {"127.0.0.1:1", "ops", "graph.out", "-x"},
                   "topofetch: unknown option '-x'\n" + kUsageLine},
        BadOptions{"an unknown letter in a cluster",
                   {"-vx", "127.0.0.1:1", "ops", "graph.out"},
                   "topofetch: unknown option '-x'\n" + kUsageLine},
        BadOptions{"a time-out without its number after the operands",
                   {"127.0.0.1:1", "ops", "graph.out", "--timeout"},
                   "topofetch: option '--timeout' needs a number of seconds\n" + kUsageLine},
        BadOptions{"an option without value given one",
                   {"--verbose=yes", "127.0.0.1:1", "ops", "graph.out"},
                   "topofetch: option '--verbose' takes no value\n" + kUsageLine}),
    NameFromWhy());

// The progress line is for a person at a terminal: under a pseudo-terminal
// a slow reply shows it and erases it before the counts; in a pipe the
// output is what it always was.
class TopofetchProgressTest : public TopofetchTest {
 protected:
  // About 400 KiB on the wire in 16 KiB records a tenth of a second apart:
  // over two seconds.
  std::unique_ptr<TestAgent> startSlowAgent() {
    // 300000 bytes become 400000 base64 characters, about 391 KiB with the rest of the document.
    // In pieces of 16384 bytes that makes 25 records, and the pauses between them add up to about
    // 2.4 seconds.
    graph_ = varedBytes(300000);
    return startAgent({"--graph", writeGraph(graph_), "--nodes", "3", "--edges", "4", "--chunk",
                       "16384", "--chunk-pause", "100"});
  }
  // Kept in the fixture, so that the test can compare the graph file with what the agent sent.
  std::string graph_;
};

TEST_F(TopofetchProgressTest, ShownAndErasedUnderATerminal) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script (util-linux) is not installed";
  auto agent = startSlowAgent();
  const std::string command = std::string(TARN_TOPOFETCH_BIN) +
                              " 127.0.0.1:" + std::to_string(agent->port()) + " ops graph.out";
  // script runs the command under a pseudo-terminal and copies what appears there to its own
  // output, so topofetch's standard error arrives in r.out. The e flag passes on the command's
  // exit status, and /dev/null takes the typescript file.
  const ProcessResult r = runProcess(
      {"/usr/bin/script", "-qec", command, "/dev/null"},
      {.workDir = dir_.path().string(), .extraEnv = {}, .timeout = std::chrono::seconds(120)});
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  // The terminal turns each line end into \r\n.
  const std::string connected = connectedLine(agent->port());
  const std::string head = connected.substr(0, connected.size() - 1) + "\r\n";
  const std::string tail = "\rtopofetch: nodes 3\r\ntopofetch: edges 4\r\n";
  // Makes sure that head and tail do not overlap, so that the length computed for the middle part
  // cannot wrap below zero.
  ASSERT_GT(r.out.size(), head.size() + tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  const std::string middle = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  // The progress line starts with a carriage return, which lets each update overwrite the one
  // before. The pattern asks for a total between 300 and 399.9 KiB, which fits the size on the
  // wire and not the 293 KiB of the decoded graph.
  EXPECT_TRUE(std::regex_search(
      middle, std::regex("^\rtopofetch: [0-9.]+ [KM]?i?B of 3[0-9]{2}\\.[0-9] KiB \\([0-9]+%\\), "
                         "[0-9.]+ [KM]?i?B/s, [0-9]+:[0-9]{2} left")))
      << middle;
  // The last update must show the transfer as complete before the line is erased.
  EXPECT_NE(middle.find("(100%)"), std::string::npos) << middle;
  // Erased: blanks over the last line, and back to its start.
  EXPECT_TRUE(std::regex_search(middle, std::regex("left\r {40,}$"))) << middle;
  const std::string got = graphOut();
  EXPECT_TRUE(got == graph_) << firstDifference(graph_, got);
}

TEST_F(TopofetchProgressTest, AbsentInAPipe) {
  auto agent = startSlowAgent();
  const ProcessResult r = fetchFrom(*agent);
  EXPECT_EQ(r.exitStatus, 0);
  // The whole output is compared, so a single progress update would fail the test even though the
  // reply is just as slow as under the terminal.
  EXPECT_EQ(r.err, connectedLine(agent->port()) + "topofetch: nodes 3\ntopofetch: edges 4\n");
}

}  // namespace
}  // namespace tarn::test
