/*
 * Checks both ends of the graph query: that composeSubgraphQuery fills a request of three chained
 * variables, and that handleSubgraphReply turns a reply into two count lines on standard error and
 * a decoded graph file. Most replies are built by hand in Reply, with the graph text made by
 * base64Of, and go through handle, which runs the call under output capture. The reply tests write
 * into temporary directories of their own, so a graph file found there comes from the test that
 * looks for it. The last test takes the reply through the encoder and the decoder instead,
 * covering a value short enough for valueStr and one held in valueBuf.
 */
#include <gtest/gtest.h>
#include <tarn/base64.h>
#include <tarn/tarn.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/capture.h"
#include "support/hex.h"
#include "support/temp_dir.h"
#include "topofetch.h"

namespace {

using tarn::test::hex;

using namespace std::string_view_literals;
using tarn::test::CapturedOutput;
using tarn::test::readFile;
using tarn::test::ScopedTempDir;
using tarn::test::writeFile;

// A graph with zero bytes in it, and its text.
constexpr std::string_view kGraph = "digraph\0{a->b}\n\0\xff\x01"sv;

// The encoder returns a heap block and reports its length through size. The text is copied by that
// length, not up to a terminator, and the block is then released with free, so callers get an
// ordinary string with nothing to release.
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
  // vars_ gets its final size before the loop, because the loop stores addresses of its elements
  // in next; growing the vector afterwards would leave those pointers dangling. An empty argument
  // gives a record with count 0 and null list pointers.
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
      // The text is copied up to its first zero byte and cut to valueStr, while valueStrLen takes
      // the full size, so values passed here must be free of zero bytes and fit the array. That is
      // why graphs come in as base64, and why longer ones are attached through valueBuf.
      std::snprintf(v.valueStr, sizeof v.valueStr, "%s", vars[i].second.c_str());
      v.valueStrLen = static_cast<int>(vars[i].second.size());
      if (i + 1 < vars.size()) v.next = &vars_[i + 1];
    }
    // The count and the two list pointers agree at this point; tests that want a record
    // contradicting itself overwrite numberVariables afterwards.
    pdu_.numberVariables = static_cast<uint32_t>(vars_.size());
    pdu_.varList = vars_.empty() ? nullptr : &vars_.front();
    pdu_.varListTail = vars_.empty() ? nullptr : &vars_.back();
  }

  // The records point into vars_, whose block a move keeps and a copy would not.
  Reply(Reply &&) = default;
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;

  tarnPdu_t *pdu() { return &pdu_; }
  tarnVariable_t &var(size_t i) { return vars_[i]; }

 private:
  tarnPdu_t pdu_;
  // Owns the chained records that pdu_ and the next pointers refer to. Nothing here releases a
  // valueBuf, so a test that sets one keeps the ownership.
  std::vector<tarnVariable_t> vars_;
};

Reply goodReply() {
  return Reply({{"numGraphNodes", "12"}, {"numGraphEdges", "30"}, {"subGraph", base64Of(kGraph)}});
}

struct Handled {
  std::string err;
  std::string out;
};

// Capture starts before the call and both streams are read before it ends, so the result holds
// just what this one call printed. The reply stays the caller's, and result stands for the return
// value of the transaction, 1 being success.
Handled handle(int result, tarnPdu_t *reply, const std::string &graphfile) {
  CapturedOutput captured;
  handleSubgraphReply(result, reply, graphfile.c_str());
  return {captured.err(), captured.out()};
}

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
  EXPECT_EQ(request.varList, &vars[0]);
  EXPECT_EQ(request.varListTail, &vars[2]);

  const char *names[] = {"numGraphNodes", "numGraphEdges", "subGraph"};
  for (int i = 0; i < 3; ++i) {
    // The expected record is zeroed as a whole before its few fields are set, and memcmp then
    // compares padding and the bytes behind each string terminator too. Composing must therefore
    // clear the whole record: a field-by-field reset would leave 0xa5 bytes behind and fail here.
    tarnVariable_t expected;
    std::memset(&expected, 0, sizeof expected);
    std::strcpy(expected.varName.mibName, "orrery");
    std::strcpy(expected.varName.objName, names[i]);
    expected.varSyntax = nullSyntax;
    // The chain runs vars[0], vars[1], vars[2] and ends in null, matching varList and varListTail
    // above.
    expected.next = i < 2 ? &vars[i + 1] : nullptr;
    EXPECT_EQ(std::memcmp(&vars[i], &expected, sizeof expected), 0) << "variable " << names[i];
  }

  tarnPdu_t cleared;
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
  // Both sides are turned into hex so that the zero bytes and 0xff in the graph show up readably
  // in a failure message. A writer that treated the graph as a C string would stop after the seven
  // letters of "digraph".
  EXPECT_EQ(hex(readFile(graphfile)), hex(kGraph));
}

// Replies after which nothing is printed and no file appears.
struct SilentCase {
  const char *why;
  Reply reply;
};

TEST(HandleSubgraphReply, IgnoresErrorRepliesAndWrongVariableCounts) {
  const std::string graph = base64Of(kGraph);
  Reply noSuchNameReply = goodReply();
  noSuchNameReply.pdu()->errorStatus = noSuchName;
  Reply otherError = goodReply();
  otherError.pdu()->errorStatus = invalidErrorType;

  // A plain array is initialised in place, so the move-only replies can be moved into it; a vector
  // built from the same list would have to copy them.
  SilentCase cases[] = {
      {"agent answered noSuchName", std::move(noSuchNameReply)},
      {"any status but noError", std::move(otherError)},
      {"two variables, though the names match",
       Reply({{"numGraphNodes", "12"}, {"numGraphEdges", "30"}})},
      {"four variables, though the first three match", Reply({{"numGraphNodes", "12"},
                                                              {"numGraphEdges", "30"},
                                                              {"subGraph", graph},
                                                              {"subGraph", graph}})},
      {"an empty reply", Reply({})},
  };
  for (auto &c : cases) {
    ScopedTempDir dir;
    const std::string graphfile = dir.file("graph.out");
    const Handled h = handle(1, c.reply.pdu(), graphfile);
    EXPECT_EQ(h.err, "") << c.why;
    EXPECT_EQ(h.out, "") << c.why;
    EXPECT_FALSE(std::filesystem::exists(graphfile)) << c.why;
  }
}

// The count alone passes the test for three variables, but the list is shorter, so the walk has to
// stop at the null next pointer: two records print two lines and no file follows.
TEST(HandleSubgraphReply, CountClaimingThreeOverAShorterListStops) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("graph.out");
  Reply reply({{"numGraphNodes", "12"}, {"numGraphEdges", "30"}});
  reply.pdu()->numberVariables = 3;
  EXPECT_EQ(handle(1, reply.pdu(), graphfile).err, "topofetch: nodes 12\ntopofetch: edges 30\n");
  EXPECT_FALSE(std::filesystem::exists(graphfile));

  // The extreme of the same case: the count says three while varList itself is null, so not even
  // the first record may be read.
  Reply none({});
  none.pdu()->numberVariables = 3;
  EXPECT_EQ(handle(1, none.pdu(), graphfile).err, "");
  EXPECT_FALSE(std::filesystem::exists(graphfile));
}

// Each position is checked against its own expected name, and a mismatch skips that step without
// ending the others. The comparison is exact, so a changed letter case or a trailing blank counts
// as a different name.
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
       "topofetch: nodes 12\ntopofetch: edges 30\n",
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
    // The values stay in place while the names vary. In the swapped row the first record is called
    // numGraphEdges and the second numGraphNodes, neither fits its position, and so no line is
    // printed although the third still writes the file.
    Reply reply({{c.names[0], "12"}, {c.names[1], "30"}, {c.names[2], graph}});
    EXPECT_EQ(handle(1, reply.pdu(), graphfile).err, c.err) << c.why;
    EXPECT_EQ(std::filesystem::exists(graphfile), c.file) << c.why;
    if (c.file) {
      EXPECT_EQ(hex(readFile(graphfile)), hex(kGraph)) << c.why;
    }
  }
}

// Changes the MIB name, key and syntax of all three variables and expects the same result, which
// shows that the handler selects by objName alone.
TEST(HandleSubgraphReply, OnlyObjectNamesAreCompared) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("graph.out");
  Reply reply = goodReply();
  for (size_t i = 0; i < 3; ++i) {
    std::strcpy(reply.var(i).varName.mibName, "core");
    std::strcpy(reply.var(i).varName.key, "row.7");
    reply.var(i).varSyntax = binaryString;
  }
  // The count is passed on as text, so a value that is no number must appear unchanged in the
  // printed line.
  std::strcpy(reply.var(0).valueStr, "not a number");
  EXPECT_EQ(handle(1, reply.pdu(), graphfile).err,
            "topofetch: nodes not a number\ntopofetch: edges 30\n");
  EXPECT_EQ(hex(readFile(graphfile)), hex(kGraph));
}

TEST(HandleSubgraphReply, DecodesValueBufNotValueStr) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("graph.out");
  // A graph whose text is too long for valueStr, as the decoder stores it.
  std::string big(5000, '\0');
  // Seven and 256 share no factor, so the pattern runs through all 256 byte values before it
  // repeats, zero bytes included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string text = base64Of(big);
  // Guards the premise of the test: 5000 bytes make at least 6668 base64 characters, which do not
  // fit into valueStr.
  ASSERT_GT(text.size(), 4095u);

  Reply reply = goodReply();
  tarnVariable_t &graph = reply.var(2);
  std::strcpy(graph.valueStr, base64Of("decoy").c_str());  // must not be looked at
  // The extra byte carries the terminator, while valueStrLen counts the text without it. Reply has
  // no destructor that would release this block, so the test frees it by hand at the end.
  graph.valueBuf = static_cast<u_char *>(std::malloc(text.size() + 1));
  std::memcpy(graph.valueBuf, text.c_str(), text.size() + 1);
  graph.valueStrLen = static_cast<int>(text.size());

  handle(1, reply.pdu(), graphfile);
  EXPECT_EQ(hex(readFile(graphfile)), hex(big));
  std::free(graph.valueBuf);
}

// An empty graph is still a graph: the file is opened and left with no bytes, whether or not it
// existed. This differs from a misnamed third variable, after which no file appears.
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
  // The old content is much longer than the 18 bytes of the new graph, so both appending and
  // overwriting without truncation would leave some of the filler visible.
  writeFile(graphfile, std::string(1000, 'o'));
  Reply reply = goodReply();
  handle(1, reply.pdu(), graphfile);
  EXPECT_EQ(hex(readFile(graphfile)), hex(kGraph));
}

// The parent directories do not exist, so opening the file fails. The two counts are still
// printed, and no further line tells of the failure.
TEST(HandleSubgraphReply, UnopenableFileIsSilent) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("no/such/dir/graph.out");
  Reply reply = goodReply();
  const Handled h = handle(1, reply.pdu(), graphfile);
  EXPECT_EQ(h.err, "topofetch: nodes 12\ntopofetch: edges 30\n");
  EXPECT_FALSE(std::filesystem::exists(graphfile));
}

TEST(HandleSubgraphReply, FailedTransactionIsReported) {
  struct Case {
    int result;
    const char *err;
    const char *why;
  };
  const Case cases[] = {
      {-1, "topofetch: transaction failed, -1\n", "failure"},
      {-2, "topofetch: transaction failed, -2\n", "request not sent"},
      {0, "", "zero is not a failure"},
  };
  for (const auto &c : cases) {
    ScopedTempDir dir;
    const std::string graphfile = dir.file("graph.out");
    // A zeroed reply has no variables, so whatever is printed comes from the result code alone.
    // Only the negative codes produce a line; 0 does not.
    tarnPdu_t cleared;
    std::memset(&cleared, 0, sizeof cleared);
    EXPECT_EQ(handle(c.result, &cleared, graphfile).err, c.err) << c.why;
    EXPECT_FALSE(std::filesystem::exists(graphfile)) << c.why;
  }
}

// The failure line does not end the handling: the reply is judged by its own contents, so a filled
// record still yields both counts and the file. Returning early on a negative result would break
// this.
TEST(HandleSubgraphReply, FailedTransactionWithFilledReplyGoesOn) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("graph.out");
  Reply reply = goodReply();
  EXPECT_EQ(handle(-1, reply.pdu(), graphfile).err,
            "topofetch: transaction failed, -1\ntopofetch: nodes 12\ntopofetch: edges 30\n");
  EXPECT_EQ(hex(readFile(graphfile)), hex(kGraph));
}

// The length claims far more than valueStr can hold. The test asks only that the call returns and
// leaves a file, and makes no statement about what the file contains.
TEST(HandleSubgraphReply, OverstatedLengthDoesNotReadPastValueStr) {
  ScopedTempDir dir;
  const std::string graphfile = dir.file("graph.out");
  Reply reply = goodReply();
  reply.var(2).valueStrLen = 1 << 30;  // a broken record; ASan watches the read
  handle(1, reply.pdu(), graphfile);
  EXPECT_TRUE(std::filesystem::exists(graphfile));
}

// The same reply as the agent sends it, through the encoder and the decoder:
// short counts land in valueStr, a graph of 4096 characters or more in
// valueBuf.
TEST(HandleSubgraphReply, DecodedRepliesWriteTheGraph) {
  const std::string bigGraph = std::string(6000, '\0') + "digraph { big }";
  for (const std::string_view graph : {kGraph, std::string_view(bigGraph)}) {
    Reply sent({{"numGraphNodes", "12"}, {"numGraphEdges", "30"}, {"subGraph", ""}});
    const std::string text = base64Of(graph);
    // The record borrows the characters of text, which must outlive the encoding below. The
    // encoder takes a plain u_char pointer, hence the cast.
    sent.var(2).valueBuf = reinterpret_cast<u_char *>(const_cast<char *>(text.c_str()));
    sent.var(2).valueStrLen = static_cast<int>(text.size());
    std::vector<u_char> doc(1 << 16);
    const int length =
        buildTarnMessage(sent.pdu(), doc.data(), static_cast<int>(doc.size()), nullptr);
    ASSERT_GT(length, 0);

    tarnPdu_t reply;
    // The record is cleared before decoding so that no stray pointer is in it when the decoder
    // fills it and the cleanup call later walks it.
    std::memset(&reply, 0, sizeof reply);
    ASSERT_EQ(parseTarnMessage(doc.data(), length, &reply), 1);
    // Proves that the two graphs take different routes: the 18-byte one encodes to 24 characters
    // and stays in valueStr, while the 6015-byte one encodes to 8020 and lands in valueBuf.
    EXPECT_EQ(reply.varListTail->valueBuf != nullptr, text.size() >= TARN_VALUE_STR_LEN);
    ScopedTempDir dir;
    const std::string graphfile = dir.file("graph.out");
    EXPECT_EQ(handle(1, &reply, graphfile).err, "topofetch: nodes 12\ntopofetch: edges 30\n");
    EXPECT_EQ(hex(readFile(graphfile)), hex(graph));
    // Unlike the hand-filled replies, whose records live in a vector, this one was filled by the
    // decoder and is released through the library.
    tarnPduCleanup(&reply);
  }
}

}  // namespace
