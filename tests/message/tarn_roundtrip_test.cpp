// Every document the encoder writes decodes back into an equal record.
#include <gtest/gtest.h>
#include <tarn/tarn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

using tarn::test::CapturedOutput;

// Serves twice, to fill the record that is encoded and to check the variable that is decoded.
// Names must fit their fixed fields, 127 bytes for mib and object and 2047 for key, because fill
// copies them without a limit.
struct VarSpec {
  std::string mib;
  std::string object;
  std::string key;
  tarnSyntax_t syntax;
  std::string value;
};

// The why text labels failures. The table strings and maxRows are compared only for table
// requests, and the rows of other types leave them empty or 0.
struct RecordSpec {
  const char *why;
  tarnMessageType_t type;
  int64_t id;
  tarnErrorStatus_t status;
  uint32_t index;
  std::string tableMib, tableName, tableKey;
  int maxRows;
  std::vector<VarSpec> vars;
};

// A record whose variables are owned here and linked by hand, as a caller
// assembles a request.
class Record {
 public:
  // The vector gets its final size here and must not grow later, since varList, varListTail and
  // the next links all point into it.
  explicit Record(const RecordSpec &spec) : vars_(spec.vars.size()) {
    std::memset(&pdu_, 0, sizeof pdu_);
    pdu_.msgType = spec.type;
    pdu_.messageID = spec.id;
    pdu_.errorStatus = spec.status;
    pdu_.errorIndex = spec.index;
    std::strcpy(pdu_.tableMib, spec.tableMib.c_str());
    std::strcpy(pdu_.tableName, spec.tableName.c_str());
    std::strcpy(pdu_.tableKey, spec.tableKey.c_str());
    pdu_.maxRows = spec.maxRows;
    // Filling comes before linking because fill zeroes the whole variable and would wipe out a
    // link already set.
    for (size_t i = 0; i < vars_.size(); ++i) fill(&vars_[i], spec.vars[i]);
    // Written as i + 1 < size, since size() - 1 would wrap around for a record without variables
    // and the loop would run past the end.
    for (size_t i = 0; i + 1 < vars_.size(); ++i) vars_[i].next = &vars_[i + 1];
    pdu_.numberVariables = static_cast<uint32_t>(vars_.size());
    // front() and back() may not be called on an empty vector, so a record without variables gets
    // null pointers.
    pdu_.varList = vars_.empty() ? nullptr : &vars_.front();
    pdu_.varListTail = vars_.empty() ? nullptr : &vars_.back();
  }
  // Frees only the value buffers, because the variables belong to the vector. For the same reason
  // such a record must not go to tarnPduCleanup, which releases the variables themselves.
  ~Record() {
    for (auto &v : vars_) std::free(v.valueBuf);
  }
  // A copied record would point into the other one's vector and free the same buffers again.
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;
  const tarnPdu_t *get() const { return &pdu_; }

 private:
  static void fill(tarnVariable_t *v, const VarSpec &s) {
    std::memset(v, 0, sizeof *v);
    std::strcpy(v->varName.mibName, s.mib.c_str());
    std::strcpy(v->varName.objName, s.object.c_str());
    std::strcpy(v->varName.key, s.key.c_str());
    v->varSyntax = s.syntax;
    // A length in bytes, not characters: an accented letter written as \xC3\xA9 counts as 2.
    v->valueStrLen = static_cast<int>(s.value.size());
    // Same split as in the decoded record: up to 4095 bytes go to valueStr, and from 4096 on to a
    // heap buffer with room for the terminator.
    if (s.value.size() < sizeof v->valueStr) {
      std::strcpy(v->valueStr, s.value.c_str());
    } else {
      v->valueBuf = static_cast<u_char *>(std::malloc(s.value.size() + 1));
      std::memcpy(v->valueBuf, s.value.c_str(), s.value.size() + 1);
    }
  }
  tarnPdu_t pdu_;
  std::vector<tarnVariable_t> vars_;
};

// Tries a 1024-byte buffer first and, if that fails with a size reported in needed, encodes once
// more into a buffer of that size. The record with a 300000-byte value takes this second pass. An
// empty string stands for failure, which the test checks before decoding.
std::string encode(const tarnPdu_t *pdu) {
  std::vector<u_char> buf(1024);
  int needed = 0;
  int len = buildTarnMessage(pdu, buf.data(), static_cast<int>(buf.size()), &needed);
  if (len < 0 && needed > 0) {
    buf.resize(static_cast<size_t>(needed));
    len = buildTarnMessage(pdu, buf.data(), static_cast<int>(buf.size()), &needed);
  }
  if (len < 0) return {};
  return std::string(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(len));
}

// Depends on the numeric order of the enumeration, in which the four table requests lie between
// SetRequest and Trap. A new type numbered in that range would count as a table request too.
bool isTable(tarnMessageType_t t) { return t > SetRequest && t < Trap; }

// A set valueBuf takes precedence, because valueStr is empty when the value is kept there.
std::string decodedValue(const tarnVariable_t *v) {
  if (v->valueBuf != nullptr) return reinterpret_cast<const char *>(v->valueBuf);
  return v->valueStr;
}

// With the defaults this is a variable that only names an object, as in the fetch request; a reply
// passes syntax and value.
VarSpec graphVar(const char *object, tarnSyntax_t syntax = nullSyntax, std::string value = "") {
  return {"orrery", object, "", syntax, std::move(value)};
}

// Each row aims at something that could get lost on the way: negative ids, an empty variable list,
// an index with every bit set, values of 4095, 4096 and 300000 bytes around the inline limit,
// markup characters, line ends, and text beyond US-ASCII. Rows with an empty value under a real
// syntax differ from nullSyntax, whose value is left out.
const RecordSpec kRecords[] = {
    {"the fetch request",
     GetRequest,
     1136073600,
     noError,
     0,
     "",
     "",
     "",
     0,
     {graphVar("numGraphNodes"), graphVar("numGraphEdges"), graphVar("subGraph")}},
    {"the agent's reply",
     Response,
     1136073700,
     noError,
     0,
     "",
     "",
     "",
     0,
     {graphVar("numGraphNodes", unsignedInteger, "12"),
      graphVar("numGraphEdges", unsignedInteger, "15"),
      graphVar("subGraph", binaryString, "YWJj")}},
    {"a set with keys and several syntaxes",
     SetRequest,
     -1,
     noError,
     0,
     "",
     "",
     "",
     0,
     {{"core", "ifDescr", "3", displayString, "eth0 uplink"},
      {"core", "enabled", "eth0", boolean, "true"},
      {"core", "addr", "k", ipV6Address, "::1"},
      {"core", "load", "", floatingPoint, "0.75"}}},
    {"select table",
     SelectTableRequest,
     7,
     noError,
     0,
     "core",
     "pluginTable",
     "*",
     0,
     {{"core", "pluginDescr", "", nullSyntax, ""}}},
    {"insert table with an empty list",
     InsertTableRequest,
     8,
     noError,
     0,
     "core",
     "t",
     "row 1",
     5,
     {}},
    {"delete table",
     DeleteTableRequest,
     9,
     noError,
     0,
     "m",
     "t",
     "k",
     -2,
     {{"m", "o", "", integer, "-5"}}},
    {"update table",
     UpdateTableRequest,
     10,
     noError,
     0,
     "m",
     "t",
     "k",
     100,
     {{"m", "o", "", counter, "99"}}},
    {"an error reply",
     Response,
     11,
     noSuchName,
     2,
     "",
     "",
     "",
     0,
     {{"m", "a", "", integer, "1"}, {"m", "b", "", integer, ""}}},
    {"a trap", Trap, 12, noError, 0, "", "", "", 0, {{"m", "up", "", dateTime, "2006-01-01"}}},
    {"information with every bit of the index set",
     Information,
     13,
     parseError,
     0xffffffffu,
     "",
     "",
     "",
     0,
     {}},
    {"long values land in valueBuf",
     Response,
     14,
     noError,
     0,
     "",
     "",
     "",
     0,
     {graphVar("a", binaryString, std::string(4095, 'a')),
      graphVar("b", binaryString, std::string(4096, 'b')),
      graphVar("c", binaryString, std::string(300000, 'c'))}},
    {"escaped characters come back",
     Response,
     15,
     noError,
     0,
     "",
     "",
     "",
     0,
     {{"m", "o", "a<b>&c", displayString, "x < y && y > z"},
      {"m", "lines", "", displayString, "one\r\ntwo\tthree\n"},
      graphVar("long", displayString, "<&>" + std::string(5000, 'q') + "&amp;")}},
    {"characters beyond US-ASCII travel as references",
     SelectTableRequest,
     17,
     noError,
     0,
     "m\xC3\xA9",
     "caf\xC3\xA9",
     "\xE2\x82\xAC 5 & \xF0\x9F\x98\x80",
     1,
     {{"m", "o", "na\xC3\xAFve", displayString, "\xC2\x80<\xF4\x8F\xBF\xBF>\xEF\xBF\xBD"},
      graphVar("long", displayString, std::string(6000, 'x') + "\xC3\xA9")}},
    {"a key of two-byte characters at the full width",
     UpdateTableRequest,
     18,
     noError,
     0,
     "m",
     "t",
     [] {
       std::string key;
       // 1023 characters of two bytes make 2046 bytes, which fit the 2048-byte key with its
       // terminator. One more character would fill all 2048 and leave no room for it.
       for (int i = 0; i < 1023; ++i) key += "\xC3\xA9";
       return key;
     }(),
     1,
     {{"m", "o", std::string(1023 * 2, 'k'), integer, "1"}}},
    {"names at their full widths",
     Response,
     16,
     noError,
     0,
     "",
     "",
     "",
     0,
     {{std::string(127, 'm'), std::string(127, 'o'), std::string(2047, 'k'), integer, "1"}}},
};

class RoundTrip : public ::testing::TestWithParam<RecordSpec> {};

// Encodes the record, decodes the text, compares field by field, then encodes the decoded record
// and expects the same text again. That last step also catches a difference that the field checks
// do not look at.
TEST_P(RoundTrip, DecodesBackToAnEqualRecord) {
  const RecordSpec &spec = GetParam();
  Record original(spec);
  const std::string doc = encode(original.get());
  ASSERT_FALSE(doc.empty()) << spec.why;

  tarnPdu_t decoded;
  // Starts the decoder on an empty record, with no stale list pointers or counts.
  std::memset(&decoded, 0, sizeof decoded);
  int rc = 0;
  {
    // The capture lives only in this block, so rc is declared outside to be checked afterwards. A
    // good document must decode without a word on standard error.
    CapturedOutput cap;
    rc = parseTarnMessage(reinterpret_cast<const u_char *>(doc.data()),
                          static_cast<int>(doc.size()), &decoded);
    EXPECT_EQ(cap.err(), "") << spec.why;
  }
  // Shows at most 2000 characters of the document, as one row produces more than 300000.
  ASSERT_EQ(rc, 1) << spec.why << "\n" << doc.substr(0, 2000);
  EXPECT_EQ(decoded.msgType, spec.type) << spec.why;
  EXPECT_EQ(decoded.messageID, spec.id) << spec.why;
  EXPECT_EQ(decoded.errorStatus, spec.status) << spec.why;
  EXPECT_EQ(decoded.errorIndex, spec.index) << spec.why;
  if (isTable(spec.type)) {
    EXPECT_EQ(decoded.tableMib, spec.tableMib) << spec.why;
    EXPECT_EQ(decoded.tableName, spec.tableName) << spec.why;
    EXPECT_EQ(decoded.tableKey, spec.tableKey) << spec.why;
    EXPECT_EQ(decoded.maxRows, spec.maxRows) << spec.why;
  }
  ASSERT_EQ(decoded.numberVariables, spec.vars.size()) << spec.why;
  const tarnVariable_t *v = decoded.varList;
  for (const VarSpec &want : spec.vars) {
    // Stops the walk before a null pointer is followed if the list is shorter than its count; a
    // list that is too long is caught after the loop.
    ASSERT_NE(v, nullptr) << spec.why;
    EXPECT_EQ(v->varName.mibName, want.mib) << spec.why;
    EXPECT_EQ(v->varName.objName, want.object) << spec.why;
    EXPECT_EQ(v->varName.key, want.key) << spec.why;
    EXPECT_EQ(v->varSyntax, want.syntax) << spec.why;
    // A nullSyntax variable travels without its value.
    const std::string value = want.syntax == nullSyntax ? "" : want.value;
    EXPECT_EQ(decodedValue(v), value) << spec.why << " " << want.object;
    EXPECT_EQ(v->valueStrLen, static_cast<int>(value.size())) << spec.why;
    // The buffer must be there exactly when the value has 4096 bytes or more, so a 4095-byte value
    // that landed on the heap would fail as well.
    EXPECT_EQ(v->valueBuf != nullptr, value.size() >= 4096) << spec.why;
    if (v->valueBuf != nullptr) {
      EXPECT_STREQ(v->valueStr, "") << spec.why;
    }
    // The last variable in the chain has to be the one varListTail names, or a later append would
    // link in the wrong place.
    if (v->next == nullptr) {
      EXPECT_EQ(decoded.varListTail, v) << spec.why;
    }
    v = v->next;
  }
  EXPECT_EQ(v, nullptr) << spec.why;
  // So an answer can echo whatever a request carried.
  EXPECT_EQ(encode(&decoded), doc) << spec.why << ": the decoded record encodes again";
  // Frees the decoded variables and checks their number once more; for a row without variables the
  // result is 0.
  EXPECT_EQ(tarnPduCleanup(&decoded), static_cast<int>(spec.vars.size())) << spec.why;
}

INSTANTIATE_TEST_SUITE_P(Records, RoundTrip, ::testing::ValuesIn(kRecords));

}  // namespace
