/*
 * Checks how topofetch asks an agent for a graph and what it does with the answer.
 * composeSubgraphQuery is compared field by field with the expected request. For
 * handleSubgraphReply, Reply builds an answer by hand, handle runs the function with its output
 * captured, and the test then looks at the messages, the status and the graph file. One test sends
 * replies through the real encoder and decoder instead. The last part is about the file itself:
 * its mode, links, failed writes and FIFOs. Some tests change the umask, a resource limit or a
 * signal action, which belong to the whole process, and put them back.
 */
#include "subgraph.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tarn/base64.h>
#include <tarn/tarn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/hex.h"
#include "support/param_names.h"
#include "support/temp_dir.h"

namespace {

using tarn::test::hex;

using namespace std::string_view_literals;
using tarn::test::CapturedOutput;
using tarn::test::readFile;
using tarn::test::ScopedTempDir;
using tarn::test::writeFile;

// A graph with zero bytes in it, and its text.
constexpr std::string_view kGraph = "digraph\0{a->b}\n\0\xff\x01"sv;

// Builds the string from the returned size, then releases the encoder's buffer, which the caller
// owns.
std::string base64Of(std::string_view bytes) {
  int size = 0;
  char *text = base64_encode(reinterpret_cast<const u_char *>(bytes.data()),
                             static_cast<int>(bytes.size()), &size);
  std::string out(text, static_cast<size_t>(size));
  std::free(text);
  return out;
}

// A reply record filled by hand, holding its variables by value.
class Reply {
 public:
  // Chains one record per name and value. vars_ gets its full size before any address is taken and
  // never grows afterwards; a reallocation would leave next, varList and varListTail dangling.
  explicit Reply(std::vector<std::pair<std::string, std::string>> vars) : vars_(vars.size()) {
    std::memset(&pdu_, 0, sizeof pdu_);
    pdu_.msgType = Response;
    pdu_.errorStatus = noError;
    for (size_t i = 0; i < vars.size(); ++i) {
      tarnVariable_t &v = vars_[i];
      std::memset(&v, 0, sizeof v);
      std::snprintf(v.varName.mibName, sizeof v.varName.mibName, "orrery");
      std::snprintf(v.varName.objName, sizeof v.varName.objName, "%s", vars[i].first.c_str());
      v.varSyntax = displayString;
      // The copy is cut to the width of valueStr, but valueStrLen below takes the full length. A
      // longer value must therefore go through valueBuf, as the tests with big graphs do.
      std::snprintf(v.valueStr, sizeof v.valueStr, "%s", vars[i].second.c_str());
      v.valueStrLen = static_cast<int>(vars[i].second.size());
      // The last record keeps the null next that memset gave it, which ends the list.
      if (i + 1 < vars.size()) v.next = &vars_[i + 1];
    }
    pdu_.numberVariables = static_cast<uint32_t>(vars_.size());
    // With no variables both ends of the list are null, as in a cleared record.
    pdu_.varList = vars_.empty() ? nullptr : &vars_.front();
    pdu_.varListTail = vars_.empty() ? nullptr : &vars_.back();
  }

  // The records point into vars_, whose block a move keeps and a copy would not.
  Reply(Reply &&) = default;
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;

  tarnPdu_t *pdu() { return &pdu_; }
  // Lets a test spoil one record after the list is built; the index must be below the number of
  // variables given.
  tarnVariable_t &var(size_t i) { return vars_[i]; }

 private:
  tarnPdu_t pdu_;
  std::vector<tarnVariable_t> vars_;
};

// A complete answer that leads to a written graph; tests change one thing in it to see what that
// alone does.
Reply goodReply() {
  return Reply({{"numGraphNodes", "12"}, {"numGraphEdges", "30"}, {"subGraph", base64Of(kGraph)}});
}

struct Handled {
  std::string err;
  std::string out;
  int status = -1;  // 0: graph written; 1: not
};

// result is what the transaction returned: 1 for an answer, negative for a failure. The captured
// text is fetched while the capture object still exists, so nothing the function printed reaches
// the test's own output.
Handled handle(int result, tarnPdu_t *reply, const std::string &graphfile) {
  CapturedOutput captured;
  const int status = handleSubgraphReply(result, reply, graphfile.c_str());
  return {captured.err(), captured.out(), status};
}

constexpr char kNotTheGraph[] = "topofetch: the reply is not the three graph variables\n";

// ---------------------------------------------------------------------------
// The request

TEST(ComposeSubgraphQuery, FillsTheRequestAndClearsTheReply) {
  tarnPdu_t request, reply;
  tarnVariable_t vars[3];
  // Garbage everywhere, so that every field the request does not name must
  // have been cleared.
  std::memset(&request, 0xa5, sizeof request);
  std::memset(&reply, 0xa5, sizeof reply);
  std::memset(vars, 0xa5, sizeof vars);

  // The message ID is the time in whole seconds, which may tick over during the call, so it is
  // checked against a range and not one value.
  const time_t before = std::time(nullptr);
  composeSubgraphQuery(&request, &vars[0], &vars[1], &vars[2], &reply);
  const time_t after = std::time(nullptr);

  EXPECT_EQ(request.msgType, GetRequest);
  // The clock as read while composing: between two readings around the call.
  EXPECT_GE(request.messageID, static_cast<int64_t>(before));
  EXPECT_LE(request.messageID, static_cast<int64_t>(after));
  EXPECT_EQ(request.errorStatus, noError);
  EXPECT_EQ(request.errorIndex, 0u);
  EXPECT_STREQ(request.tableMib, "");
  EXPECT_STREQ(request.tableName, "");
  EXPECT_STREQ(request.tableKey, "");
  EXPECT_EQ(request.maxRows, 0);
  EXPECT_EQ(request.numberVariables, 3u);
  // The three records belong to the caller and are linked, not copied, so they must outlive the
  // request.
  EXPECT_EQ(request.varList, &vars[0]);
  EXPECT_EQ(request.varListTail, &vars[2]);

  const char *names[] = {"numGraphNodes", "numGraphEdges", "subGraph"};
  for (int i = 0; i < 3; ++i) {
    // The expected record is built from zeros and compared as raw bytes. That includes the bytes
    // after each string's end and any padding, so the function has to clear a whole record before
    // it fills in the names.
    tarnVariable_t expected;
    std::memset(&expected, 0, sizeof expected);
    std::strcpy(expected.varName.mibName, "orrery");
    std::strcpy(expected.varName.objName, names[i]);
    // A request names the variables and carries no values.
    expected.varSyntax = nullSyntax;
    expected.next = i < 2 ? &vars[i + 1] : nullptr;
    EXPECT_EQ(std::memcmp(&vars[i], &expected, sizeof expected), 0) << "variable " << names[i];
  }

  tarnPdu_t cleared;
  // A reply left as garbage could be taken for an answer if the transaction failed before filling
  // it.
  std::memset(&cleared, 0, sizeof cleared);
  EXPECT_EQ(std::memcmp(&reply, &cleared, sizeof cleared), 0) << "reply must be all zero";
}

// ---------------------------------------------------------------------------
// The reply

TEST(HandleSubgraphReply, PrintsCountsAndWritesGraphWithZeroBytes) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("graph.out");
  Reply reply = goodReply();
  const Handled h = handle(1, reply.pdu(), graphfile);
  EXPECT_EQ(h.err, "topofetch: nodes 12\ntopofetch: edges 30\n");
  EXPECT_EQ(h.out, "");
  EXPECT_EQ(h.status, 0);
  // Comparing in hex keeps the zero and non-printing bytes readable when the test fails.
  EXPECT_EQ(hex(readFile(graphfile)), hex(kGraph));
}

// Replies after which one line says why and no file appears.
struct RefusedCase {
  const char *why;
  Reply reply;
  std::string err;
};

TEST(HandleSubgraphReply, ErrorRepliesAndWrongVariableCountsSayWhyAndWriteNothing) {
  const std::string graph = base64Of(kGraph);
  Reply noSuchNameReply = goodReply();
  noSuchNameReply.pdu()->errorStatus = noSuchName;
  noSuchNameReply.pdu()->errorIndex = 3;
  Reply otherError = goodReply();
  otherError.pdu()->errorStatus = genError;
  Reply invalid = goodReply();
  invalid.pdu()->errorStatus = invalidErrorType;
  // Above 2147483647, so an index printed as a signed int would come out negative.
  invalid.pdu()->errorIndex = 4000000000u;

  // Reply can be moved but not copied, so the altered replies are moved into the array and must
  // not be used by their old names afterwards.
  RefusedCase cases[] = {
      {"agent answered noSuchName", std::move(noSuchNameReply),
       "topofetch: agent answered noSuchName (index 3)\n"},
      {"any status but noError", std::move(otherError),
       "topofetch: agent answered genError (index 0)\n"},
      {"the status that has no name, and an index above the int range", std::move(invalid),
       "topofetch: agent answered error status -1 (index 4000000000)\n"},
      {"two variables, though the names match",
       Reply({{"numGraphNodes", "12"}, {"numGraphEdges", "30"}}), kNotTheGraph},
      {"four variables, though the first three match",
       Reply({{"numGraphNodes", "12"},
              {"numGraphEdges", "30"},
              {"subGraph", graph},
              {"subGraph", graph}}),
       kNotTheGraph},
      {"an empty reply", Reply({}), kNotTheGraph},
  };
  for (auto &c : cases) {
    ScopedTempDir dir;
    const std::string graphfile = dir.file("graph.out");
    const Handled h = handle(1, c.reply.pdu(), graphfile);
    EXPECT_EQ(h.err, c.err) << c.why;
    EXPECT_EQ(h.out, "") << c.why;
    EXPECT_EQ(h.status, 1) << c.why;
    EXPECT_FALSE(std::filesystem::exists(graphfile)) << c.why;
  }
}

// The count field and the list can disagree. The function has to stop where the list ends, even if
// the count promises more.
TEST(HandleSubgraphReply, CountClaimingThreeOverAShorterListStops) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("graph.out");
  Reply reply({{"numGraphNodes", "12"}, {"numGraphEdges", "30"}});
  // The count passes the check for three variables, so both count lines are printed before the
  // third record turns out to be absent.
  reply.pdu()->numberVariables = 3;
  EXPECT_EQ(handle(1, reply.pdu(), graphfile).err,
            std::string("topofetch: nodes 12\ntopofetch: edges 30\n") + kNotTheGraph);
  EXPECT_FALSE(std::filesystem::exists(graphfile));

  // Here the list is null from the start, so not even the first line may appear.
  Reply none({});
  none.pdu()->numberVariables = 3;
  const Handled h = handle(1, none.pdu(), graphfile);
  EXPECT_EQ(h.err, kNotTheGraph);
  EXPECT_EQ(h.status, 1);
  EXPECT_FALSE(std::filesystem::exists(graphfile));
}

// Each position is compared with its own expected name. A wrong name in the first two only drops
// that line; a wrong third name means there is no graph, so the status is 1 and no file is made.
// Swapping the first two therefore silences both lines and still writes the graph.
TEST(HandleSubgraphReply, MisnamedVariableSuppressesOnlyItsOwnStep) {
  struct Case {
    const char *names[3];
    const char *err;
    bool file;
    const char *why;
  };
  const Case cases[] = {
      {{"numGraphNode", "numGraphEdges", "subGraph"},
       "topofetch: edges 30\n",
       true,
       "only the first misnamed: edges line and file"},
      {{"numGraphNodes", "NumGraphEdges", "subGraph"},
       "topofetch: nodes 12\n",
       true,
       "second misnamed (case matters): nodes line and file"},
      {{"numGraphNodes", "numGraphEdges", "subgraph"},
       "topofetch: nodes 12\ntopofetch: edges 30\n"
       "topofetch: the reply is not the three graph variables\n",
       false,
       "third misnamed: both lines, no file"},
      {{"numGraphEdges", "numGraphNodes", "subGraph"}, "", true, "first two swapped: no lines"},
      {{"numGraphNodes ", "numGraphEdges", "subGraph"},
       "topofetch: edges 30\n",
       true,
       "a trailing blank is another name"},
  };
  const std::string graph = base64Of(kGraph);
  for (const auto &c : cases) {
    ScopedTempDir dir;
    const std::string graphfile = dir.file("graph.out");
    Reply reply({{c.names[0], "12"}, {c.names[1], "30"}, {c.names[2], graph}});
    const Handled h = handle(1, reply.pdu(), graphfile);
    EXPECT_EQ(h.err, c.err) << c.why;
    // The status follows the graph alone: a count that was not printed does not make the run fail.
    EXPECT_EQ(h.status, c.file ? 0 : 1) << c.why;
    EXPECT_EQ(std::filesystem::exists(graphfile), c.file) << c.why;
    if (c.file) {
      EXPECT_EQ(hex(readFile(graphfile)), hex(kGraph)) << c.why;
    }
  }
}

// The counts are printed as text and never converted, and the graph is decoded whatever its syntax
// says.
TEST(HandleSubgraphReply, KeysSyntaxAndValuesOfTheCountsAreNotLookedAt) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("graph.out");
  Reply reply = goodReply();
  for (size_t i = 0; i < 3; ++i) {
    std::strcpy(reply.var(i).varName.key, "row.7");
    reply.var(i).varSyntax = binaryString;
  }
  std::strcpy(reply.var(0).valueStr, "not a number");
  EXPECT_EQ(handle(1, reply.pdu(), graphfile).err,
            "topofetch: nodes not a number\ntopofetch: edges 30\n");
  EXPECT_EQ(hex(readFile(graphfile)), hex(kGraph));
}

// Only a Response answers the request, and only variables of MIB orrery are
// the graph's: anything else is not the graph, whatever the object names.
TEST(HandleSubgraphReply, ReplyOfAnotherTypeOrMibIsNotTheGraph) {
  struct Case {
    const char *why;
    tarnMessageType_t type;
    const char *mibs[3];
  };
  const Case cases[] = {
      {"a GetRequest", GetRequest, {"orrery", "orrery", "orrery"}},
      {"a Trap", Trap, {"orrery", "orrery", "orrery"}},
      {"no type at all", invalidMsgType, {"orrery", "orrery", "orrery"}},
      {"every variable of MIB core", Response, {"core", "core", "core"}},
      {"only the graph of another MIB", Response, {"orrery", "orrery", "core"}},
      {"only the edges count of another MIB", Response, {"orrery", "core", "orrery"}},
      {"the MIB in other letter case", Response, {"Orrery", "orrery", "orrery"}},
      {"an empty MIB", Response, {"orrery", "", "orrery"}},
  };
  for (const Case &c : cases) {
    ScopedTempDir dir;
    const std::string graphfile = dir.file("graph.out");
    Reply reply = goodReply();
    reply.pdu()->msgType = c.type;
    for (size_t i = 0; i < 3; ++i) std::strcpy(reply.var(i).varName.mibName, c.mibs[i]);
    const Handled h = handle(1, reply.pdu(), graphfile);
    EXPECT_EQ(h.err, kNotTheGraph) << c.why;
    EXPECT_EQ(h.status, 1) << c.why;
    EXPECT_FALSE(std::filesystem::exists(graphfile)) << c.why;
  }
}

TEST(HandleSubgraphReply, DecodesValueBufNotValueStr) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("graph.out");
  // A graph whose text is too long for valueStr, as the decoder stores it.
  std::string big(5000, '\0');
  // The multiples of 7 modulo 256 pass through every byte value before they repeat, so the graph
  // holds each of them many times.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string text = base64Of(big);
  // 5000 bytes make 1667 groups of four characters, 6668 in all, which is more than valueStr
  // takes.
  ASSERT_GT(text.size(), 4095u);

  Reply reply = goodReply();
  tarnVariable_t &graph = reply.var(2);
  // A valid base64 text, so that reading the wrong field would yield a wrong graph and not just an
  // error.
  std::strcpy(graph.valueStr, base64Of("decoy").c_str());  // must not be looked at
  // One byte more than the text, for the terminating zero that is copied with it.
  graph.valueBuf = static_cast<u_char *>(std::malloc(text.size() + 1));
  std::memcpy(graph.valueBuf, text.c_str(), text.size() + 1);
  graph.valueStrLen = static_cast<int>(text.size());

  handle(1, reply.pdu(), graphfile);
  EXPECT_EQ(hex(readFile(graphfile)), hex(big));
  // The buffer remains the test's to release: Reply has no destructor for it, and handling a reply
  // does not free it.
  std::free(graph.valueBuf);
}

// An empty value is a valid, empty graph, not a missing one. It has to replace old contents, or a
// stale graph would pass for the new answer.
TEST(HandleSubgraphReply, EmptyValueLeavesAnEmptyFile) {
  struct Case {
    bool existing;
    const char *why;
  };
  for (const Case c :
       {Case{false, "the file is created"}, Case{true, "an old file is truncated"}}) {
    ScopedTempDir dir;
    const std::string graphfile = dir.file("graph.out");
    if (c.existing) writeFile(graphfile, "old graph contents");
    Reply reply({{"numGraphNodes", "0"}, {"numGraphEdges", "0"}, {"subGraph", ""}});
    EXPECT_EQ(handle(1, reply.pdu(), graphfile).err, "topofetch: nodes 0\ntopofetch: edges 0\n")
        << c.why;
    ASSERT_TRUE(std::filesystem::exists(graphfile)) << c.why;
    EXPECT_EQ(readFile(graphfile), "") << c.why;
  }
}

TEST(HandleSubgraphReply, ExistingFileIsReplacedNotAppended) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("graph.out");
  // The old content is longer than the new graph, so a file written over without being cut would
  // show a tail of it.
  writeFile(graphfile, std::string(1000, 'o'));
  Reply reply = goodReply();
  handle(1, reply.pdu(), graphfile);
  EXPECT_EQ(hex(readFile(graphfile)), hex(kGraph));
}

// The counts are printed before the file is opened, so they appear even though the graph cannot be
// stored.
TEST(HandleSubgraphReply, UnopenableFileSaysWhy) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("no/such/dir/graph.out");
  Reply reply = goodReply();
  const Handled h = handle(1, reply.pdu(), graphfile);
  EXPECT_EQ(h.err, "topofetch: nodes 12\ntopofetch: edges 30\ntopofetch: cannot write " +
                       graphfile + ": No such file or directory\n");
  EXPECT_EQ(h.status, 1);
  EXPECT_FALSE(std::filesystem::exists(graphfile));
}

// Only a negative result counts as a failed transaction, and its number is printed. With 0 the
// function goes on to examine the reply, which is empty here and refused for that reason.
TEST(HandleSubgraphReply, FailedTransactionIsReported) {
  struct Case {
    int result;
    const char *err;
    const char *why;
  };
  const Case cases[] = {
      {-1, "topofetch: transaction failed, -1\n", "failure"},
      {-2, "topofetch: transaction failed, -2\n", "request not sent"},
      {0, kNotTheGraph, "zero is not a failure: the empty reply is the reason"},
  };
  for (const auto &c : cases) {
    ScopedTempDir dir;
    const std::string graphfile = dir.file("graph.out");
    tarnPdu_t cleared;
    std::memset(&cleared, 0, sizeof cleared);
    const Handled h = handle(c.result, &cleared, graphfile);
    EXPECT_EQ(h.err, c.err) << c.why;
    EXPECT_EQ(h.status, 1) << c.why;
    EXPECT_FALSE(std::filesystem::exists(graphfile)) << c.why;
  }
}

// A document refused after its variables were read leaves them in the
// record; the graph they hold is not written over the old one.
TEST(HandleSubgraphReply, FailedTransactionWithFilledReplyKeepsTheOldGraph) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("graph.out");
  writeFile(graphfile, "old graph");
  // On its own this reply would be written, so the negative result is the one thing that stops it.
  Reply reply = goodReply();
  const Handled h = handle(-1, reply.pdu(), graphfile);
  EXPECT_EQ(h.err, "topofetch: transaction failed, -1\n");
  EXPECT_EQ(readFile(graphfile), "old graph");
  EXPECT_EQ(h.status, 1);
}

TEST(HandleSubgraphReply, OverstatedLengthDoesNotReadPastValueStr) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("graph.out");
  Reply reply = goodReply();
  // 2^30 is far beyond the array, so the length has to be limited to the width of valueStr before
  // decoding.
  reply.var(2).valueStrLen = 1 << 30;  // a broken record; ASan watches the read
  // The 18 bytes of kGraph encode to 24 characters, so the first zero after them, and the offset
  // in the message, is at 24.
  const std::string text = base64Of(kGraph);
  // The text read is valueStr's whole width, the zeros after the value too.
  EXPECT_EQ(handle(1, reply.pdu(), graphfile).err,
            "topofetch: nodes 12\ntopofetch: edges 30\ntopofetch: the graph value is not base64 "
            "(a character outside the alphabet, 0x00, at offset " +
                std::to_string(text.size()) + ")\n");
  EXPECT_FALSE(std::filesystem::exists(graphfile));
}

// The same reply as the agent sends it, through the encoder and the decoder:
// short counts land in valueStr, a graph of 4096 characters or more in
// valueBuf.
TEST(HandleSubgraphReply, DecodedRepliesWriteTheGraph) {
  // 6000 zeros and 15 characters make 6015 bytes, or 8020 characters of base64.
  const std::string bigGraph = std::string(6000, '\0') + "digraph { big }";
  for (const std::string_view graph : {kGraph, std::string_view(bigGraph)}) {
    Reply sent({{"numGraphNodes", "12"}, {"numGraphEdges", "30"}, {"subGraph", ""}});
    const std::string text = base64Of(graph);
    // Only lends the buffer of text to the record: text must live until the message is built, and
    // sent must not be passed to tarnPduCleanup, which would free memory it does not own.
    sent.var(2).valueBuf = reinterpret_cast<u_char *>(const_cast<char *>(text.c_str()));
    sent.var(2).valueStrLen = static_cast<int>(text.size());
    std::vector<u_char> doc(1 << 16);
    const int length =
        buildTarnMessage(sent.pdu(), doc.data(), static_cast<int>(doc.size()), nullptr);
    ASSERT_GT(length, 0);

    tarnPdu_t reply;
    // The parser is given a cleared record, as the function that composes the request leaves it.
    std::memset(&reply, 0, sizeof reply);
    ASSERT_EQ(parseTarnMessage(doc.data(), length, &reply), 1);
    // The graph is the last variable, so varListTail is its record. Its 24 characters fit in
    // valueStr in the first round; the 8020 of the second need valueBuf. Without this check both
    // rounds might take the same path unnoticed.
    EXPECT_EQ(reply.varListTail->valueBuf != nullptr, text.size() >= TARN_VALUE_STR_LEN);
    ScopedTempDir dir;
    const std::string graphfile = dir.file("graph.out");
    EXPECT_EQ(handle(1, &reply, graphfile).err, "topofetch: nodes 12\ntopofetch: edges 30\n");
    EXPECT_EQ(hex(readFile(graphfile)), hex(graph));
    // Releases what the parser allocated, once the graph has been compared.
    tarnPduCleanup(&reply);
  }
}

// ---------------------------------------------------------------------------
// The graph file

namespace fs = std::filesystem;

// Sorted because a directory is listed in no fixed order. Tests compare the whole list, so a
// temporary file left behind shows up as an extra name.
std::vector<std::string> namesIn(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Drops the file type and keeps the permission, set-ID and sticky bits. It follows links, so it
// reports on the file at the end of one.
mode_t modeOf(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for the lifetime of the object.
class ScopedUmask {
 public:
  // umask returns the previous mask, which is kept for the destructor. The mask is shared by all
  // threads, so no other thread should create files meanwhile.
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }
  ScopedUmask(const ScopedUmask &) = delete;
  ScopedUmask &operator=(const ScopedUmask &) = delete;

 private:
  mode_t saved_;
};

// Gives each test its own directory, a call that writes the good reply to a given path, and the
// two count lines that come before any message about the file.
class GraphFileTest : public ::testing::Test {
 protected:
  Handled write(const std::string &graphfile) {
    Reply reply = goodReply();
    return handle(1, reply.pdu(), graphfile);
  }
  std::string lines(const std::string &tail = "") const {
    return "topofetch: nodes 12\ntopofetch: edges 30\n" + tail;
  }
  ScopedTempDir dir_;
};

TEST_F(GraphFileTest, NewFileGetsTheModeFopenGivesAndNothingElseIsLeft) {
  // A new file starts from 0666, and 0666 without the bits of 027 is 0640.
  ScopedUmask mask(027);
  const std::string graphfile = dir_.file("graph.out");
  const Handled h = write(graphfile);
  EXPECT_EQ(h.err, lines());
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(modeOf(graphfile), 0640u);
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"graph.out"});
}

TEST_F(GraphFileTest, ReplacedFileKeepsItsMode) {
  // Under this mask a new file would get 0644, so 0604 can only come from the file that was
  // replaced.
  ScopedUmask mask(022);
  const std::string graphfile = dir_.file("graph.out");
  writeFile(graphfile, "old");
  ASSERT_EQ(chmod(graphfile.c_str(), 0604), 0);
  EXPECT_EQ(write(graphfile).status, 0);
  EXPECT_EQ(hex(readFile(graphfile)), hex(kGraph));
  EXPECT_EQ(modeOf(graphfile), 0604u);
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"graph.out"});
}

// A link is followed as fopen follows it: the file at its end is replaced
// (or created), the link itself stays a link.
TEST_F(GraphFileTest, SymbolicLinksLeadToTheFileTheyName) {
  struct Case {
    const char *why;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it points to
    bool targetExists;
  };
  const Case cases[] = {
      {"an absolute link to a file in another directory",
       {{"graph.out", "@/real/graph.dot"}},
       true},
      {"a relative link into a subdirectory", {{"graph.out", "real/graph.dot"}}, true},
      {"a dangling link creates the file it names", {{"graph.out", "real/graph.dot"}}, false},
      {"a chain of links, relative to each link's own directory",
       {{"graph.out", "real/step"}, {"real/step", "graph.dot"}},
       true},
  };
  // Each case has its own directory, so links and graphs of one case cannot affect the next.
  for (const auto &c : cases) {
    ScopedTempDir dir;
    fs::create_directory(dir.path() / "real");
    const std::string target = dir.file("real/graph.dot");
    if (c.targetExists) writeFile(target, "an older graph, longer than the new one");
    for (const auto &[name, to] : c.links) {
      // "@/" stands for the test's directory and makes an absolute target; anything else is stored
      // as written and resolved from the link's own directory. In the chain, graph.out leads to
      // real/step, whose target graph.dot then means real/graph.dot and not a file at the top.
      const std::string where = to.starts_with('@') ? dir.file(to.substr(2)) : to;
      fs::create_symlink(where, dir.path() / name);
    }
    const Handled h = write(dir.file("graph.out"));
    EXPECT_EQ(h.err, lines()) << c.why;
    EXPECT_EQ(h.status, 0) << c.why;
    // Renaming a new file over the link would turn it into a regular file and leave the target
    // old.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "graph.out")) << c.why;
    EXPECT_EQ(hex(readFile(target)), hex(kGraph)) << c.why;
    // The exact list also shows that no temporary file stays in the target's directory; the next
    // check does the same for the link's.
    std::vector<std::string> realNames{"graph.dot"};
    if (c.links.size() > 1) realNames.push_back("step");
    EXPECT_EQ(namesIn(dir.path() / "real"), realNames) << c.why;
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"graph.out", "real"})) << c.why;
  }
}

struct Unwritable {
  const char *why;
  std::string path;  // "@" stands for the test's directory
  std::string reason;
};

// Combines the directory and helpers of the fixture with one Unwritable target per run.
class GraphFileUnwritableTest : public GraphFileTest,
                                public ::testing::WithParamInterface<Unwritable> {};

TEST_P(GraphFileUnwritableTest, SaysWhyAndLeavesNothingBehind) {
  // The directory and the looping links are made for every target, needed or not, so the same
  // three names are expected at the end of each run.
  fs::create_directory(dir_.path() / "dir");
  // Each link names the other, so resolving either one never ends and the system gives up with an
  // error.
  fs::create_symlink("loop.b", dir_.path() / "loop.a");
  fs::create_symlink("loop.a", dir_.path() / "loop.b");
  std::string path = GetParam().path;
  // Removes only the "@", as the slash after it joins the two parts.
  if (path.starts_with('@')) path = dir_.path().string() + path.substr(1);
  const Handled h = write(path);
  EXPECT_EQ(h.err, lines("topofetch: cannot write " + path + ": " + GetParam().reason + "\n"));
  EXPECT_EQ(h.status, 1);
  EXPECT_EQ(namesIn(dir_.path()), (std::vector<std::string>{"dir", "loop.a", "loop.b"}));
  // A temporary file for the directory target could have been put inside it, where the listing
  // above would not show it.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "dir"));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, GraphFileUnwritableTest,
    ::testing::Values(
        Unwritable{"a directory as the graph file", "@/dir", "Is a directory"},
        Unwritable{"a missing directory", "@/none/graph.out", "No such file or directory"},
        Unwritable{"a device that is always full", "/dev/full", "No space left on device"},
        Unwritable{"links that lead in a circle", "@/loop.a", "Too many levels of symbolic links"},
        Unwritable{"a name below links that lead in a circle", "@/loop.a/graph.out",
                   "Too many levels of symbolic links"}),
    tarn::test::NameFromWhy());

// A write that fails half-way, here at the file size limit, leaves the old
// graph as it was and no half-written file beside it.
TEST_F(GraphFileTest, FailedWriteLeavesTheOldGraphUntouched) {
  const std::string graphfile = dir_.file("graph.out");
  const std::string old = "the old graph, whole";
  writeFile(graphfile, old);
  Reply reply = goodReply();
  // The decoded graph has 100000 bytes, twice the limit set below, so the write starts and then
  // fails.
  const std::string big = base64Of(std::string(100000, 'g'));
  reply.var(2).valueBuf = reinterpret_cast<u_char *>(const_cast<char *>(big.c_str()));
  reply.var(2).valueStrLen = static_cast<int>(big.size());

  Handled h;
  {
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write that
    // passes the limit fails with an error that can be reported.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
    rlimit limit{}, savedLimit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &savedLimit), 0);
    limit = savedLimit;
    // Only the soft limit is lowered; an unprivileged process may raise it again up to the hard
    // limit, but could not restore a lowered hard limit.
    limit.rlim_cur = 50000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    h = handle(1, reply.pdu(), graphfile);
    // The limit is lifted before the signal gets its old action back, so no write in between can
    // end the process.
    setrlimit(RLIMIT_FSIZE, &savedLimit);
    sigaction(SIGXFSZ, &saved, nullptr);
  }
  EXPECT_EQ(h.err, lines("topofetch: cannot write " + graphfile + ": File too large\n"));
  EXPECT_EQ(h.status, 1);
  EXPECT_EQ(readFile(graphfile), old);
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"graph.out"});
}

// A FIFO is written directly: its reader gets the graph and the FIFO stays.
TEST_F(GraphFileTest, FifoIsWrittenDirectly) {
  const std::string fifo = dir_.file("graph.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // Opening a FIFO normally blocks until the other end is opened too, so the reader needs a thread
  // of its own; on one thread the test would hang.
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    if (fd < 0) return;
    // The loop ends when read returns 0, which happens once the writer has closed its end.
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
  });
  const Handled h = write(fifo);
  // The thread fills got, so it must have finished before got is compared.
  reader.join();
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(hex(got), hex(kGraph));
  // Replacing the FIFO by a regular file would keep this name but leave the reader without data,
  // so the contents are compared as well.
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"graph.fifo"});
}

}  // namespace
