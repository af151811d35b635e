/*
 * Tests buildTarnMessage, which turns a tarnPdu_t and its linked list of variables into a US-ASCII
 * XML document in a buffer the caller supplies. A test fills a Record, passes its pdu to encode or
 * encodeAtEstimate, and checks the returned length, the text and a guard region behind the buffer.
 * The encoder's contract has two steps: a buffer smaller than its estimate is refused with -1 and
 * the size wanted is handed back, and a call with that size then succeeds. Refusals for other
 * reasons leave that size untouched, so a preset of -7 tells the two apart. Diagnostics are
 * compared word for word through CapturedOutput, which makes the number of encoder calls inside a
 * capture matter.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <tarn/tarn.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

using tarn::test::CapturedOutput;
using tarn::test::ScopedVerbose;

// A record with its variables owned by the test, linked by hand as a caller
// of the encoder would.
struct Record {
  // Zero-initialised, so a new record has an empty list, a count of 0, empty table strings and an
  // error status of 0, which the encoder writes as noError.
  tarnPdu_t pdu{};
  // Owns the variables, while pdu.varList, varListTail and the next links only borrow them.
  // Holding each one through a unique_ptr keeps its address fixed when the vector grows or the
  // Record is moved out of a factory function; storing the variables by value would leave the
  // links dangling.
  std::vector<std::unique_ptr<tarnVariable_t>> vars;

  Record(tarnMessageType_t type, int64_t id) {
    pdu.msgType = type;
    pdu.messageID = id;
  }

  // Appends one variable at the tail, so document order is the order of the add calls, and keeps
  // the count in step with the list. The returned reference lets a test change a field afterwards,
  // for example to point valueBuf at a longer value or to misstate valueStrLen.
  tarnVariable_t &add(const std::string &mib, const std::string &obj, const std::string &key = "",
                      tarnSyntax_t syntax = nullSyntax, const std::string &value = "") {
    auto var = std::make_unique<tarnVariable_t>();
    copyField(var->varName.mibName, sizeof var->varName.mibName, mib);
    copyField(var->varName.objName, sizeof var->varName.objName, obj);
    copyField(var->varName.key, sizeof var->varName.key, key);
    copyField(var->valueStr, sizeof var->valueStr, value);
    // The length excludes the NUL and feeds the encoder's estimate, so tests that swap the value
    // through valueBuf must set it again.
    var->valueStrLen = static_cast<int>(value.size());
    var->varSyntax = syntax;
    // An empty list has no tail yet, so the first variable becomes the head; later ones are hooked
    // behind the current tail before the tail moves on.
    if (pdu.varListTail != nullptr) {
      pdu.varListTail->next = var.get();
    } else {
      pdu.varList = var.get();
    }
    pdu.varListTail = var.get();
    ++pdu.numberVariables;
    vars.push_back(std::move(var));
    return *vars.back();
  }

  void setTable(const std::string &mib, const std::string &name, const std::string &key,
                int maxRows) {
    copyField(pdu.tableMib, sizeof pdu.tableMib, mib);
    copyField(pdu.tableName, sizeof pdu.tableName, name);
    copyField(pdu.tableKey, sizeof pdu.tableKey, key);
    pdu.maxRows = maxRows;
  }

  // Copies text with its NUL and fails the test when it does not fit, so a 128-byte field takes at
  // most 127 characters. ASSERT_LT returns from the enclosing function, which must therefore
  // return void; the caller carries on with the field unchanged and the test already marked as
  // failed.
  static void copyField(char *field, size_t width, const std::string &text) {
    ASSERT_LT(text.size(), width);
    std::memcpy(field, text.c_str(), text.size() + 1);
  }
};

// The filler for the whole buffer. It is not US-ASCII, so no byte of a written document can be
// mistaken for it.
constexpr u_char kGuard = 0xA5;
constexpr size_t kGuardLen = 64;

// The outcome of one encode call, with the raw buffer kept so that a test can also prove that a
// refused call wrote nothing.
struct Encoded {
  int result = 0;
  int needed = -7;             // a value the encoder never stores
  std::string text;            // the document, when result > 0
  std::vector<u_char> buffer;  // buflen bytes then the guard region
  bool guardIntact = true;
  bool terminated = false;  // a NUL follows the document
};

// Encodes into a buffer of buflen bytes followed by a guard region, which
// must come back untouched.
Encoded encode(const tarnPdu_t &pdu, int buflen) {
  Encoded e;
  // A zero or negative buflen gives no usable bytes, but the guard region still makes data() a
  // valid pointer. The encoder receives the original buflen, so negative sizes reach it unchanged.
  const size_t size = static_cast<size_t>(buflen > 0 ? buflen : 0);
  e.buffer.assign(size + kGuardLen, kGuard);
  e.result = buildTarnMessage(&pdu, e.buffer.data(), buflen, &e.needed);
  for (size_t i = size; i < e.buffer.size(); ++i) {
    if (e.buffer[i] != kGuard) e.guardIntact = false;
  }
  if (e.result > 0) {
    e.text.assign(reinterpret_cast<const char *>(e.buffer.data()), static_cast<size_t>(e.result));
    // The size is compared first because a document that filled the buffer would have its
    // terminator in the guard region, which does not count as terminated.
    e.terminated = static_cast<size_t>(e.result) < size && e.buffer[e.result] == '\0';
  }
  return e;
}

// The estimate, as handed back for a buffer that is far too small.
int estimateOf(const tarnPdu_t &pdu) {
  u_char one = 0;
  // Starts at 0, so if the encoder returned -1 without storing a size, the caller would get 0 and
  // the following encode would run with an empty buffer.
  int needed = 0;
  EXPECT_EQ(buildTarnMessage(&pdu, &one, 1, &needed), -1);
  return needed;
}

// Encodes into a buffer of exactly the estimate.
Encoded encodeAtEstimate(const tarnPdu_t &pdu) { return encode(pdu, estimateOf(pdu)); }

// The golden tests compare bytes, so the mixed quote styles and the blank before the closing
// question mark are part of the expected output, although an XML reader would not care.
const char kHead[] = "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE tarn>\n";

Record fetchRequest() {
  Record r(GetRequest, 1136073600);
  r.add("orrery", "numGraphNodes");
  r.add("orrery", "numGraphEdges");
  r.add("orrery", "subGraph");
  return r;
}

// The values add 2 + 2 + 4 = 8 characters to the same three names as in fetchRequest, which is why
// its estimate is 916 where the request's is 908.
Record fetchReply() {
  Record r(Response, 1136073700);
  r.add("orrery", "numGraphNodes", "", unsignedInteger, "12");
  r.add("orrery", "numGraphEdges", "", unsignedInteger, "15");
  r.add("orrery", "subGraph", "", binaryString, "YWJj");
  return r;
}

Record pluginListRequest() {
  Record r(SelectTableRequest, 1136073800);
  r.setTable("core", "pluginTable", "*", 0);
  r.add("core", "pluginDescr");
  return r;
}

// An empty key appears as the short form of the element, and so does a value of nullSyntax. The
// line feeds are written out because they count in the length of 604.
const std::string kFetchRequestDocument = std::string(kHead) +
                                          "<tarn message-id=\"1136073600\">\n"
                                          "<GetRequest>\n"
                                          "<error-status>noError</error-status>\n"
                                          "<error-index>0</error-index>\n"
                                          "<variableList>\n"
                                          "<variable>\n"
                                          "<varname><mib>orrery</mib><object>numGraphNodes</object>"
                                          "<key/></varname>\n"
                                          "<varvalue vartype=\"nullSyntax\"/>\n"
                                          "</variable>\n"
                                          "<variable>\n"
                                          "<varname><mib>orrery</mib><object>numGraphEdges</object>"
                                          "<key/></varname>\n"
                                          "<varvalue vartype=\"nullSyntax\"/>\n"
                                          "</variable>\n"
                                          "<variable>\n"
                                          "<varname><mib>orrery</mib><object>subGraph</object>"
                                          "<key/></varname>\n"
                                          "<varvalue vartype=\"nullSyntax\"/>\n"
                                          "</variable>\n"
                                          "</variableList>\n"
                                          "</GetRequest>\n"
                                          "</tarn>\n";

const std::string kFetchReplyDocument =
    std::string(kHead) +
    "<tarn message-id=\"1136073700\">\n"
    "<Response>\n"
    "<error-status>noError</error-status>\n"
    "<error-index>0</error-index>\n"
    "<variableList>\n"
    "<variable>\n"
    "<varname><mib>orrery</mib><object>numGraphNodes</object><key/></varname>\n"
    "<varvalue vartype=\"unsignedInteger\">12</varvalue>\n"
    "</variable>\n"
    "<variable>\n"
    "<varname><mib>orrery</mib><object>numGraphEdges</object><key/></varname>\n"
    "<varvalue vartype=\"unsignedInteger\">15</varvalue>\n"
    "</variable>\n"
    "<variable>\n"
    "<varname><mib>orrery</mib><object>subGraph</object><key/></varname>\n"
    "<varvalue vartype=\"binaryString\">YWJj</varvalue>\n"
    "</variable>\n"
    "</variableList>\n"
    "</Response>\n"
    "</tarn>\n";

const std::string kPluginListDocument =
    std::string(kHead) +
    "<tarn message-id=\"1136073800\">\n"
    "<SelectTableRequest>\n"
    "<error-status>noError</error-status>\n"
    "<error-index>0</error-index>\n"
    "<tableInfo>\n"
    "<mib>core</mib>\n"
    "<object>pluginTable</object>\n"
    "<key>*</key>\n"
    "<max-rows>0</max-rows>\n"
    "</tableInfo>\n"
    "<variableList>\n"
    "<variable>\n"
    "<varname><mib>core</mib><object>pluginDescr</object><key/></varname>\n"
    "<varvalue vartype=\"nullSyntax\"/>\n"
    "</variable>\n"
    "</variableList>\n"
    "</SelectTableRequest>\n"
    "</tarn>\n";

// Pairs a record factory with its expected document. The length excludes the terminating NUL; the
// estimate is an upper bound the encoder asks for up front, not the size it fills, as 604 against
// 908 shows.
struct GoldenCase {
  Record (*make)();
  const std::string *document;
  int length;
  int estimate;
  const char *why;
};

// Pins both numbers as well as the text, so a change to the estimate shows up here even when the
// document stays the same.
TEST(BuildTarnMessage, WritesTheReferenceDocumentsByteForByte) {
  const GoldenCase cases[] = {
      {fetchRequest, &kFetchRequestDocument, 604, 908, "request of the fetch command"},
      {fetchReply, &kFetchReplyDocument, 650, 916, "reply with values"},
      {pluginListRequest, &kPluginListDocument, 469, 537, "table request"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const Record r = c.make();
    EXPECT_EQ(estimateOf(r.pdu), c.estimate);
    const Encoded e = encode(r.pdu, c.estimate);
    EXPECT_EQ(e.result, c.length);
    EXPECT_EQ(e.text, *c.document);
    // Checks the table against the literal itself, so that a mistyped length is not blamed on the
    // encoder.
    EXPECT_EQ(c.document->size(), static_cast<size_t>(c.length));
    EXPECT_TRUE(e.terminated);
    EXPECT_TRUE(e.guardIntact);
  }
}

// Exactly the estimate is enough, so the encoder's size check must refuse only smaller buffers.
// The report line needs verbose mode; other tests expect empty error output after a successful
// call.
TEST(BuildTarnMessage, AcceptsABufferOfExactlyTheEstimateAndReportsIt) {
  const Record r = fetchRequest();
  ScopedVerbose verbose;
  CapturedOutput output;
  const Encoded e = encode(r.pdu, 908);
  EXPECT_EQ(e.result, 604);
  EXPECT_EQ(e.needed, -7) << "needed is only set when the buffer is refused";
  EXPECT_EQ(output.err(), "buildTarnMessage: len:604, buflen:908, estimate:908\n");
}

// The boundary from the other side: 907 is refused although the document takes only 604 bytes plus
// its NUL, because the decision rests on the estimate and comes before any output. The message
// gives the size wanted first and the size offered second.
TEST(BuildTarnMessage, RefusesABufferOneByteShortOfTheEstimateWithoutWriting) {
  const Record r = fetchRequest();
  ScopedVerbose verbose;
  CapturedOutput output;
  const Encoded e = encode(r.pdu, 907);
  EXPECT_EQ(e.result, -1);
  EXPECT_EQ(e.needed, 908);
  EXPECT_EQ(output.err(), "buildTarnMessage: insufficient buffer size, 908 907\n");
  for (u_char b : e.buffer) ASSERT_EQ(b, kGuard) << "nothing may be written";
}

// Without ScopedVerbose a refusal for size is silent, which lets estimateOf run inside a capture
// without adding lines. A null needed pointer must be accepted in the very branch that would store
// through it.
TEST(BuildTarnMessage, RefusalLineIsVerboseOnlyAndNeededIsOptional) {
  const Record r = fetchRequest();
  CapturedOutput output;
  u_char small[16];
  EXPECT_EQ(buildTarnMessage(&r.pdu, small, sizeof small, nullptr), -1);
  EXPECT_EQ(encode(r.pdu, -5).needed, 908) << "a negative size is only too small";
  EXPECT_EQ(output.err(), "");
}

// expectedBlock is what stands between the variable tags. The tags themselves are added by the
// test.
struct VariableCase {
  const char *mib;
  const char *obj;
  const char *key;
  tarnSyntax_t syntax;
  const char *value;
  const char *expectedBlock;
  const char *why;
};

TEST(BuildTarnMessage, WritesEachVariableBlock) {
  const VariableCase cases[] = {
      {"m", "o", "3", nullSyntax, "",
       "<varname><mib>m</mib><object>o</object><key>3</key></varname>\n"
       "<varvalue vartype=\"nullSyntax\"/>\n",
       "a key is written between its tags"},
      {"m", "o", "", nullSyntax, "",
       "<varname><mib>m</mib><object>o</object><key/></varname>\n"
       "<varvalue vartype=\"nullSyntax\"/>\n",
       "an empty key is an empty element"},
      {"m", "o", "", nullSyntax, "ignored",
       "<varname><mib>m</mib><object>o</object><key/></varname>\n"
       "<varvalue vartype=\"nullSyntax\"/>\n",
       "a null syntax writes no value, whatever valueStr holds"},
      {"", "o", "", integer, "1",
       "<varname><mib></mib><object>o</object><key/></varname>\n"
       "<varvalue vartype=\"integer\">1</varvalue>\n",
       "an empty MIB name is written, not refused"},
      {"m", "", "", integer, "1",
       "<varname><mib>m</mib><object></object><key/></varname>\n"
       "<varvalue vartype=\"integer\">1</varvalue>\n",
       "an empty object name is written, not refused"},
      {"m", "o", "", integer, "",
       "<varname><mib>m</mib><object>o</object><key/></varname>\n"
       "<varvalue vartype=\"integer\"></varvalue>\n",
       "an empty value gives two tags with nothing between"},
      {"m", "o", "", invalidSyntax, "v",
       "<varname><mib>m</mib><object>o</object><key/></varname>\n"
       "<varvalue vartype=\"syntax(0)\">v</varvalue>\n",
       "a syntax without text form gets its fallback text"},
      {"m", "o", "", static_cast<tarnSyntax_t>(31), "v",
       "<varname><mib>m</mib><object>o</object><key/></varname>\n"
       "<varvalue vartype=\"syntax(31)\">v</varvalue>\n",
       "a syntax beyond the vocabulary gets its fallback text"},
      {"m", "o", "", boolean, "true",
       "<varname><mib>m</mib><object>o</object><key/></varname>\n"
       "<varvalue vartype=\"bool\">true</varvalue>\n",
       "the boolean syntax travels as bool"},
      {"m", "o", "", displayString, "tab\there\nand line",
       "<varname><mib>m</mib><object>o</object><key/></varname>\n"
       "<varvalue vartype=\"displayString\">tab\there\nand line</varvalue>\n",
       "tab and line feed travel unchanged"},
  };
  // The searched text includes the surrounding variableList tags, so it matches only if the block
  // is the sole variable and nothing extra stands before or after it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Record r(SetRequest, 1);
    r.add(c.mib, c.obj, c.key, c.syntax, c.value);
    const Encoded e = encodeAtEstimate(r.pdu);
    ASSERT_GT(e.result, 0);
    EXPECT_NE(e.text.find(std::string("<variableList>\n<variable>\n") + c.expectedBlock +
                          "</variable>\n</variableList>\n"),
              std::string::npos)
        << e.text;
  }
}

// With valueBuf set, the encoder takes the value from there and ignores valueStr, even though both
// are filled. The buffer stays owned by the test.
TEST(BuildTarnMessage, WritesTheValueBufferRatherThanValueStr) {
  Record r(Response, 2);
  tarnVariable_t &var = r.add("orrery", "subGraph", "", binaryString, "short text");
  std::string longValue(5000, 'Q');
  // The explicit NUL is appended before data() is taken, since appending may reallocate the string
  // and invalidate the pointer. valueStrLen stays 5000 and does not count it.
  longValue += '\0';
  var.valueBuf = reinterpret_cast<u_char *>(longValue.data());
  var.valueStrLen = 5000;
  const Encoded e = encodeAtEstimate(r.pdu);
  ASSERT_GT(e.result, 0);
  EXPECT_NE(
      e.text.find("<varvalue vartype=\"binaryString\">" + std::string(5000, 'Q') + "</varvalue>\n"),
      std::string::npos);
  EXPECT_EQ(e.text.find("short text"), std::string::npos);
}

// The table fields are filled for every type, so a missing block is due to the type and not to
// empty fields. The record has no variables, which also shows that both variableList tags are
// written for an empty list.
TEST(BuildTarnMessage, OnlyTableRequestsCarryTheTableBlock) {
  struct Case {
    tarnMessageType_t type;
    const char *name;
    bool table;
  } cases[] = {
      {Response, "Response", false},
      {GetRequest, "GetRequest", false},
      {SetRequest, "SetRequest", false},
      {SelectTableRequest, "SelectTableRequest", true},
      {InsertTableRequest, "InsertTableRequest", true},
      {DeleteTableRequest, "DeleteTableRequest", true},
      {UpdateTableRequest, "UpdateTableRequest", true},
      {Trap, "Trap", false},
      {Information, "Information", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Record r(c.type, 5);
    r.setTable("tm", "tn", "tk", 7);
    r.pdu.errorStatus = genError;
    r.pdu.errorIndex = 3;
    const Encoded e = encodeAtEstimate(r.pdu);
    const std::string name = c.name;
    const std::string header = std::string(kHead) + "<tarn message-id=\"5\">\n<" + name +
                               ">\n<error-status>genError</error-status>\n"
                               "<error-index>3</error-index>\n";
    const std::string table =
        c.table ? "<tableInfo>\n<mib>tm</mib>\n<object>tn</object>\n<key>tk</key>\n"
                  "<max-rows>7</max-rows>\n</tableInfo>\n"
                : "";
    // Compares the entire document, so a table block in the wrong place or an extra line would
    // fail too.
    EXPECT_EQ(e.text,
              header + table + "<variableList>\n</variableList>\n</" + name + ">\n</tarn>\n");
  }
}

// No setTable call here: the strings keep their zero initialisation. Empty table fields come out
// as a start and an end tag, the key included, unlike the key of a variable, which collapses to
// the short form. maxRows is printed as a signed number without a range check.
TEST(BuildTarnMessage, WritesEmptyTableFieldsAsEmptyElements) {
  Record r(InsertTableRequest, 6);
  r.pdu.maxRows = -3;
  const Encoded e = encodeAtEstimate(r.pdu);
  EXPECT_NE(
      e.text.find("<error-index>0</error-index>\n<tableInfo>\n<mib></mib>\n<object></object>\n"
                  "<key></key>\n<max-rows>-3</max-rows>\n</tableInfo>\n<variableList>\n"),
      std::string::npos)
      << e.text;
}

// errorIndex is a uint32_t in the record but is printed as a signed 32-bit number, so 0xFFFFFFFF
// appears as -1 and 0x80000000 as -2147483648. Printing it unsigned would change the document for
// values above 0x7FFFFFFF.
TEST(BuildTarnMessage, WritesIdAndIndexAsSignedNumbers) {
  struct Case {
    int64_t id;
    uint32_t index;
    const char *idText;
    const char *indexText;
    const char *why;
  } cases[] = {
      {-1, 0xFFFFFFFFu, "message-id=\"-1\"", "<error-index>-1</error-index>",
       "all 32 index bits set print as -1"},
      {INT64_MIN, 0x80000000u, "message-id=\"-9223372036854775808\"",
       "<error-index>-2147483648</error-index>", "the smallest values of both fields"},
      {INT64_MAX, 0x7FFFFFFFu, "message-id=\"9223372036854775807\"",
       "<error-index>2147483647</error-index>", "the largest values of both fields"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Record r(Response, c.id);
    r.pdu.errorIndex = c.index;
    const Encoded e = encodeAtEstimate(r.pdu);
    EXPECT_NE(e.text.find(c.idText), std::string::npos) << e.text;
    EXPECT_NE(e.text.find(c.indexText), std::string::npos) << e.text;
  }
}

// Moves on by one character after a match, so overlapping matches would count as well. Searching
// for the opening variable tag with its closing bracket does not hit variableList or the end tag.
size_t countOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The list decides what is written: three variables and the usual 604 bytes, although the count
// says 2. Both messages print the counted number before the stated one. The mismatch also triggers
// a dump of the record to standard output.
TEST(BuildTarnMessage, ReportsACountThatDisagreesWithTheListAndWritesTheList) {
  Record r = fetchRequest();
  r.pdu.numberVariables = 2;
  CapturedOutput output;
  // Encodes once into an ample buffer, because the captured output is compared whole and asking
  // for the estimate first would run the encoder a second time inside the capture.
  const Encoded e = encode(r.pdu, 4096);
  EXPECT_EQ(e.result, 604);
  EXPECT_EQ(countOf(e.text, "<variable>\n"), 3u);
  EXPECT_EQ(output.err(), "buildTarnMessage: msg:2 numVariables does not match 3 2\n");
  EXPECT_EQ(output.out(),
            "Message: type:2, id=1136073600\n"
            "errorStatus:0 errorIndex:0\n"
            "Variables: 2\n"
            "\tVar Name:'orrery,numGraphNodes,' Syntax:13 Value:''\n"
            "\tVar Name:'orrery,numGraphEdges,' Syntax:13 Value:''\n"
            "\tVar Name:'orrery,subGraph,' Syntax:13 Value:''\n"
            "dumpInternalTarnMessage: numVars dont match 3 2\n");
}

// The table block counts in the estimate, so a buffer of the estimate
// holds the document however long the table strings are, escaped or not.
TEST(BuildTarnMessage, TableStringsCountInTheEstimate) {
  // The long cases show why escaping must be counted: 2047 ampersands become 5 * 2047 = 10235
  // bytes, and 511 four-byte characters take 2044 bytes in the record but 511 * 9 = 4599 in the
  // document.
  struct Case {
    tarnMessageType_t type;
    std::string mib, name, key;
    const char *why;
  } cases[] = {
      {SelectTableRequest, "core", "pluginTable", "*", "short strings keep the allowance"},
      {SelectTableRequest, std::string(127, 'm'), std::string(127, 'n'), std::string(2047, 'k'),
       "every string at its full width"},
      {InsertTableRequest, "m", "t", std::string(2047, '&'), "a key of markup five times longer"},
      {UpdateTableRequest, std::string(127, '<'), std::string(127, '>'), "k",
       "a MIB and a name of markup"},
      {DeleteTableRequest, "m", "t",
       [] {
         std::string key;
         for (int i = 0; i < 511; ++i) key += "\xF0\x9F\x98\x80";
         return key;
       }(),
       "a key of four-byte characters, each a nine-character reference"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Record r(c.type, 1136073800);
    r.setTable(c.mib, c.name, c.key, 10);
    r.add("core", "pluginDescr");
    // Taken before the capture starts, so the captured error output belongs to the encode call
    // alone.
    const int estimate = estimateOf(r.pdu);
    CapturedOutput output;
    const Encoded e = encode(r.pdu, estimate);
    ASSERT_GT(e.result, 0);
    EXPECT_LE(e.result, estimate);
    EXPECT_TRUE(e.guardIntact);
    EXPECT_EQ(output.err(), "");
  }
  Record plugins(SelectTableRequest, 1136073800);
  plugins.setTable("core", "pluginTable", "*", 0);
  plugins.add("core", "pluginDescr");
  // The names core and pluginDescr have 15 characters. A one-variable record with names m and o
  // and no value is estimated at 524, two of them for the names, so 522 + 15 = 537 leaves nothing
  // added for the short table strings.
  EXPECT_EQ(estimateOf(plugins.pdu), 537) << "the allowance covers a frame with short strings";
}

// The estimate trusts valueStrLen, here 0 against 4000 real characters, so a buffer of 524 passes
// the first check and turns out too small during writing. The encoder must then stay inside the
// buffer, return -1 and hand back a size that works.
TEST(BuildTarnMessage, AnUnderstatedValueLengthAsksForARetry) {
  Record r(Response, 10);
  tarnVariable_t &var = r.add("m", "o", "", displayString, std::string(4000, 'v'));
  var.valueStrLen = 0;
  CapturedOutput output;
  const Encoded e = encodeAtEstimate(r.pdu);
  EXPECT_EQ(e.result, -1);
  EXPECT_TRUE(e.guardIntact);
  // needed is the true document length plus one byte for the NUL, which is why the message shows
  // needed - 1 and the retry returns that same number.
  ASSERT_GT(e.needed, 4000);
  EXPECT_EQ(output.err(), "buildTarnMessage: overwritten mem buf, " + std::to_string(e.needed - 1) +
                              ">524, est:524, vars:1\n");
  const Encoded retried = encode(r.pdu, e.needed);
  EXPECT_EQ(retried.result, e.needed - 1);
}

// The value is one character long; only its stated length is huge. 524 + 2147483647 = 2147484171
// does not fit an int, so the sum has to be formed in a wider type, and needed stays unset because
// it could not hold the result.
TEST(BuildTarnMessage, RefusesAnEstimateBeyondTheIntRange) {
  Record r(Response, 11);
  r.add("m", "o", "", displayString, "v").valueStrLen = INT_MAX;
  CapturedOutput output;
  const Encoded e = encode(r.pdu, 4096);
  EXPECT_EQ(e.result, -1);
  EXPECT_EQ(e.needed, -7);
  EXPECT_EQ(output.err(), "buildTarnMessage: estimate 2147484171 exceeds the largest buffer\n");
}

// What a conforming XML reader takes from the document: the text of the
// first element of the given name, references resolved.
std::string readElement(const std::string &document, const char *elementName) {
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                    XML_PARSE_NONET),
      &xmlFreeDoc);
  if (!doc) return "<unreadable>";
  // An explicit stack replaces recursion. Null children and siblings are pushed as they come and
  // dropped when popped.
  std::vector<xmlNode *> stack{xmlDocGetRootElement(doc.get())};
  while (!stack.empty()) {
    xmlNode *node = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    if (node->type == XML_ELEMENT_NODE &&
        std::strcmp(reinterpret_cast<const char *>(node->name), elementName) == 0) {
      // xmlNodeGetContent returns an allocated copy that must be released with xmlFree. The
      // returned std::string is built before the owner goes out of scope.
      std::unique_ptr<xmlChar, decltype(xmlFree)> text(xmlNodeGetContent(node), xmlFree);
      return text ? reinterpret_cast<const char *>(text.get()) : "";
    }
    // The sibling goes in before the children, so the children come out first and the walk follows
    // document order. That order is what makes the result the first element of the name.
    stack.push_back(node->next);
    stack.push_back(node->children);
  }
  return "<missing>";
}

// Encodes two records that differ only in their texts, so subtracting the estimates cancels the
// fixed parts and leaves the cost of escaping and of the longer value.
TEST(BuildTarnMessage, EscapesMarkupInEveryTextAndCountsItInTheEstimate) {
  Record plain(SelectTableRequest, 12);
  plain.setTable("tm", "tn", "tk", 1);
  plain.add("mib", "obj", "key", displayString, "value");
  Record marked(SelectTableRequest, 12);
  marked.setTable("t<", "t>", "t&", 1);
  marked.add("m<b", "o&j", "k>y", displayString, "a<b&c>d\re");

  // Names: one reference each (+3, +4, +3); value: four more characters and
  // four references (+3, +4, +3, +4).
  EXPECT_EQ(estimateOf(marked.pdu) - estimateOf(plain.pdu), (3 + 4 + 3) + 4 + (3 + 4 + 3 + 4))
      << "the escaped lengths of names and value are estimated; table fields are not";
  const Encoded e = encodeAtEstimate(marked.pdu);
  ASSERT_GT(e.result, 0);
  EXPECT_NE(e.text.find("<mib>t&lt;</mib>\n<object>t&gt;</object>\n<key>t&amp;</key>\n"),
            std::string::npos);
  EXPECT_NE(e.text.find("<varname><mib>m&lt;b</mib><object>o&amp;j</object><key>k&gt;y</key>"
                        "</varname>\n<varvalue vartype=\"displayString\">a&lt;b&amp;c&gt;d&#13;e"
                        "</varvalue>\n"),
            std::string::npos)
      << e.text;
  // The carriage return has to travel as a reference: an XML reader turns a raw one into a line
  // feed, and the value would come back changed.
  EXPECT_EQ(readElement(e.text, "varvalue"), "a<b&c>d\re") << "a reader gets the value back";
  // tableInfo stands before variableList, so the first key element is the table key and not the
  // key of the variable.
  EXPECT_EQ(readElement(e.text, "key"), "t&");
}

// Escapes one text the slow way, byte by byte.
std::string escapedSlowly(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

TEST(BuildTarnMessage, EscapesLongValuesAtEveryPosition) {
  // Markup at every offset within and across eight-byte words, between runs
  // of plain text, blanks, tabs and line feeds.
  std::string value;
  const char specials[] = {'&', '<', '>', '\r', '\t', '\n', ' ', '~', '%', ';'};
  for (int i = 0; i < 9000; ++i) {
    // 7919 leaves remainder 2 when divided by 13, so the condition holds where i % 13 is 0, 1 or
    // 7. Since 13 and 8 share no factor, those positions reach every offset in an eight-byte word.
    // The index (i * 31) % 10 equals i % 10: i = 0 gives an ampersand, i = 1 a less-than sign, i =
    // 7 a tilde, and i = 2 falls through to the letter C.
    value += (i * 7919) % 13 < 3 ? specials[(i * 31) % sizeof specials]
                                 : static_cast<char>('A' + (i % 26));
  }
  Record r(Response, 13);
  tarnVariable_t &var = r.add("m", "o", "", binaryString);
  // The string is complete at this point; appending to it later could move its storage and leave
  // valueBuf dangling.
  var.valueBuf = reinterpret_cast<u_char *>(value.data());
  var.valueStrLen = static_cast<int>(value.size());
  const Encoded e = encodeAtEstimate(r.pdu);
  ASSERT_GT(e.result, 0);
  const std::string expected =
      "<varvalue vartype=\"binaryString\">" + escapedSlowly(value) + "</varvalue>\n</variable>\n";
  EXPECT_NE(e.text.find(expected), std::string::npos);
  EXPECT_EQ(readElement(e.text, "varvalue"), value);
}

// One mebibyte without markup, for the path that copies long plain runs. The pattern has 29
// characters, a number that shares no factor with a power of two, so a block copied from or to a
// shifted power-of-two offset shows up as a mismatch.
TEST(BuildTarnMessage, WritesALargePlainValueWhole) {
  std::string value(1 << 20, 'x');
  for (size_t i = 0; i < value.size(); ++i) value[i] = "ABCDEFGHabcdefgh0123456789+/="[i % 29];
  Record r(Response, 14);
  tarnVariable_t &var = r.add("orrery", "subGraph", "", binaryString);
  var.valueBuf = reinterpret_cast<u_char *>(value.data());
  var.valueStrLen = static_cast<int>(value.size());
  const Encoded e = encodeAtEstimate(r.pdu);
  ASSERT_GT(e.result, 0);
  const std::string open = "<varvalue vartype=\"binaryString\">";
  const size_t at = e.text.find(open) + open.size();
  // The 11 extra characters are the closing tag, which proves that the value ends where it should.
  // Comparing in place avoids printing a megabyte when the test fails.
  EXPECT_EQ(e.text.compare(at, value.size() + 11, value + "</varvalue>"), 0);
}

// Describes one byte planted in one field, and whether the encoder must refuse it for that message
// type and syntax.
struct RefusedByteCase {
  tarnMessageType_t type;
  int field;  // 0 mib, 1 object, 2 key, 3 value, 4 tableMib, 5 tableName, 6 tableKey
  tarnSyntax_t syntax;
  unsigned char byte;
  bool refused;
  const char *why;
};

// Only text that would be written is checked: the same kind of byte passes in a null syntax value
// or in the table fields of a GetRequest.
TEST(BuildTarnMessage, RefusesBytesThatAUsAsciiDocumentCannotCarry) {
  const RefusedByteCase cases[] = {
      {Response, 3, displayString, 0x80, true, "first byte above US-ASCII in a value"},
      {Response, 0, displayString, 0xFF, true, "last byte value in a MIB name"},
      {Response, 1, displayString, 0x01, true, "control character in an object name"},
      {Response, 2, displayString, 0x1F, true, "control character in a key"},
      {Response, 3, displayString, 0x0B, true, "vertical tab in a value"},
      {Response, 3, displayString, 0x7F, false, "DEL is US-ASCII and XML allows it"},
      {Response, 3, nullSyntax, 0x80, false, "a null syntax value is never written"},
      {SelectTableRequest, 4, displayString, 0xC3, true, "table MIB of a table request"},
      {UpdateTableRequest, 5, displayString, 0x1B, true, "table name of a table request"},
      {DeleteTableRequest, 6, displayString, 0x08, true, "table key of a table request"},
      {GetRequest, 6, displayString, 0x08, false, "table fields of other types are ignored"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Record r(c.type, 15);
    r.setTable("tm", "tn", "tk", 1);
    tarnVariable_t &var = r.add("mib", "obj", "key", c.syntax, "value");
    // The order must match the field numbers in RefusedByteCase. The pointers lead into the record
    // itself, so the change takes effect without adding the variable again.
    char *fields[] = {var.varName.mibName, var.varName.objName, var.varName.key, var.valueStr,
                      r.pdu.tableMib,      r.pdu.tableName,     r.pdu.tableKey};
    // Replaces the second character, which each of these strings has. What follows is US-ASCII or
    // the NUL, so a planted high byte cannot become part of a well-formed UTF-8 character.
    fields[c.field][1] = static_cast<char>(c.byte);
    CapturedOutput output;
    const Encoded e = encode(r.pdu, 4096);
    if (c.refused) {
      EXPECT_EQ(e.result, -1);
      // No larger buffer would help, so needed is left alone and a caller can tell this refusal
      // from one for size.
      EXPECT_EQ(e.needed, -7);
      char line[80];
      // The message has 64 characters and fits with its NUL. The byte is held as unsigned char, so
      // 0x80 prints as two hex digits instead of a sign-extended number.
      std::snprintf(line, sizeof line,
                    "buildTarnMessage: cannot carry byte 0x%02x in a US-ASCII document\n", c.byte);
      EXPECT_EQ(output.err(), line);
      for (u_char b : e.buffer) ASSERT_EQ(b, kGuard) << "nothing may be written";
    } else {
      EXPECT_GT(e.result, 0);
      EXPECT_EQ(output.err(), "");
    }
  }
}

// Characters above 0x7F that arrive as well-formed UTF-8 travel as numeric
// references; bytes that are no such character are refused.
TEST(BuildTarnMessage, WritesUtf8CharactersAsReferencesAndRefusesOtherHighBytes) {
  struct Case {
    std::string value;
    const char *written;  // null: refused
    unsigned char refusedByte;
    const char *why;
  } cases[] = {
      {"caf\xC3\xA9", "caf&#233;", 0, "two bytes"},
      {"\xE2\x82\xAC"
       "5",
       "&#8364;5", 0, "three bytes"},
      {"\xF0\x9F\x98\x80", "&#128512;", 0, "four bytes"},
      {"\xC2\x80", "&#128;", 0, "the first character above US-ASCII"},
      {"\xF4\x8F\xBF\xBF", "&#1114111;", 0, "the last character"},
      {"\xEF\xBF\xBD", "&#65533;", 0, "the replacement character"},
      {"a&\xC3\xA9<", "a&amp;&#233;&lt;", 0, "next to markup"},
      {"\xC0\xAF", nullptr, 0xC0, "overlong two-byte form"},
      {"\xE0\x80\xAF", nullptr, 0xE0, "overlong three-byte form"},
      {"\xF0\x80\x80\xAF", nullptr, 0xF0, "overlong four-byte form"},
      {"\xED\xA0\x80", nullptr, 0xED, "a surrogate"},
      {"\xF4\x90\x80\x80", nullptr, 0xF4, "above U+10FFFF"},
      {"\xF5\x80\x80\x80", nullptr, 0xF5, "a lead byte no character has"},
      {"a\x80", nullptr, 0x80, "a stray continuation byte"},
      {"\xE2\x82", nullptr, 0xE2, "a sequence cut by the end"},
      {"\xC3"
       "A",
       nullptr, 0xC3, "a lead byte followed by US-ASCII"},
      {"\xEF\xBF\xBE", nullptr, 0xEF, "U+FFFE is no XML character"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    for (int field = 0; field < 3; ++field) {
      SCOPED_TRACE(field == 0 ? "value" : field == 1 ? "key" : "table key");
      Record r(SelectTableRequest, 17);
      r.setTable("tm", "tn", field == 2 ? c.value : "tk", 1);
      r.add("mib", "obj", field == 1 ? c.value : "k", displayString, field == 0 ? c.value : "v");
      CapturedOutput output;
      // Accepted texts get a buffer of exactly the estimate, which also proves that the longer
      // references are counted. Refused ones get a fixed size, as no estimate is expected for
      // them.
      const Encoded e = c.written == nullptr ? encode(r.pdu, 4096) : encodeAtEstimate(r.pdu);
      if (c.written == nullptr) {
        EXPECT_EQ(e.result, -1);
        char line[80];
        std::snprintf(line, sizeof line,
                      "buildTarnMessage: cannot carry byte 0x%02x in a US-ASCII document\n",
                      c.refusedByte);
        EXPECT_EQ(output.err(), line);
        continue;
      }
      ASSERT_GT(e.result, 0) << output.err();
      // Both key cases search for the same tags. The other key in the document is plain, so a
      // match can only come from the field under test.
      const std::string open = field == 0 ? "\">" : "<key>";
      const std::string close = field == 0 ? "</varvalue>" : "</key>";
      EXPECT_NE(e.text.find(open + c.written + close), std::string::npos) << e.text;
    }
  }
}

// The type supplies the name of the element around the message, so without a known type there is
// no document to write. The numbers include gaps between valid types as well as values outside
// them.
TEST(BuildTarnMessage, RefusesAMessageTypeOutsideTheVocabulary) {
  struct Case {
    int type;
    const char *line;
  } cases[] = {
      {0, "buildTarnMessage: invalid message type 0\n"},
      {3, "buildTarnMessage: invalid message type 3\n"},
      {257, "buildTarnMessage: invalid message type 257\n"},
      {511, "buildTarnMessage: invalid message type 511\n"},
  };
  for (const auto &c : cases) {
    Record r(static_cast<tarnMessageType_t>(c.type), 16);
    CapturedOutput output;
    const Encoded e = encode(r.pdu, 4096);
    EXPECT_EQ(e.result, -1);
    EXPECT_EQ(e.needed, -7);
    EXPECT_EQ(output.err(), c.line);
  }
}

// Unlike an unknown message type, an unknown error status does not stop the encoding; a fixed text
// takes its place. Negative numbers are included, so a lookup by status has to check both ends of
// its range.
TEST(BuildTarnMessage, WritesAFixedTextForAStatusWithoutTextForm) {
  for (int status : {-1, 22, 31, -32}) {
    SCOPED_TRACE(status);
    Record r(Response, 17);
    r.pdu.errorStatus = static_cast<tarnErrorStatus_t>(status);
    const Encoded e = encodeAtEstimate(r.pdu);
    EXPECT_NE(e.text.find("<Response>\n<error-status>invalidErrorType</error-status>\n"),
              std::string::npos)
        << e.text;
  }
  Record r(Response, 17);
  r.pdu.errorStatus = parseError;
  EXPECT_NE(encodeAtEstimate(r.pdu).text.find("<error-status>parseError</error-status>"),
            std::string::npos);
}

// The record doubles as the output buffer. Its table strings alone take more than 2300 bytes, so
// the size would satisfy the estimate of 908 and the refusal must come from comparing the
// pointers. Writing would destroy the input while it is being read.
TEST(BuildTarnMessage, RefusesToWriteOverTheRecordItself) {
  Record r = fetchRequest();
  const tarnPdu_t before = r.pdu;
  CapturedOutput output;
  int needed = -7;
  EXPECT_EQ(buildTarnMessage(&r.pdu, reinterpret_cast<u_char *>(&r.pdu), sizeof r.pdu, &needed),
            -1);
  EXPECT_EQ(output.err(), "buildTarnMessage: pdu = buffer!\n");
  EXPECT_EQ(std::memcmp(&before, &r.pdu, sizeof before), 0);
  EXPECT_EQ(needed, -7);
}

// Each call must add its own line, and both pass a null needed pointer, so the check on the
// arguments cannot store through it.
TEST(BuildTarnMessage, RefusesNullArguments) {
  const Record r = fetchRequest();
  u_char buffer[1024];
  CapturedOutput output;
  EXPECT_EQ(buildTarnMessage(nullptr, buffer, sizeof buffer, nullptr), -1);
  EXPECT_EQ(buildTarnMessage(&r.pdu, nullptr, sizeof buffer, nullptr), -1);
  EXPECT_EQ(output.err(), "buildTarnMessage: invalid args\nbuildTarnMessage: invalid args\n");
}

}  // namespace
