/*
 * Feeds hand-built XML documents to the tarn decoder and checks the return code, the exact lines
 * printed and the state of the record left behind. Small builders nest text from the value
 * outwards to the root, so a test changes one spot of an otherwise acceptable document. The decode
 * helper captures both output streams around the call and fills a zeroed record, whose variables
 * are released at scope end. Refused documents come from one table, while further tests call the
 * inner parsing operations on trees of their own. Settings that outlast a call, such as libxml2's
 * allocators and the joining of value pieces, are switched by scoped objects.
 */
#include <gtest/gtest.h>
#include <libxml/entities.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <tarn/tarn.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/capture.h"
#include "support/param_names.h"
#include "support/temp_dir.h"
#include "value_pieces.h"

namespace {

using tarn::test::CapturedOutput;
using tarn::test::NameFromWhy;
using tarn::test::ScopedTempDir;
using tarn::test::ScopedVerbose;

// This bare DOCTYPE is accepted, while one with an identifier or a subset, even an empty one, is
// refused. The US-ASCII declaration makes a raw byte above 0x7f an error, so tests that need such
// bytes to pass cut these two lines off and put another declaration in front.
constexpr std::string_view kProlog =
    "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE tarn>\n";
// The decoder takes the status first and the index second; the other order is refused, as a row of
// kFailures shows.
constexpr std::string_view kHeader =
    "<error-status>noError</error-status>\n<error-index>0</error-index>\n";
constexpr std::string_view kTable =
    "<tableInfo>\n<mib>core</mib>\n<object>pluginTable</object>\n<key>*</key>\n"
    "<max-rows>0</max-rows>\n</tableInfo>\n";

// keyTag and valueTag are whole elements pasted in unchanged, so a caller can pass an empty key or
// a value with attributes of its choice. The line breaks become blank text nodes, which the
// decoder has to step over.
std::string variable(std::string_view mib, std::string_view object, std::string_view keyTag,
                     std::string_view valueTag) {
  return "<variable>\n<varname><mib>" + std::string(mib) + "</mib><object>" + std::string(object) +
         "</object>" + std::string(keyTag) + "</varname>\n" + std::string(valueTag) +
         "\n</variable>\n";
}
// The value goes in unescaped; the key stays empty and the mib is fixed to orrery.
std::string intVariable(std::string_view object, std::string_view value) {
  return variable("orrery", object, "<key/>",
                  "<varvalue vartype=\"integer\">" + std::string(value) + "</varvalue>");
}
// A variable block whose varvalue element holds the given content.
std::string valueVariable(std::string_view content) {
  return variable("m", "o", "<key/>",
                  "<varvalue vartype=\"displayString\">" + std::string(content) + "</varvalue>");
}

// A message of the given type whose type element holds `inner`.
std::string message(std::string_view type, std::string_view inner,
                    std::string_view rootTag = "<tarn message-id=\"77\">") {
  // rootTag is the complete opening tag, while the closing tag is fixed to tarn, so only the
  // attributes may differ. inner is inserted as it stands and has to bring its own header.
  return std::string(kProlog) + std::string(rootTag) + "\n<" + std::string(type) + ">\n" +
         std::string(inner) + "</" + std::string(type) + ">\n</tarn>\n";
}
std::string listOf(std::string_view variables) {
  return "<variableList>\n" + std::string(variables) + "</variableList>\n";
}
std::string getRequest(std::string_view variables) {
  return message("GetRequest", std::string(kHeader) + listOf(variables));
}

// A record on the heap (it is large) whose decoded variables are released
// with it.
struct Pdu {
  std::unique_ptr<tarnPdu_t> rec = std::make_unique<tarnPdu_t>();
  // A zeroed record has no variable list, so the cleanup in the destructor also works for a test
  // whose decoding never started, and fields the decoder did not touch stay recognisable.
  Pdu() { std::memset(rec.get(), 0, sizeof(tarnPdu_t)); }
  // Tests that call the cleanup themselves make this a second call on the same record, which then
  // has nothing left to release.
  ~Pdu() { tarnPduCleanup(rec.get()); }
  tarnPdu_t *operator->() { return rec.get(); }
  tarnPdu_t *get() { return rec.get(); }
};

struct Result {
  int rc;
  std::string out;
  std::string err;
};

// The capture covers the call alone and is read before it ends, so what a test prints later stays
// out of the result. The length is passed along since a string_view need not end in a NUL.
Result decode(std::string_view doc, Pdu &pdu) {
  CapturedOutput cap;
  const int rc = parseTarnMessage(reinterpret_cast<const u_char *>(doc.data()),
                                  static_cast<int>(doc.size()), pdu.get());
  return {rc, cap.out(), cap.err()};
}

// A value lives in one of two places: 4096 bytes and more in valueBuf, shorter ones in valueStr
// with valueBuf null.
std::string valueOf(const tarnVariable_t *v) {
  if (v->valueBuf != nullptr) return reinterpret_cast<const char *>(v->valueBuf);
  return v->valueStr;
}

// --- refused documents: exact lines, result -1 ---

struct FailureCase {
  const char *why;
  std::string doc;
  const char *err;
  // Empty unless a row sets it: the line about a status without content goes to stdout, the others
  // to stderr.
  const char *out = "";
};

class DecodeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFailure, PrintsItsLineAndFails) {
  const FailureCase &c = GetParam();
  Pdu pdu;
  const Result r = decode(c.doc, pdu);
  EXPECT_EQ(r.rc, -1) << c.why;
  EXPECT_EQ(r.err, c.err) << c.why;
  EXPECT_EQ(r.out, c.out) << c.why;
  // Holds for every row because each fails before a first variable has been stored.
  EXPECT_EQ(pdu->varList, nullptr) << c.why;
}

// A valid variable list follows the table, so a refusal can only come from the table part.
std::string tableRequest(std::string_view table) {
  return message("SelectTableRequest",
                 std::string(kHeader) + std::string(table) + listOf(intVariable("a", "1")));
}
std::string tableWith(std::string_view fields) {
  return tableRequest("<tableInfo>\n" + std::string(fields) + "</tableInfo>\n");
}
// The value element is correct, which leaves the name fields as the sole cause of a failure.
std::string variableWithName(std::string_view nameFields) {
  return getRequest("<variable><varname>" + std::string(nameFields) +
                    "</varname><varvalue vartype=\"integer\">1</varvalue></variable>\n");
}

// Joins string literals, so the argument must be one. The inner operation prints its own cause and
// parseTarnMessage adds a second line: VARFAIL("No varname") expects "No varname" followed by
// "parseTarnMessage: parse variable failed".
#define VARFAIL(line) line "\nparseTarnMessage: parse variable failed\n"
#define TABLEFAIL(line) line "\nFailed to parse tableInfo\n"

// The rows follow the document inwards from the root to the value. Matching goes by position and
// by exact, case-sensitive name: blank text between elements is skipped, but a comment is not and
// appears under libxml2's node name 'comment'. Only the first child of an element counts as its
// text, so an element or comment in front leaves the field without a value.
const FailureCase kFailures[] = {
    {"root of another name", std::string(kProlog) + "<tern message-id=\"1\"><GetRequest/></tern>",
     "parseTarnMessage: document is not an TARN message, tern\n"},
    {"root name in other letter case",
     std::string(kProlog) + "<TARN message-id=\"1\"><GetRequest/></TARN>",
     "parseTarnMessage: document is not an TARN message, TARN\n"},
    {"only the first attribute counts, even when message-id follows",
     message("GetRequest", std::string(kHeader) + listOf(""), "<tarn id=\"1\" message-id=\"2\">"),
     "parseTarnMessage: TARN message has no id\n"},
    {"root without attributes", message("GetRequest", std::string(kHeader) + listOf(""), "<tarn>"),
     "parseTarnMessage: TARN message has no id\n"},
    {"root with only blank children", std::string(kProlog) + "<tarn message-id=\"1\">\n  \n</tarn>",
     "parseTarnMessage: TARN message has no type\n"},
    {"type name in lower case", message("getrequest", std::string(kHeader) + listOf("")),
     "parseTarnMessage: invalid TARN message type 'getrequest'\n"},
    {"a comment where the type belongs",
     std::string(kProlog) + "<tarn message-id=\"1\"><!-- x --><GetRequest/></tarn>",
     "parseTarnMessage: invalid TARN message type 'comment'\n"},
    {"type element without children", message("Response", ""), "No error-status\n"},
    {"index where the status belongs", message("Response", "<error-index>0</error-index>\n"),
     "parseTarnMessage: no error-status tag 'error-index'\n"},
    {"empty status element: line on stdout",
     message("Response", "<error-status></error-status>\n<error-index>0</error-index>\n"), "",
     "No error-status content/value\n"},
    {"status whose first child is an element carries no text",
     message("Response",
             "<error-status><b>noError</b></error-status>\n<error-index>0</error-index>\n"),
     "", "No error-status content/value\n"},
    {"status whose first child is a comment carries no text",
     message("Response", "<error-status><!--c-->noError</error-status>\n"), "",
     "No error-status content/value\n"},
    {"no index element", message("Response", "<error-status>noError</error-status>\n"),
     "No error-index\n"},
    {"list where the index belongs",
     message("Response", "<error-status>noError</error-status>\n" + listOf("")),
     "parseTarnMessage: no error-index tag 'variableList'\n"},
    {"empty index element",
     message("Response", "<error-status>noError</error-status>\n<error-index/>\n" + listOf("")),
     "No error-index content/value\n"},
    {"GetRequest carrying a table block",
     message("GetRequest", std::string(kHeader) + std::string(kTable) + listOf("")),
     "parseTarnMessage: no variableList tag 'tableInfo'\n"},
    {"table request without table block", tableRequest(""),
     TABLEFAIL("variableList is not tableInfo")},
    {"table request ending after the index", message("UpdateTableRequest", kHeader),
     "No tableInfo\n"},
    {"table block without children", tableRequest("<tableInfo></tableInfo>\n"),
     TABLEFAIL("tableInfo does not have mib, object, key, etc.")},
    {"table block with blanks only", tableWith("  "),
     TABLEFAIL("tableInfo does not contain mib . . .")},
    {"table object first", tableWith("<object>t</object>"), TABLEFAIL("'object' is not mib")},
    {"empty table mib", tableWith("<mib></mib>"), TABLEFAIL("No mib value")},
    {"table mib holding an element", tableWith("<mib><x>core</x></mib>"),
     TABLEFAIL("No mib value")},
    {"table block ends after mib", tableWith("<mib>m</mib>"),
     TABLEFAIL("tableInfo does not contain object . . .")},
    {"table key in place of object", tableWith("<mib>m</mib><key>k</key>"),
     TABLEFAIL("'key' is not table object")},
    {"empty table object", tableWith("<mib>m</mib><object/>"), TABLEFAIL("No table object value")},
    {"table block ends after object", tableWith("<mib>m</mib><object>t</object>"),
     TABLEFAIL("tableInfo does not contain table key . . .")},
    {"max-rows in place of the key",
     tableWith("<mib>m</mib><object>t</object><max-rows>1</max-rows>"),
     TABLEFAIL("'max-rows' is not table key")},
    {"empty table key, as the encoder writes it",
     tableWith("<mib>m</mib><object>t</object><key></key><max-rows>1</max-rows>"),
     TABLEFAIL("No table key value")},
    {"table block ends after key", tableWith("<mib>m</mib><object>t</object><key>k</key>"),
     TABLEFAIL("tableInfo does not contain max-rows . . .")},
    {"misnamed max-rows", tableWith("<mib>m</mib><object>t</object><key>k</key><rows>1</rows>"),
     TABLEFAIL("'rows' is not table max-rows")},
    {"empty max-rows", tableWith("<mib>m</mib><object>t</object><key>k</key><max-rows/>"),
     TABLEFAIL("No table max-rows value")},
    {"no list element", message("GetRequest", kHeader), "No variableList\n"},
    {"list element without any child",
     message("GetRequest", std::string(kHeader) + "<variableList></variableList>\n"),
     "parseTarnMessage: no variables\n"},
    {"variable without children", getRequest("<variable></variable>"),
     VARFAIL("variable does not have name,value")},
    {"variable with blanks only", getRequest("<variable>\n</variable>"), VARFAIL("No varname")},
    {"variable starting with its value",
     getRequest("<variable><varvalue vartype=\"integer\">1</varvalue></variable>"),
     VARFAIL("varvalue should be varname")},
    {"empty name element", variableWithName(""), VARFAIL("No mib/object tags")},
    {"name starting with object", variableWithName("<object>o</object>"),
     VARFAIL("object should be mib")},
    {"empty mib", variableWithName("<mib/><object>o</object><key/>"), VARFAIL("No mib value")},
    {"mib whose first child is an element", variableWithName("<mib><b>m</b></mib>"),
     VARFAIL("No mib value")},
    {"name ends after mib", variableWithName("<mib>m</mib>"), VARFAIL("missing object tag")},
    {"key in place of object", variableWithName("<mib>m</mib><key/>"),
     VARFAIL("key should be object")},
    {"empty object", variableWithName("<mib>m</mib><object></object><key/>"),
     VARFAIL("No object value")},
    {"object whose first child is a comment",
     variableWithName("<mib>m</mib><object><!--x-->o</object><key/>"), VARFAIL("No object value")},
    {"name lacks its key", variableWithName("<mib>m</mib><object>o</object>"),
     VARFAIL("missing key tag")},
    {"misnamed key", variableWithName("<mib>m</mib><object>o</object><row/>"),
     VARFAIL("row should be key")},
    {"variable without value element",
     getRequest("<variable><varname><mib>m</mib><object>o</object><key/></varname></variable>"),
     VARFAIL("missing varvalue tag")},
    {"misnamed value element",
     getRequest("<variable><varname><mib>m</mib><object>o</object><key/></varname>"
                "<value vartype=\"integer\">1</value></variable>"),
     VARFAIL("value should be varvalue")},
    {"value element without attribute",
     getRequest("<variable><varname><mib>m</mib><object>o</object><key/></varname>"
                "<varvalue>1</varvalue></variable>"),
     VARFAIL("No vartype present")},
    {"first attribute not vartype, even when vartype follows",
     getRequest("<variable><varname><mib>m</mib><object>o</object><key/></varname>"
                "<varvalue type=\"x\" vartype=\"integer\">1</varvalue></variable>"),
     VARFAIL("type should be vartype")},
};

// Makes a test of its own from each row, so one failing row does not hide the rest.
INSTANTIATE_TEST_SUITE_P(Rows, DecodeFailure, ::testing::ValuesIn(kFailures), NameFromWhy());

// --- argument checks and parse errors ---

TEST(ParseTarnMessage, RefusesNullArgumentsAndShortBuffers) {
  Pdu pdu;
  // The second row claims 100 bytes of this 32-byte array, which works only because a null record
  // is refused before a byte is read.
  const u_char bytes[32] = {};
  struct {
    const u_char *buf;
    int size;
    tarnPdu_t *pdu;
    const char *err;
    const char *why;
  } const cases[] = {
      {nullptr, 100, pdu.get(), "parseTarnMessage: invalid arg(s) membuf/pdu\n", "null buffer"},
      {bytes, 100, nullptr, "parseTarnMessage: invalid arg(s) membuf/pdu\n", "null record"},
      {bytes, 24, pdu.get(), "parseTarnMessage: invalid bufsize, 24\n", "one byte short"},
      {bytes, -5, pdu.get(), "parseTarnMessage: invalid bufsize, -5\n", "negative size"},
  };
  for (const auto &c : cases) {
    CapturedOutput cap;
    EXPECT_EQ(parseTarnMessage(c.buf, c.size, c.pdu), -1) << c.why;
    EXPECT_EQ(cap.err(), c.err) << c.why;
  }
}

TEST(ParseTarnMessage, ParseErrorDumpsAtMost32BytesMaskingOddOnes) {
  // In the second row three plain characters and six masked ones, tab and newline among them, make
  // nine, so 23 of the 40 z fill the dump up to 32.
  struct {
    std::string bytes;
    std::string dumped;
    const char *why;
  } const cases[] = {
      {"this is not xml at all, no", "this is not xml at all, no", "25 bytes: all shown"},
      {std::string("<a>\x01\x7f\x80\xff\t\n") + std::string(40, 'z'),
       "<a>XXXXXX" + std::string(23, 'z'), "controls and high-bit bytes masked, cut at 32"},
  };
  for (const auto &c : cases) {
    Pdu pdu;
    const Result r = decode(c.bytes, pdu);
    EXPECT_EQ(r.rc, -1) << c.why;
    const std::string ours =
        "parseTarnMessage: xml parse error\nparseTarnMessage: erroneous buffer is: " + c.dumped +
        "\n";
    // The decoder's own lines are compared from the end, because libxml2's report of varying
    // length comes first; the size check keeps the subtraction below from wrapping around.
    ASSERT_GE(r.err.size(), ours.size()) << c.why;
    EXPECT_EQ(r.err.substr(r.err.size() - ours.size()), ours) << c.why;
    // libxml2 reports the error itself before our lines.
    EXPECT_NE(r.err.find("parser error"), std::string::npos) << c.why;
  }
}

// libxml2's report quotes the document around the error; the document is
// the peer's, so its control bytes and broken UTF-8 come out escaped, and the
// caret still points at the place.
TEST(ParseTarnMessage, ParseErrorReportEscapesTheDocument) {
  Pdu pdu;
  // Three kinds of bytes to escape: a terminal's set-title sequence from \x1b to \x07, the control
  // character C2 9B in valid UTF-8, and FF, which is never valid UTF-8.
  const std::string doc = "<tarn message-id=\"1\">\x1b]0;t\x07\xc2\x9b\xff</nope>";
  const Result r = decode(doc, pdu);
  EXPECT_EQ(r.rc, -1);
  const std::string context = "<tarn message-id=\"1\">\\x1b]0;t\\x07\\xc2\\x9b\\xff</nope>\n";
  const size_t at = r.err.find(context);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1).rfind("Entity: line 1: parser error : ", 0), 0u)
      << r.err;
  const std::string caretLine = r.err.substr(
      at + context.size(), r.err.find('\n', at + context.size()) - at - context.size());
  // The line after the quoted document must be blanks with a caret at its very end, so the first
  // character that is no blank has to be the last one.
  EXPECT_EQ(caretLine.find_first_not_of(' '), caretLine.size() - 1) << r.err;
  EXPECT_EQ(caretLine.back(), '^');
  // Whatever libxml2 quoted, just printable ASCII and newlines may come out.
  for (const char c : r.err) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE((byte >= 0x20 && byte < 0x7f) || c == '\n') << static_cast<unsigned>(byte);
  }
}

TEST(ParseTarnMessage, NeverReadsPastBufsize) {
  // Only the first 30 bytes are handed over; they are a truncated document.
  const std::string doc = getRequest("");
  // Copied into a heap block of exactly 30 bytes, so a memory checker would catch a read beyond
  // it.
  auto copy = std::make_unique<u_char[]>(30);
  std::memcpy(copy.get(), doc.data(), 30);
  Pdu pdu;
  CapturedOutput cap;
  EXPECT_EQ(parseTarnMessage(copy.get(), 30, pdu.get()), -1);
  // The first 30 bytes of the prolog end with the quote that opens the encoding name, and the dump
  // stops right there.
  EXPECT_NE(cap.err().find("erroneous buffer is: <?xml version=\"1.0\" encoding='\n"),
            std::string::npos);
}

TEST(ParseTarnMessage, LeavesLibxmlGlobalsAsTheyWere) {
  // libxml2 sets its globals up on first use, and its default error handler
  // fills in its context on the first error it prints: compare against the
  // state after both.
  {
    tarn::test::CapturedOutput quiet;
    xmlFreeDoc(xmlReadMemory("<", 1, nullptr, nullptr, 0));
  }
  const auto errorFunc = xmlGenericError;
  const auto errorContext = xmlGenericErrorContext;
  const auto structuredError = xmlStructuredError;
  const int keepBlanks = xmlKeepBlanksDefaultValue;
  const int substitute = xmlSubstituteEntitiesDefaultValue;
  const int loadDtd = xmlLoadExtDtdDefaultValue;
  Pdu pdu;
  // One document that fails and one that decodes: the globals have to be put back on both ways
  // out.
  decode("<tarn message-id=\"1\"><broken></tarn>", pdu);
  decode(getRequest(intVariable("a", "1")), pdu);
  EXPECT_EQ(xmlGenericError, errorFunc);
  EXPECT_EQ(xmlGenericErrorContext, errorContext);
  EXPECT_EQ(xmlStructuredError, structuredError);
  EXPECT_EQ(xmlKeepBlanksDefaultValue, keepBlanks);
  EXPECT_EQ(xmlSubstituteEntitiesDefaultValue, substitute);
  EXPECT_EQ(xmlLoadExtDtdDefaultValue, loadDtd);
}

// --- successful decodes ---

TEST(ParseTarnMessage, DecodesAResponse) {
  const std::string doc =
      message("Response",
              std::string(kHeader) +
                  listOf(intVariable("numGraphNodes", "12") + intVariable("numGraphEdges", "15") +
                         variable("orrery", "subGraph", "<key>3</key>",
                                  "<varvalue vartype=\"binaryString\">"
                                  "YWJj</varvalue>")),
              "<tarn message-id=\"1136073700\">");
  Pdu pdu;
  // Needed for the closing line on stdout; DoneLineOnlyWhenVerbose covers the same success without
  // it.
  ScopedVerbose verbose(1);
  const Result r = decode(doc, pdu);
  ASSERT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(r.out, "Done parsing TARN message, 3 variables\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(pdu->msgType, Response);
  EXPECT_EQ(pdu->messageID, 1136073700);
  EXPECT_EQ(pdu->errorStatus, noError);
  EXPECT_EQ(pdu->errorIndex, 0u);
  ASSERT_EQ(pdu->numberVariables, 3u);
  // Variables are linked in document order, with varListTail on the last.
  const tarnVariable_t *v = pdu->varList;
  EXPECT_STREQ(v->varName.mibName, "orrery");
  EXPECT_STREQ(v->varName.objName, "numGraphNodes");
  EXPECT_STREQ(v->varName.key, "");
  EXPECT_EQ(v->varSyntax, integer);
  EXPECT_STREQ(v->valueStr, "12");
  EXPECT_EQ(v->valueStrLen, 2);
  EXPECT_EQ(v->valueBuf, nullptr);
  EXPECT_EQ(v->entryPtr, nullptr);
  v = v->next;
  EXPECT_STREQ(v->valueStr, "15");
  v = v->next;
  EXPECT_EQ(pdu->varListTail, v);
  EXPECT_EQ(v->next, nullptr);
  EXPECT_STREQ(v->varName.key, "3");
  EXPECT_EQ(v->varSyntax, binaryString);
  // The base64 text is stored as it came: decoding a message does not decode binaryString values,
  // so YWJj does not become abc.
  EXPECT_STREQ(v->valueStr, "YWJj");
}

TEST(ParseTarnMessage, DoneLineOnlyWhenVerbose) {
  Pdu pdu;
  const Result r = decode(getRequest(intVariable("a", "1")), pdu);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(ParseTarnMessage, DecodesATableRequestWithoutProlog) {
  // Neither a declaration nor a DOCTYPE is needed. An element behind max-rows is passed over, and
  // a nullSyntax value without any content is accepted as an empty string.
  const std::string doc =
      "<tarn message-id=\"5\"><SelectTableRequest>" + std::string(kHeader) +
      "<tableInfo><mib>core</mib><object>pluginTable</object><key>*</key>"
      "<max-rows>-3</max-rows><ignored/></tableInfo>" +
      listOf(variable("core", "pluginDescr", "<key/>", "<varvalue vartype=\"nullSyntax\"/>")) +
      "</SelectTableRequest></tarn>";
  Pdu pdu;
  const Result r = decode(doc, pdu);
  ASSERT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(pdu->msgType, SelectTableRequest);
  EXPECT_STREQ(pdu->tableMib, "core");
  EXPECT_STREQ(pdu->tableName, "pluginTable");
  EXPECT_STREQ(pdu->tableKey, "*");
  // A negative max-rows is stored unchanged.
  EXPECT_EQ(pdu->maxRows, -3);
  ASSERT_EQ(pdu->numberVariables, 1u);
  EXPECT_EQ(pdu->varList->varSyntax, nullSyntax);
  EXPECT_STREQ(pdu->varList->valueStr, "");
  EXPECT_EQ(pdu->varList->valueStrLen, 0);
  EXPECT_EQ(pdu->varList->valueBuf, nullptr);
}

TEST(ParseTarnMessage, NumbersSaturateInsteadOfOverflowing) {
  // The index saturates at the signed maximum 2147483647 although its field is unsigned, and -1 is
  // stored as 0xffffffff. Text such as " -12x" reads as -12: leading blanks and a sign are taken,
  // and reading stops at the first character that is no digit.
  struct {
    const char *id;
    const char *index;
    const char *maxRows;
    int64_t wantId;
    uint32_t wantIndex;
    int wantRows;
    const char *why;
  } const cases[] = {
      {"abc", "x", "y", 0, 0, 0, "no digits read as 0, decoding goes on"},
      {" -12x", "+7 ", "  42", -12, 7, 42, "blanks, signs and trailing text as atoi does"},
      {"99999999999999999999", "99999999999", "99999999999", INT64_MAX, 2147483647u, INT_MAX,
       "too large: the type's maximum"},
      {"-99999999999999999999", "-1", "-99999999999", INT64_MIN, 0xffffffffu, INT_MIN,
       "too small: the minimum; -1 keeps all 32 bits of the index"},
  };
  for (const auto &c : cases) {
    const std::string doc = message(
        "DeleteTableRequest",
        std::string("<error-status>noError</error-status><error-index>") + c.index +
            "</error-index><tableInfo><mib>m</mib><object>t</object><key>k</key><max-rows>" +
            c.maxRows + "</max-rows></tableInfo>" + listOf(""),
        std::string("<tarn message-id=\"") + c.id + "\">");
    Pdu pdu;
    const Result r = decode(doc, pdu);
    EXPECT_EQ(r.rc, 1) << c.why << r.err;
    EXPECT_EQ(pdu->messageID, c.wantId) << c.why;
    EXPECT_EQ(pdu->errorIndex, c.wantIndex) << c.why;
    EXPECT_EQ(pdu->maxRows, c.wantRows) << c.why;
  }
}

TEST(ParseTarnMessage, UnmatchedStatusAndSyntaxDecode) {
  const std::string doc = message(
      "Trap",
      "<error-status>NoError</error-status><error-index>4</error-index>" +
          listOf(variable("m", "a", "<key/>", "<varvalue vartype=\"syntax(0)\">1</varvalue>") +
                 variable("m", "b", "<key/>", "<varvalue vartype=\"boolean\">true</varvalue>") +
                 variable("m", "c", "<key/>", "<varvalue vartype=\"\">x</varvalue>")));
  Pdu pdu;
  const Result r = decode(doc, pdu);
  ASSERT_EQ(r.rc, 1) << r.err;
  // Names are matched with their letter case, so NoError is not noError. An unknown status or
  // vartype gets the invalid value and decoding goes on, unlike an unknown message type, which
  // fails.
  EXPECT_EQ(pdu->errorStatus, invalidErrorType);
  EXPECT_EQ(pdu->errorIndex, 4u);
  EXPECT_EQ(pdu->varList->varSyntax, invalidSyntax);
  EXPECT_EQ(pdu->varList->next->varSyntax, boolean);
  EXPECT_EQ(pdu->varList->next->next->varSyntax, invalidSyntax) << "an empty vartype";
}

TEST(ParseTarnMessage, FieldsAreCutToTheirWidths) {
  // Both inputs are longer than their fields: 128 bytes for mib and object and 2048 for a key
  // leave 127 and 2047 before the terminator. Cutting does not fail the message.
  const std::string longMib(200, 'm');
  const std::string longKey(3000, 'k');
  const std::string doc =
      message("InsertTableRequest",
              std::string(kHeader) + "<tableInfo><mib>" + longMib + "</mib><object>" + longMib +
                  "</object><key>" + longKey + "</key><max-rows>1</max-rows></tableInfo>" +
                  listOf(variable(longMib, longMib, "<key>" + longKey + "</key>",
                                  "<varvalue vartype=\"integer\">1</varvalue>")));
  Pdu pdu;
  const Result r = decode(doc, pdu);
  ASSERT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(std::string(pdu->tableMib), longMib.substr(0, 127));
  EXPECT_EQ(std::string(pdu->tableName), longMib.substr(0, 127));
  EXPECT_EQ(std::string(pdu->tableKey), longKey.substr(0, 2047));
  EXPECT_EQ(std::string(pdu->varList->varName.mibName), longMib.substr(0, 127));
  EXPECT_EQ(std::string(pdu->varList->varName.objName), longMib.substr(0, 127));
  EXPECT_EQ(std::string(pdu->varList->varName.key), longKey.substr(0, 2047));
}

// A cut that would fall inside a character ends before it instead, so the
// record can be encoded again (an error response echoes such a request).
TEST(ParseTarnMessage, CutsNeverSplitACharacter) {
  // Numeric references are needed since the US-ASCII prolog refuses raw bytes above 0x7f. With 127
  // bytes of room, 126 + 2 is one too many and the whole character goes, while the object's 125 +
  // 2 fits exactly. The key has room for 2047, and 2045 + 3 would exceed it by one.
  const std::string mib = std::string(126, 'm') + "&#233;";    // 126 + 2 bytes
  const std::string key = std::string(2045, 'k') + "&#8364;";  // 2045 + 3 bytes
  const std::string doc =
      message("GetRequest",
              std::string(kHeader) +
                  listOf(variable(mib, std::string(125, 'o') + "&#233;", "<key>" + key + "</key>",
                                  "<varvalue vartype=\"integer\">1</varvalue>")));
  Pdu pdu;
  const Result r = decode(doc, pdu);
  ASSERT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(std::string(pdu->varList->varName.mibName), std::string(126, 'm'));
  EXPECT_EQ(std::string(pdu->varList->varName.objName), std::string(125, 'o') + "\xC3\xA9")
      << "a character that fits whole stays";
  EXPECT_EQ(std::string(pdu->varList->varName.key), std::string(2045, 'k'));

  std::vector<u_char> buf(8192);
  int needed = 0;
  EXPECT_GT(buildTarnMessage(pdu.get(), buf.data(), static_cast<int>(buf.size()), &needed), 0)
      << "the decoded record encodes again";
}

TEST(ParseTarnMessage, ValuesLandInlineOrInTheirOwnBuffer) {
  struct {
    // The boundary follows from valueStr's 4096 bytes, one of them for the terminator. Entity and
    // character references do not split the text, so it arrives as one piece, while an element or
    // comment in first place means no text at all.
    std::string content;
    std::string want;
    bool inBuffer;
    const char *why;
  } const cases[] = {
      {std::string(4095, 'a'), std::string(4095, 'a'), false, "4095 characters fit inline"},
      {std::string(4096, 'b'), std::string(4096, 'b'), true, "4096 characters need a buffer"},
      {" \n\t ", "", false, "blanks only: no value"},
      {" lead", " lead", false, "a leading blank is kept"},
      {"", "", false, "no child: no value"},
      {"a&lt;b&amp;c&gt;d&#65;&quot;", "a<b&c>dA\"", false, "references resolved in one piece"},
      {"x&lt;" + std::string(5000, 'y') + "&amp;z", "x<" + std::string(5000, 'y') + "&z", true,
       "a long escaped value comes back whole"},
      {"<![CDATA[<raw & text>]]>", "<raw & text>", false, "a CDATA section"},
      {"<inner>5</inner>", "", false, "an element carries no text"},
      {"<!--note-->5", "", false, "a comment carries no text"},
      {"1<extra/>2", "1", false, "only the first child's text"},
  };
  for (const auto &c : cases) {
    Pdu pdu;
    const Result r = decode(getRequest(valueVariable(c.content)), pdu);
    ASSERT_EQ(r.rc, 1) << c.why << r.err;
    const tarnVariable_t *v = pdu->varList;
    EXPECT_EQ(valueOf(v), c.want) << c.why;
    EXPECT_EQ(v->valueStrLen, static_cast<int>(c.want.size())) << c.why;
    EXPECT_EQ(v->valueBuf != nullptr, c.inBuffer) << c.why;
    if (c.inBuffer) {
      // The inline field is left empty when the buffer is used, so readers have to look at
      // valueBuf first, as valueOf does.
      EXPECT_STREQ(v->valueStr, "") << c.why;
      EXPECT_EQ(v->valueBuf[c.want.size()], '\0') << c.why;
    }
  }
}

// Joining on for one scope.
class JoinedValues {
 public:
  // Joining stays on until it is switched off, and the other tests expect the default. The
  // destructor sets it to off and not to the former state, so objects of this class must not be
  // nested.
  JoinedValues() { tarn::detail::setValuePiecesJoined(true); }
  ~JoinedValues() { tarn::detail::setValuePiecesJoined(false); }
  JoinedValues(const JoinedValues &) = delete;
  JoinedValues &operator=(const JoinedValues &) = delete;
};

// Joined, a value is every non-blank text and CDATA piece up to the first
// other node, which is noted with the characters before it; the second
// variable's notes name position 1.
TEST(ParseTarnMessage, JoinedValuesTakeEveryTextPieceAndNoteMarkup) {
  struct {
    std::string content;
    std::string want;
    const char *breakWhat;  // null: nothing noted
    size_t breakOffset;
    const char *why;
  } const cases[] = {
      {"QUJD<![CDATA[REVG]]>", "QUJDREVG", nullptr, 0, "a text and a CDATA piece"},
      {"a<![CDATA[b]]>c", "abc", nullptr, 0, "text around a CDATA piece"},
      {std::string(3000, 'a') + "<![CDATA[" + std::string(3000, 'b') + "]]>",
       std::string(3000, 'a') + std::string(3000, 'b'), nullptr, 0, "joined past valueStr"},
      {" \n ", "", nullptr, 0, "blanks only: no value"},
      {"1<extra/>2", "1", "an element", 1, "an element ends the value"},
      {"<!--note-->5", "", "a comment", 0, "a comment first"},
      {"x<?pi y?>", "x", "a processing instruction", 1, "an instruction at the end"},
  };
  for (const auto &c : cases) {
    JoinedValues joined;
    Pdu pdu;
    // An ordinary variable goes first, so that the noted index, 1, differs from a zero left by
    // default.
    const Result r = decode(getRequest(intVariable("n", "1") + valueVariable(c.content)), pdu);
    ASSERT_EQ(r.rc, 1) << c.why << r.err;
    const tarnVariable_t *v = pdu->varList->next;
    EXPECT_EQ(valueOf(v), c.want) << c.why;
    EXPECT_EQ(v->valueStrLen, static_cast<int>(c.want.size())) << c.why;
    // The limit applies to the joined length: two pieces of 3000 would fit inline one by one, but
    // 6000 together need the buffer.
    EXPECT_EQ(v->valueBuf != nullptr, c.want.size() >= 4096) << c.why;
    const auto &breaks = tarn::detail::lastValueBreaks();
    if (c.breakWhat == nullptr) {
      EXPECT_TRUE(breaks.empty()) << c.why;
      continue;
    }
    // The offset counts the characters kept before the break: 1 for the digit ahead of an element,
    // 0 when a comment comes first.
    ASSERT_EQ(breaks.size(), 1u) << c.why;
    EXPECT_EQ(breaks[0].variable, 1u) << c.why;
    EXPECT_EQ(breaks[0].offset, c.breakOffset) << c.why;
    EXPECT_STREQ(breaks[0].what, c.breakWhat) << c.why;
  }
  // Off, as by default: the first piece alone, and nothing noted.
  Pdu pdu;
  // The loop's last JoinedValues has been destroyed by now, so the CDATA piece is left out and the
  // comment behind it is not noted.
  ASSERT_EQ(decode(getRequest(valueVariable("QUJD<![CDATA[REVG]]><!--x-->")), pdu).rc, 1);
  EXPECT_EQ(valueOf(pdu->varList), "QUJD");
  EXPECT_TRUE(tarn::detail::lastValueBreaks().empty());
}

TEST(ParseTarnMessage, IgnoresWhatFollowsTheExpectedElements) {
  // Additional elements stand behind the key, the value and the list, and comments behind the list
  // and the root. The decoder stops looking once it has what it needs at each level, so none of
  // them matters; a comment in front of the type element, by contrast, is refused.
  const std::string doc =
      message("SetRequest",
              std::string(kHeader) +
                  listOf("<variable><varname><mib>m</mib><object>o</object><key>k</key>"
                         "<extra>1</extra></varname><varvalue vartype=\"integer\">9</varvalue>"
                         "<after/></variable>") +
                  "<trailing>x</trailing><!-- c -->") +
      "<!-- after the root -->";
  Pdu pdu;
  const Result r = decode(doc, pdu);
  ASSERT_EQ(r.rc, 1) << r.err;
  ASSERT_EQ(pdu->numberVariables, 1u);
  EXPECT_STREQ(pdu->varList->varName.key, "k");
  EXPECT_STREQ(pdu->varList->valueStr, "9");
}

TEST(ParseTarnMessage, EmptyListResetsTheRecordWithoutReleasingIt) {
  // The caller's list is dropped, not released: it lives on the stack here.
  tarnVariable_t callersOwn{};
  Pdu pdu;
  pdu->numberVariables = 1;
  pdu->varList = &callersOwn;
  pdu->varListTail = &callersOwn;
  std::strcpy(pdu->tableMib, "kept");
  // The list holds just blanks, which counts as zero variables and succeeds; a list element with
  // no child at all is refused with 'no variables'.
  const Result r = decode(getRequest("\n"), pdu);
  ASSERT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(pdu->numberVariables, 0u);
  EXPECT_EQ(pdu->varList, nullptr);
  EXPECT_EQ(pdu->varListTail, nullptr);
  EXPECT_STREQ(pdu->tableMib, "kept") << "a GetRequest leaves the table fields alone";
}

TEST(ParseTarnMessage, DeclaredEncodingStillRulesNonAsciiDocuments) {
  // Documents of ASCII bytes read the same under any ASCII-compatible
  // declaration; a byte above 0x7f in a US-ASCII document is an error.
  const std::string latin1 = "<?xml version=\"1.0\" encoding='ISO-8859-1' ?>\n" +
                             getRequest(valueVariable("caf\xe9")).substr(kProlog.size());
  Pdu pdu;
  const Result r = decode(latin1, pdu);
  ASSERT_EQ(r.rc, 1) << r.err;
  EXPECT_STREQ(pdu->varList->valueStr, "caf\xc3\xa9") << "converted from Latin-1";

  Pdu ascii;
  const Result bad = decode(getRequest(valueVariable("caf\xe9")), ascii);
  EXPECT_EQ(bad.rc, -1);
  EXPECT_NE(bad.err.find("parseTarnMessage: xml parse error\n"), std::string::npos) << bad.err;
}

TEST(ParseTarnMessage, DeclaredAsciiRefusesEveryByteAboveIt) {
  // Read as UTF-8 these would pass: a declared ASCII must still refuse them,
  // with libxml2's own report before ours.
  const struct {
    std::string value;
    const char *why;
  } cases[] = {
      {"caf\xc3\xa9", "well-formed UTF-8"},
      {std::string(300000, 'a') + "\xc3\xa9", "far into a long value"},
  };
  // The second value puts its non-ASCII bytes behind 300000 plain ones, so a check of just the
  // start of the document would miss them.
  for (const auto &c : cases) {
    Pdu pdu;
    const Result r = decode(getRequest(valueVariable(c.value)), pdu);
    EXPECT_EQ(r.rc, -1) << c.why;
    const size_t ours = r.err.find("parseTarnMessage: xml parse error\n");
    ASSERT_NE(ours, std::string::npos) << c.why << r.err.substr(0, 300);
    // Anything in front of our first line is libxml2's own report; position 0 would mean that it
    // was lost.
    EXPECT_GT(ours, 0u) << c.why << ": libxml2 reports first";
    EXPECT_EQ(pdu->varList, nullptr) << c.why;
  }
  Pdu utf8;
  const std::string declared = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                               getRequest(valueVariable("caf\xc3\xa9")).substr(kProlog.size());
  const Result ok = decode(declared, utf8);
  ASSERT_EQ(ok.rc, 1) << ok.err;
  EXPECT_STREQ(utf8->varList->valueStr, "caf\xc3\xa9");
}

// --- state after failures ---

TEST(ParseTarnMessage, HeaderFieldsDecodedBeforeAFailureStay) {
  Pdu pdu;
  // Set beforehand to show that the field is written only once its text has been read: the empty
  // max-rows fails the message, and 99 stays.
  pdu->maxRows = 99;
  const Result r =
      decode(message("UpdateTableRequest",
                     "<error-status>tooBig</error-status><error-index>3</error-index>"
                     "<tableInfo><mib>m</mib><object>t</object><key>k</key><max-rows/></tableInfo>",
                     "<tarn message-id=\"42\">"),
             pdu);
  // The failure comes at the last table field, after id, type, status, index and the three names
  // were stored; a failed decode does not roll them back.
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(pdu->messageID, 42);
  EXPECT_EQ(pdu->msgType, UpdateTableRequest);
  EXPECT_EQ(pdu->errorStatus, tooBig);
  EXPECT_EQ(pdu->errorIndex, 3u);
  EXPECT_STREQ(pdu->tableMib, "m");
  EXPECT_STREQ(pdu->tableName, "t");
  EXPECT_STREQ(pdu->tableKey, "k");
  EXPECT_EQ(pdu->maxRows, 99);

  Pdu typed;
  decode(message("Get", kHeader), typed);
  EXPECT_EQ(typed->msgType, invalidMsgType) << "an unmatched type is stored before failing";
}

TEST(ParseTarnMessage, NonVariableKeepsTheVariablesBeforeIt) {
  Pdu pdu;
  // A node that is no variable stops the list but leaves the two variables before it in the
  // record, for the caller to release. A variable that itself fails to parse is handled
  // differently: the next test shows the whole list released.
  const Result r = decode(getRequest(intVariable("a", "1") + intVariable("b", "2") +
                                     "<!-- c -->\n" + intVariable("c", "3")),
                          pdu);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, "parseTarnMessage: did not find variable 'comment'\n");
  ASSERT_EQ(pdu->numberVariables, 2u);
  EXPECT_STREQ(pdu->varList->varName.objName, "a");
  EXPECT_STREQ(pdu->varListTail->varName.objName, "b");
  // The cleanup returns how many variables it released.
  EXPECT_EQ(tarnPduCleanup(pdu.get()), 2);
}

TEST(ParseTarnMessage, FailedVariableReleasesTheVariablesBeforeIt) {
  Pdu pdu;
  // The second variable has a value of 5000 bytes in a buffer of its own, so releasing the list
  // has to free that as well.
  const Result r = decode(getRequest(intVariable("a", "1") + valueVariable(std::string(5000, 'v')) +
                                     "<variable><varname><mib>m</mib></varname></variable>\n"),
                          pdu);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(pdu->varList, nullptr);
  EXPECT_EQ(pdu->varListTail, nullptr);
  // After this kind of failure varList tells what is left, not numberVariables: the count still
  // says 2 while the cleanup finds nothing.
  EXPECT_EQ(pdu->numberVariables, 2u) << "still counts the released variables";
  EXPECT_EQ(tarnPduCleanup(pdu.get()), 0);
}

// --- the inner operations called directly ---

struct Tree {
  // Owns the nodes that root() hands out, so the Tree has to outlive their use. When the text does
  // not parse, the document is null and root() gives null too, which a test can assert on first.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc;
  explicit Tree(std::string_view text, int options = XML_PARSE_NONET)
      : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, options),
            &xmlFreeDoc) {}
  xmlNode *root() { return xmlDocGetRootElement(doc.get()); }
};

TEST(ParseTarnVariable, RefusesBadArgumentsAndLeavesTheRecordUnchanged) {
  // Written without blanks between elements, so children is the variable and children->next the
  // item; a line break would put a text node between them.
  Tree tree(
      "<variableList><variable><varname><mib>m</mib></varname></variable>"
      "<item/></variableList>");
  ASSERT_NE(tree.root(), nullptr);
  Pdu pdu;
  const struct {
    xmlNode *node;
    tarnPdu_t *pdu;
    const char *err;
  } cases[] = {
      {nullptr, pdu.get(), "parseTarnVariable: invalid arg(s)\n"},
      {tree.root()->children, nullptr, "parseTarnVariable: invalid arg(s)\n"},
      {tree.root()->children->next, pdu.get(), "item is not a variable\n"},
      {tree.root()->children, pdu.get(), "missing object tag\n"},
  };
  for (const auto &c : cases) {
    CapturedOutput cap;
    // Called directly, the operation prints just its own line; the closing "parse variable failed"
    // belongs to parseTarnMessage.
    EXPECT_EQ(parseTarnVariable(c.node, c.pdu), -1);
    EXPECT_EQ(cap.err(), c.err);
    // Even the variable that fails halfway, behind a good mib, leaves neither a count nor a list
    // entry.
    EXPECT_EQ(pdu->numberVariables, 0u);
    EXPECT_EQ(pdu->varList, nullptr);
  }
}

TEST(ParseTarnTableInfo, RefusesBadArguments) {
  Tree tree("<variableList/>");
  Pdu pdu;
  const struct {
    xmlNode *node;
    tarnPdu_t *pdu;
    const char *err;
  } cases[] = {
      {nullptr, pdu.get(), "parseTarnTableInfo: invalid arg(s)\n"},
      {tree.root(), nullptr, "parseTarnTableInfo: invalid arg(s)\n"},
      {tree.root(), pdu.get(), "variableList is not tableInfo\n"},
  };
  for (const auto &c : cases) {
    // A wrong element is named in the message, without the second line that parseTarnMessage adds.
    CapturedOutput cap;
    EXPECT_EQ(parseTarnTableInfo(c.node, c.pdu), -1);
    EXPECT_EQ(cap.err(), c.err);
  }
}

// --- hostile documents: each fails at once or decodes without expanding ---

std::string billionLaughs() {
  // l0 is the text lol, and each of the 12 further levels refers ten times to the one below, so a
  // single reference to l12 stands for 10 to the power of 12 copies, three trillion characters.
  std::string dtd = "<!DOCTYPE tarn [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 12; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  return dtd + "]>\n";
}

TEST(HostileDocuments, DocumentTypeDeclarationsAreRefused) {
  ScopedTempDir dir;
  const std::string secret = dir.file("secret.txt");
  // A real file with a known text: if an entity or DTD were loaded, its content could turn up in
  // the output, which is searched for it below.
  tarn::test::writeFile(secret, "TOP-SECRET-CONTENT");
  const std::string body = "<tarn message-id=\"1\"><GetRequest>" + std::string(kHeader) +
                           listOf(valueVariable("&e;")) + "</GetRequest></tarn>";
  const struct {
    std::string doc;
    const char *why;
  } cases[] = {
      {billionLaughs() + "<tarn message-id=\"1\"><GetRequest>" + std::string(kHeader) +
           listOf(valueVariable("&l12;")) + "</GetRequest></tarn>",
       "billion laughs"},
      {"<!DOCTYPE tarn [<!ENTITY e \"" + std::string(100000, 'a') + "\">]>" +
           [] {
             // A long entity used often, without nesting: 100000 references to 100000 characters
             // would make 10 billion.
             std::string refs;
             for (int i = 0; i < 100000; ++i) refs += "&e;";
             return "<tarn message-id=\"1\"><GetRequest>" + std::string(kHeader) +
                    listOf(valueVariable(refs)) + "</GetRequest></tarn>";
           }(),
       "quadratic blowup"},
      {"<!DOCTYPE tarn [<!ENTITY e SYSTEM \"file://" + secret + "\">]>" + body,
       "external entity naming a local file"},
      {"<!DOCTYPE tarn SYSTEM \"file://" + secret + "\">" + body, "external DTD"},
      {"<!DOCTYPE tarn PUBLIC \"-//x//y\" \"http://127.0.0.1:1/t.dtd\">" + body,
       "public identifier"},
      {"<!DOCTYPE tarn []>" + body, "even an empty internal subset"},
  };
  for (const auto &c : cases) {
    Pdu pdu;
    const Result r = decode(c.doc, pdu);
    EXPECT_EQ(r.rc, -1) << c.why;
    // rfind with position 0 tests for a prefix, so the decoder's refusal has to be the first thing
    // printed, ahead of anything from libxml2.
    EXPECT_EQ(r.err.rfind("parseTarnMessage: document type declarations are not accepted\n"
                          "parseTarnMessage: xml parse error\n",
                          0),
              0u)
        << c.why << r.err;
    EXPECT_EQ(r.err.find("TOP-SECRET"), std::string::npos) << c.why;
    EXPECT_EQ(pdu->varList, nullptr) << c.why;
  }
}

TEST(HostileDocuments, DeepNestingIsRefused) {
  std::string nested;
  // So many levels could exhaust the stack of code that walks a tree recursively, so the refusal
  // has to come while the text is parsed.
  for (int i = 0; i < 200000; ++i) nested += "<d>";
  for (int i = 0; i < 200000; ++i) nested += "</d>";
  Pdu pdu;
  const Result r = decode(getRequest(valueVariable(nested)), pdu);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err.rfind("parseTarnMessage: elements nested too deeply\n"
                        "parseTarnMessage: xml parse error\n",
                        0),
            0u)
      << r.err;

  // Moderate nesting inside a value is fine: it just carries no text.
  std::string moderate;
  for (int i = 0; i < 30; ++i) moderate += "<d>";
  for (int i = 0; i < 30; ++i) moderate += "</d>";
  Pdu ok;
  const Result fine = decode(getRequest(valueVariable(moderate)), ok);
  EXPECT_EQ(fine.rc, 1) << fine.err;
  EXPECT_EQ(ok->varList->valueStrLen, 0);
}

// The first element named name in document order, or null.
xmlNode *findElement(xmlNode *node, std::string_view name) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && reinterpret_cast<const char *>(node->name) == name) {
      return node;
    }
    // Children are searched before the next sibling, which gives document order. Siblings are
    // handled by the loop, so the recursion is only as deep as the tree.
    if (xmlNode *found = findElement(node->children, name)) return found;
  }
  return nullptr;
}

// Declares the billion-laughs entities in the tree's document and puts a
// reference to the outermost one into each element named. Built through the
// tree API: newer parsers refuse such a document however leniently asked.
void addLaughs(Tree &tree, std::initializer_list<std::string_view> elements) {
  // The assertions below return from this function alone, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  xmlDoc *doc = tree.doc.get();
  // xmlAddDocEntity needs an internal subset to put the declarations in; the parsed text brought
  // none.
  ASSERT_NE(xmlCreateIntSubset(doc, BAD_CAST "variable", nullptr, nullptr), nullptr);
  for (int i = 0; i <= 12; ++i) {
    std::string content = "lol";
    if (i > 0) {
      // Same shape as billionLaughs: ten references to the level below.
      content.clear();
      for (int j = 0; j < 10; ++j) content += "&l" + std::to_string(i - 1) + ";";
    }
    const std::string name = "l" + std::to_string(i);
    ASSERT_NE(xmlAddDocEntity(doc, BAD_CAST name.c_str(), XML_INTERNAL_GENERAL_ENTITY, nullptr,
                              nullptr, BAD_CAST content.c_str()),
              nullptr);
  }
  for (std::string_view element : elements) {
    xmlNode *parent = findElement(tree.root(), element);
    ASSERT_NE(parent, nullptr) << element;
    // A reference added to the tree belongs to it and is freed with the document.
    ASSERT_NE(xmlAddChild(parent, xmlNewReference(doc, BAD_CAST "&l12;")), nullptr) << element;
  }
}

TEST(HostileDocuments, EntityReferencesInATreeAreNeverExpanded) {
  // A caller's tree may hold entity references; the decoder must treat them
  // as carrying no text rather than expand them.
  Tree tree(
      "<variable><varname><mib>m</mib><object>o</object><key/></varname>"
      "<varvalue vartype=\"integer\"/></variable>");
  ASSERT_NE(tree.root(), nullptr);
  // A key may be empty, so a reference there gives an empty key; varvalue may lack text, so its
  // length is 0. Neither fails.
  ASSERT_NO_FATAL_FAILURE(addLaughs(tree, {"key", "varvalue"}));
  Pdu pdu;
  CapturedOutput cap;
  ASSERT_EQ(parseTarnVariable(tree.root(), pdu.get()), 1) << cap.err();
  EXPECT_STREQ(pdu->varList->varName.key, "");
  EXPECT_EQ(pdu->varList->valueStrLen, 0);
  EXPECT_EQ(pdu->varList->valueBuf, nullptr);

  Tree mibRef("<variable><varname><mib/></varname></variable>");
  ASSERT_NE(mibRef.root(), nullptr);
  ASSERT_NO_FATAL_FAILURE(addLaughs(mibRef, {"mib"}));
  CapturedOutput cap2;
  // A mib must have text, and a reference does not count as such, so the variable is refused
  // instead.
  EXPECT_EQ(parseTarnVariable(mibRef.root(), pdu.get()), -1);
  EXPECT_EQ(cap2.err(), "No mib value\n");
}

TEST(HostileDocuments, AHundredMegabyteValueDecodesWhole) {
  // Ten times the ten million bytes that libxml2 allows a text node unless its limits are lifted.
  constexpr size_t kSize = 100 * 1000 * 1000;
  // The byte 01 marks where the variables go; the document is cut there and the marker dropped.
  const std::string head = getRequest("\x01");
  const size_t cut = head.find('\x01');
  const std::string before = head.substr(0, cut) +
                             "<variable><varname><mib>m</mib><object>o</object>"
                             "<key/></varname><varvalue vartype=\"integer\">";
  const std::string after = "</varvalue></variable>" + head.substr(cut + 1);
  Pdu pdu;
  {
    // Built in place: one allocation of the document's size.
    std::string doc;
    doc.reserve(before.size() + kSize + after.size());
    doc += before;
    doc.append(kSize, 'v');
    doc += after;
    // doc is destroyed at the end of this block, before the value is looked at, so the value may
    // not point into it.
    const Result r = decode(doc, pdu);
    ASSERT_EQ(r.rc, 1) << r.err.substr(0, 200);
  }
  const tarnVariable_t *v = pdu->varList;
  ASSERT_NE(v->valueBuf, nullptr);
  EXPECT_EQ(v->valueStrLen, static_cast<int>(kSize));
  EXPECT_EQ(v->valueBuf[0], 'v');
  EXPECT_EQ(v->valueBuf[kSize - 1], 'v');
  EXPECT_EQ(v->valueBuf[kSize], '\0');
  EXPECT_EQ(tarnPduCleanup(pdu.get()), 1);
}

// --- long values: the text node's block taken over, or copied ---

// Replaces libxml2's allocators with counting wrappers around the C
// library's for the life of the object: the decoder must then copy long
// values instead of taking blocks that libxml2 would release itself.
class CountingXmlAllocators {
 public:
  CountingXmlAllocators() {
    // libxml2 sets up its globals on first use and keeps them: done here
    // before counting, by a decode like the ones counted.
    Pdu warmUp;
    decode(getRequest(intVariable("a", "1")), warmUp);
    // Keeps the former functions for the destructor. The count is set to 0 before the switch,
    // since a block allocated earlier and freed later would push it below zero.
    xmlMemGet(&free_, &malloc_, &realloc_, &strdup_);
    live_ = 0;
    xmlMemSetup(countingFree, countingMalloc, countingRealloc, countingStrdup);
  }
  ~CountingXmlAllocators() { xmlMemSetup(free_, malloc_, realloc_, strdup_); }
  CountingXmlAllocators(const CountingXmlAllocators &) = delete;
  CountingXmlAllocators &operator=(const CountingXmlAllocators &) = delete;
  // Blocks libxml2 allocated and has not released.
  static long live() { return live_; }

 private:
  static void *countingMalloc(size_t n) {
    void *p = std::malloc(n);
    if (p != nullptr) ++live_;
    return p;
  }
  static void *countingRealloc(void *old, size_t n) {
    void *p = std::realloc(old, n);
    // Growing a block leaves the number of live blocks as it was; a realloc of null acts as malloc
    // and adds one.
    if (p != nullptr && old == nullptr) ++live_;
    return p;
  }
  static void countingFree(void *p) {
    // Freeing null is allowed and releases nothing, so it must not be counted.
    if (p != nullptr) --live_;
    std::free(p);
  }
  static char *countingStrdup(const char *s) {
    char *p = strdup(s);
    if (p != nullptr) ++live_;
    return p;
  }
  // Static because xmlMemSetup takes plain function pointers, which carry no object. All instances
  // share it, and each constructor sets it back to 0.
  static inline long live_ = 0;
  xmlFreeFunc free_ = nullptr;
  xmlMallocFunc malloc_ = nullptr;
  xmlReallocFunc realloc_ = nullptr;
  xmlStrdupFunc strdup_ = nullptr;
};

struct LongValueCase {
  std::string content;
  std::string want;
  const char *why;
};

// Values long enough for every way a long text node is built: one node
// grown by the decoder's hooks, text around references, CDATA (libxml2's
// block), and values near the sizes where the hooks take over.
std::vector<LongValueCase> longValueCases() {
  // One MiB here and three below. mib.substr(1) is 1048575 bytes, one less than the power of two.
  const std::string mib(size_t{1} << 20, 'm');
  const std::string big(size_t{3} << 20, 'g');
  return {
      {big, big, "one long run"},
      {"a&amp;" + big + "&lt;" + big + "z", "a&" + big + "<" + big + "z",
       "references inside a long value"},
      {"<![CDATA[" + big + "]]>", big, "a long CDATA section"},
      {mib.substr(1), mib.substr(1), "just below the size the hooks take over at"},
      {big + "<extra/>tail", big, "only the first child's text"},
      {std::string(5000, 'f'), std::string(5000, 'f'), "a short buffered value"},
  };
}

void expectLongValue(const tarnVariable_t *v, const LongValueCase &c) {
  // A failed ASSERT leaves this function alone, so the caller goes on with its next case.
  ASSERT_NE(v->valueBuf, nullptr) << c.why;
  ASSERT_EQ(v->valueStrLen, static_cast<int>(c.want.size())) << c.why;
  EXPECT_STREQ(v->valueStr, "") << c.why;
  const auto *text = reinterpret_cast<const char *>(v->valueBuf);
  // Compared as a plain condition: EXPECT_EQ would print both multi-megabyte texts on a mismatch.
  EXPECT_TRUE(std::string_view(text, c.want.size()) == c.want) << c.why;
  // length + 2 bytes: the terminator and the spare NUL (ASan checks the size).
  EXPECT_EQ(v->valueBuf[c.want.size()], '\0') << c.why;
  EXPECT_EQ(v->valueBuf[c.want.size() + 1], '\0') << c.why;
}

TEST(ParseTarnMessage, LongValuesComeBackWholeAndTerminated) {
  for (const auto &c : longValueCases()) {
    Pdu pdu;
    const Result r = decode(getRequest(valueVariable(c.content)), pdu);
    ASSERT_EQ(r.rc, 1) << c.why << r.err.substr(0, 200);
    expectLongValue(pdu->varList, c);
  }
}

TEST(ParseTarnMessage, OtherXmlAllocatorsMakeLongValuesCopies) {
  for (const auto &c : longValueCases()) {
    Pdu pdu;
    {
      // Lives for this block only: the former allocators are back before the value is checked, and
      // the value must not depend on the counting ones.
      CountingXmlAllocators counting;
      const Result r = decode(getRequest(valueVariable(c.content)), pdu);
      ASSERT_EQ(r.rc, 1) << c.why << r.err.substr(0, 200);
      // Every block libxml2 allocated went back to it: none became a value.
      EXPECT_EQ(CountingXmlAllocators::live(), 0) << c.why;
    }
    expectLongValue(pdu->varList, c);
  }
}

TEST(ParseTarnVariable, LeavesTheCallersTreeAsItWas) {
  const std::string value(5000, 'c');
  Tree tree(
      "<variable><varname><mib>m</mib><object>o</object><key/></varname>"
      "<varvalue vartype=\"integer\">" +
      value + "</varvalue></variable>");
  ASSERT_NE(tree.root(), nullptr);
  Pdu pdu;
  // The tree belongs to the caller, so a long value must be copied here, even though
  // parseTarnMessage may take over a text block of its own document.
  ASSERT_EQ(parseTarnVariable(tree.root(), pdu.get()), 1);
  ASSERT_NE(pdu->varList->valueBuf, nullptr);
  xmlChar *text = xmlNodeGetContent(tree.root());
  ASSERT_NE(text, nullptr);
  // The 5000 characters are still in the node, which they would not be had their block been moved
  // into the record.
  EXPECT_NE(std::string(reinterpret_cast<const char *>(text)).find(value), std::string::npos);
  // xmlNodeGetContent returns a new string that the caller frees.
  xmlFree(text);
}

// --- from a file ---

TEST(ParseTarnMessageByFilename, ReadsAFileAndReportsWhatIsNotOne) {
  ScopedTempDir dir;
  const std::string path = dir.file("reply.xml");
  tarn::test::writeFile(path, getRequest(intVariable("a", "17")));
  Pdu pdu;
  {
    CapturedOutput cap;
    EXPECT_EQ(parseTarnMessageByFilename(path.c_str(), pdu.get()), 1) << cap.err();
  }
  ASSERT_EQ(pdu->numberVariables, 1u);
  EXPECT_STREQ(pdu->varList->valueStr, "17");

  // Three paths that fail at different steps: the missing one at stat, the directory at the check
  // for a regular file, and the empty file only in parseTarnMessage, whose message names that
  // function and size 0.
  const std::string missing = dir.file("missing.xml");
  const std::string directory = dir.path().string();
  const std::string empty = dir.file("empty.xml");
  tarn::test::writeFile(empty, "");
  const struct {
    const char *name;
    tarnPdu_t *pdu;
    std::string err;
  } cases[] = {
      {nullptr, pdu.get(), "parseTarnMessageByFilename: invalid args\n"},
      {path.c_str(), nullptr, "parseTarnMessageByFilename: invalid args\n"},
      {missing.c_str(), pdu.get(), "stat failed: No such file or directory\n"},
      {directory.c_str(), pdu.get(), directory + " is not regular\n"},
      {empty.c_str(), pdu.get(), "parseTarnMessage: invalid bufsize, 0\n"},
  };
  for (const auto &c : cases) {
    CapturedOutput cap;
    EXPECT_EQ(parseTarnMessageByFilename(c.name, c.pdu), -1);
    EXPECT_EQ(cap.err(), c.err);
  }
}

}  // namespace
