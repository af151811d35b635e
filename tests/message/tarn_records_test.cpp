/*
 * Checks how tarnPdu_t records and their variable lists are released, copied and printed. Most
 * tests build a record through OwnedRecord, which links heap variables made by newVariable and
 * frees whatever is still listed at the end, so a test may release the list, copy it or leave it
 * alone. Text written to standard output or standard error is held by a CapturedOutput that has to
 * exist before the call under test. ScopedVerbose switches on the messages that tarnPduCleanup
 * otherwise keeps to itself. The last tests feed printTarnMessage raw text instead of a record.
 */
#include <gtest/gtest.h>
#include <tarn/tarn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/capture.h"

namespace {

using tarn::test::CapturedOutput;
using tarn::test::ScopedVerbose;

// A heap variable, as the decoder and the copies make them.
tarnVariable_t *newVariable(const char *mib, const char *obj, const char *key, tarnSyntax_t syntax,
                            const std::string &value) {
  // The zeroed block leaves next and valueBuf null, so append can link the variable as the last
  // one and the destructor can pass valueBuf to free without a check.
  auto *var = static_cast<tarnVariable_t *>(std::calloc(1, sizeof(tarnVariable_t)));
  std::snprintf(var->varName.mibName, sizeof var->varName.mibName, "%s", mib);
  std::snprintf(var->varName.objName, sizeof var->varName.objName, "%s", obj);
  std::snprintf(var->varName.key, sizeof var->varName.key, "%s", key);
  var->varSyntax = syntax;
  // Counts the bytes of the text without its terminator.
  var->valueStrLen = static_cast<int>(value.size());
  // The strict comparison keeps room for the terminator: with a 4096-byte valueStr, 4095 bytes
  // stay inline and 4096 bytes move to valueBuf.
  if (value.size() < sizeof var->valueStr) {
    std::memcpy(var->valueStr, value.c_str(), value.size() + 1);
  } else {
    var->valueBuf = static_cast<u_char *>(std::malloc(value.size() + 1));
    std::memcpy(var->valueBuf, value.c_str(), value.size() + 1);
  }
  return var;
}

// Links at the tail, so variables keep the order in which they were added. The count rises with
// each call, so a test that wants a wrong count has to set it after its last add.
void append(tarnPdu_t *pdu, tarnVariable_t *var) {
  if (pdu->varListTail != nullptr) {
    pdu->varListTail->next = var;
  } else {
    pdu->varList = var;
  }
  pdu->varListTail = var;
  ++pdu->numberVariables;
}

// A record that owns heap variables and releases whatever is still listed.
struct OwnedRecord {
  // Value-initialised, so the list starts empty and the count at 0.
  tarnPdu_t pdu{};
  OwnedRecord() = default;
  // A copy would hold the same list pointers, and both destructors would free the same variables.
  OwnedRecord(const OwnedRecord &) = delete;
  OwnedRecord &operator=(const OwnedRecord &) = delete;
  // Follows the links and ignores numberVariables, which several tests set wrong on purpose. After
  // tarnPduCleanup the head is null and the loop has nothing to do.
  ~OwnedRecord() {
    for (tarnVariable_t *var = pdu.varList; var != nullptr;) {
      // The link has to be read before the variable that holds it is freed.
      tarnVariable_t *next = var->next;
      std::free(var->valueBuf);
      std::free(var);
      var = next;
    }
  }
  // The returned pointer is for adjusting the variable in place; the record still owns it, so it
  // is valid only until the list is released.
  tarnVariable_t *add(const char *obj, const std::string &value = "", const char *key = "") {
    tarnVariable_t *var = newVariable("core", obj, key, displayString, value);
    append(&pdu, var);
    return var;
  }
};

// One variable keeps its value inline and the other in valueBuf, so both forms of storage are
// released. The result is the number of variables freed, here 2.
TEST(TarnPduCleanup, ReleasesEveryListedVariableAndKeepsTheCount) {
  OwnedRecord r;
  r.pdu.msgType = Response;
  r.pdu.messageID = 77;
  r.add("a");
  r.add("b", std::string(5000, 'x'));
  CapturedOutput output;
  EXPECT_EQ(tarnPduCleanup(&r.pdu), 2);
  EXPECT_EQ(r.pdu.varList, nullptr);
  EXPECT_EQ(r.pdu.varListTail, nullptr);
  EXPECT_EQ(r.pdu.numberVariables, 2u) << "the old count stays";
  EXPECT_EQ(r.pdu.messageID, 77);
  EXPECT_EQ(output.err(), "");
}

TEST(TarnPduCleanup, ReleasesTheWholeListWhenTheCountIsShort) {
  OwnedRecord r;
  r.add("a");
  r.add("b");
  r.add("c");
  // Replaces the 3 that the adds counted. The release follows the links to the end, returns 3 and
  // reports the difference.
  r.pdu.numberVariables = 2;
  CapturedOutput output;
  EXPECT_EQ(tarnPduCleanup(&r.pdu), 3);
  EXPECT_EQ(output.err(), "tarnPduCleanup: i=3, numberVariables=2\n") << "printed always";
  EXPECT_EQ(r.pdu.varList, nullptr);
}

// One row: nullRecord passes a null pointer instead of the record, listed adds one variable, and
// count then overrides numberVariables. verboseLine is expected only when verbosity is on.
struct NothingReleasedCase {
  bool nullRecord;
  bool listed;
  uint32_t count;
  int result;
  const char *verboseLine;
  const char *why;
};

// Runs each row silently and verbosely; the result is the same and only the message differs. The
// rows also fix the order of the checks: the empty record has neither count nor list and reports
// the count, so the count is looked at before the list.
TEST(TarnPduCleanup, ReleasesNothingWithAVerboseReason) {
  const NothingReleasedCase cases[] = {
      {true, false, 0, -1, "tarnPduCleanup: null ptr, no cleanup\n", "null record"},
      {false, true, 0, 0, "tarnPduCleanup: numvars is 0, no cleanup\n",
       "a zero count hides a listed variable"},
      {false, false, 0, 0, "tarnPduCleanup: numvars is 0, no cleanup\n", "empty record"},
      {false, false, 3, 0, "tarnPduCleanup: no varlist, no cleanup\n",
       "already released: the count stays, the list is gone"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    OwnedRecord r;
    if (c.listed) r.add("kept");
    // Set after the add, which left the count at 1; in the second row this 0 makes the call stop
    // although a variable is listed.
    r.pdu.numberVariables = c.count;
    tarnVariable_t *const head = r.pdu.varList;
    for (int verbosity : {0, 1}) {
      ScopedVerbose verbose(verbosity);
      CapturedOutput output;
      EXPECT_EQ(tarnPduCleanup(c.nullRecord ? nullptr : &r.pdu), c.result);
      EXPECT_EQ(output.err(), verbosity != 0 ? c.verboseLine : "");
      EXPECT_EQ(r.pdu.varList, head) << "the list is not touched";
    }
  }
}

// The first release clears the list but leaves numberVariables at 1, so the second call gets past
// the zero-count check and stops at the missing list.
TEST(TarnPduCleanup, ASecondReleaseFindsNothing) {
  OwnedRecord r;
  r.add("a");
  EXPECT_EQ(tarnPduCleanup(&r.pdu), 1);
  ScopedVerbose verbose;
  CapturedOutput output;
  EXPECT_EQ(tarnPduCleanup(&r.pdu), 0);
  EXPECT_EQ(output.err(), "tarnPduCleanup: no varlist, no cleanup\n");
}

TEST(CopyTarnVariable, CopiesDetachedWithItsOwnValueBuffer) {
  EXPECT_EQ(copyTarnVariable(nullptr), nullptr);
  OwnedRecord r;
  tarnVariable_t *source = r.add("long", std::string(5000, 'v'), "row1");
  // Gives source a successor, so the null next in the copy shows that the link was dropped and not
  // merely copied.
  r.add("after");
  int marker = 0;
  // Points at a local variable. The copy takes over the pointer itself, so whoever frees a copy
  // must leave entryPtr alone.
  source->entryPtr = &marker;
  tarnVariable_t *copy = copyTarnVariable(source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->next, nullptr) << "detached from the list";
  EXPECT_EQ(copy->entryPtr, &marker) << "shared, not duplicated";
  EXPECT_STREQ(copy->varName.key, "row1");
  EXPECT_EQ(copy->varSyntax, displayString);
  EXPECT_EQ(copy->valueStrLen, 5000);
  ASSERT_NE(copy->valueBuf, nullptr);
  EXPECT_NE(copy->valueBuf, source->valueBuf);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(copy->valueBuf)), std::string(5000, 'v'));
  // The copy is in no list, so no OwnedRecord frees it. Its buffer goes first because the pointer
  // to it is stored in the copy.
  std::free(copy->valueBuf);
  std::free(copy);
}

// The source text still ends at byte 5000, so a length of 4999 in the copy shows that the
// terminator is placed by valueStrLen and not taken from the source text.
TEST(CopyTarnVariable, TerminatesTheCopiedValueAtItsLength) {
  OwnedRecord r;
  tarnVariable_t *source = r.add("long", std::string(5000, 'v'));
  source->valueStrLen = 4999;  // understates the text
  tarnVariable_t *copy = copyTarnVariable(source);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->valueBuf, nullptr);
  EXPECT_EQ(std::strlen(reinterpret_cast<char *>(copy->valueBuf)), 4999u);
  std::free(copy->valueBuf);
  std::free(copy);
}

TEST(CopyTarnPdu, MakesAnIndependentDeepCopy) {
  OwnedRecord src;
  // The fields get values other than zero, so one that the copy skipped would show up against the
  // zeroed destination.
  src.pdu.msgType = UpdateTableRequest;
  src.pdu.messageID = -4;
  src.pdu.errorStatus = tooBig;
  src.pdu.errorIndex = 9;
  std::strcpy(src.pdu.tableMib, "core");
  std::strcpy(src.pdu.tableName, "pluginTable");
  std::strcpy(src.pdu.tableKey, "k");
  src.pdu.maxRows = 12;
  src.add("short", "v1");
  src.add("long", std::string(5000, 'L'));

  OwnedRecord dst;
  ASSERT_EQ(copyTarnPdu(&src.pdu, &dst.pdu), 1);
  EXPECT_EQ(dst.pdu.msgType, UpdateTableRequest);
  EXPECT_EQ(dst.pdu.messageID, -4);
  EXPECT_EQ(dst.pdu.errorStatus, tooBig);
  EXPECT_EQ(dst.pdu.errorIndex, 9u);
  EXPECT_STREQ(dst.pdu.tableName, "pluginTable");
  EXPECT_EQ(dst.pdu.maxRows, 12);
  EXPECT_EQ(dst.pdu.numberVariables, 2u);
  ASSERT_NE(dst.pdu.varList, nullptr);
  EXPECT_NE(dst.pdu.varList, src.pdu.varList);
  EXPECT_STREQ(dst.pdu.varList->valueStr, "v1");
  tarnVariable_t *longCopy = dst.pdu.varList->next;
  ASSERT_NE(longCopy, nullptr);
  EXPECT_EQ(longCopy->next, nullptr);
  EXPECT_EQ(dst.pdu.varListTail, longCopy);
  ASSERT_NE(longCopy->valueBuf, nullptr);
  EXPECT_NE(longCopy->valueBuf, src.pdu.varListTail->valueBuf) << "a buffer of its own";
  EXPECT_EQ(longCopy->valueStrLen, 5000);

  // Releasing either side leaves the other intact (the sanitizer build
  // catches a shared buffer).
  EXPECT_EQ(tarnPduCleanup(&src.pdu), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(longCopy->valueBuf)), std::string(5000, 'L'));
  // The source was emptied by the release above, so it can serve as a destination without losing a
  // list. The second copy then repeats the check in the other direction.
  ASSERT_EQ(copyTarnPdu(&dst.pdu, &src.pdu), 1);
  EXPECT_EQ(tarnPduCleanup(&dst.pdu), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(src.pdu.varListTail->valueBuf)),
            std::string(5000, 'L'));
}

// The destination's old list pointers are overwritten without being followed, so a caller whose
// destination still owns variables has to release them first.
TEST(CopyTarnPdu, CopiesAnEmptyListAndTheCountUnchanged) {
  const struct {
    uint32_t count;
    const char *why;
  } cases[] = {
      {0, "an empty record"},
      {3, "a released record keeps its count, and so does its copy"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    tarnPdu_t src{};
    src.numberVariables = c.count;
    tarnPdu_t dst{};
    // Lives on the stack, so a copy that tried to free the old list would fail here.
    tarnVariable_t stale{};
    dst.varList = &stale;  // not released, only forgotten
    dst.varListTail = &stale;
    EXPECT_EQ(copyTarnPdu(&src, &dst), 1);
    EXPECT_EQ(dst.varList, nullptr);
    EXPECT_EQ(dst.varListTail, nullptr);
    EXPECT_EQ(dst.numberVariables, c.count);
  }
}

// Either null argument gives -1 and one line on standard error, with no verbosity needed.
TEST(CopyTarnPdu, RefusesNullArguments) {
  tarnPdu_t pdu{};
  CapturedOutput output;
  EXPECT_EQ(copyTarnPdu(nullptr, &pdu), -1);
  EXPECT_EQ(copyTarnPdu(&pdu, nullptr), -1);
  EXPECT_EQ(output.err(), "copyTarnPdu: invalid args\ncopyTarnPdu: invalid args\n");
}

TEST(DumpInternalTarnMessage, PrintsTheTableLineOnlyForTableRequests) {
  const struct {
    tarnMessageType_t type;
    bool table;
  } cases[] = {
      {Response, false},          {GetRequest, false},
      {SetRequest, false},        {SelectTableRequest, true},
      {InsertTableRequest, true}, {DeleteTableRequest, true},
      {UpdateTableRequest, true}, {Trap, false},
      {Information, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    tarnPdu_t pdu{};
    // The table fields are filled in for every type, so a missing TableInfo line is due to the
    // type and not to empty fields.
    pdu.msgType = c.type;
    pdu.messageID = 1136073600;
    pdu.errorStatus = noSuchName;
    // Printed as a signed number, so an index with every bit set appears as -1.
    pdu.errorIndex = 0xFFFFFFFF;
    std::strcpy(pdu.tableMib, "core");
    std::strcpy(pdu.tableName, "pluginTable");
    std::strcpy(pdu.tableKey, "*");
    pdu.maxRows = 5;
    CapturedOutput output;
    EXPECT_EQ(dumpInternalTarnMessage(&pdu), 1);
    char head[64];
    std::snprintf(head, sizeof head, "Message: type:%x, id=1136073600\n", c.type);
    const std::string table =
        c.table ? "TableInfo: mib:core table:pluginTable key:'*' maxRows:5\n" : "";
    EXPECT_EQ(output.out(),
              std::string(head) + "errorStatus:3 errorIndex:-1\n" + table + "Variables: 0\n");
    EXPECT_EQ(output.err(), "");
  }
}

// Sits on both sides of the inline limit: 4095 bytes print without a length, while 4096 bytes come
// from valueBuf and print with Len:4096.
TEST(DumpInternalTarnMessage, PrintsShortValuesInlineAndLongOnesWithTheirLength) {
  OwnedRecord r;
  r.pdu.msgType = Response;
  r.pdu.messageID = -2;
  r.add("inline", std::string(4095, 'a'), "3");
  tarnVariable_t *longVar = r.add("buffered", std::string(4096, 'b'));
  longVar->varSyntax = binaryString;
  // Percent signs must come out as they are, which would fail if the value were used as a format
  // string.
  r.add("percent", "100%s%d%%");
  // Three variables are listed, so the dump prints all three and then closes with the mismatch
  // line, giving the number found before the stored count.
  r.pdu.numberVariables = 4;
  CapturedOutput output;
  EXPECT_EQ(dumpInternalTarnMessage(&r.pdu), 1);
  EXPECT_EQ(output.out(),
            "Message: type:1, id=-2\n"
            "errorStatus:0 errorIndex:0\n"
            "Variables: 4\n"
            "\tVar Name:'core,inline,3' Syntax:11 Value:'" +
                std::string(4095, 'a') +
                "'\n"
                "\tVar Name:'core,buffered,' Syntax:12 Len:4096 Value:'" +
                std::string(4096, 'b') +
                "'\n"
                "\tVar Name:'core,percent,' Syntax:11 Value:'100%s%d%%'\n"
                "dumpInternalTarnMessage: numVars dont match 3 4\n");
  char line[80];
  // The address is known only at run time, so the expected line is built from the variable itself.
  // One line appears because only one variable uses valueBuf.
  std::snprintf(line, sizeof line, "dumpInternalTarnMessage: valueBuf is 0x%lx\n",
                reinterpret_cast<unsigned long>(longVar->valueBuf));
  EXPECT_EQ(output.err(), line);
}

TEST(DumpInternalTarnMessage, RefusesANullRecordOnStandardError) {
  CapturedOutput output;
  EXPECT_EQ(dumpInternalTarnMessage(nullptr), -1);
  EXPECT_EQ(output.err(), "dumpInternalTarnMessage: invalid arg(s)\n");
  EXPECT_EQ(output.out(), "");
}

TEST(PrintTarnMessage, RefusesANullOrShortBuffer) {
  const std::string doc = "<tarn message-id=\"1\"><x>ok</x></tarn>";
  CapturedOutput output;
  EXPECT_EQ(printTarnMessage(nullptr, 100), -1);
  // The text is longer than 31 bytes, so it is the size argument that gets refused. The next test
  // passes 32, which is accepted, so together they fix the lower limit.
  EXPECT_EQ(printTarnMessage(doc.c_str(), 31), -1);
  EXPECT_EQ(output.err(), "printTarnMessage: invalid args\nprintTarnMessage: invalid args\n");
  EXPECT_EQ(output.out(), "");
}

// A result of 1 means that the arguments were accepted, not that anything was printed.
TEST(PrintTarnMessage, PrintsNothingOfItsOwnForTextThatIsNotXml) {
  const std::string text = "this is not a document, not at all";  // 34 bytes
  for (int size : {32, static_cast<int>(text.size())}) {
    CapturedOutput output;
    EXPECT_EQ(printTarnMessage(text.c_str(), size), 1);
    EXPECT_EQ(output.out(), "");
    // Checks only that printTarnMessage does not report under its own name, leaving room for
    // messages from elsewhere.
    EXPECT_EQ(output.err().find("printTarnMessage"), std::string::npos);
  }
}

// The text is written anew from the parsed document: the declaration gets double quotes and loses
// its inner blank, and each level is indented by two blanks.
TEST(PrintTarnMessage, PrintsTheDocumentIndentedWithPercentSignsUnchanged) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE tarn>\n"
      "<tarn message-id=\"1\"><Response><error-status>100%s%d%n</error-status>"
      "</Response></tarn>\n";
  CapturedOutput output;
  EXPECT_EQ(printTarnMessage(doc.c_str(), static_cast<int>(doc.size())), 1);
  EXPECT_EQ(output.out(),
            "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>\n"
            "<!DOCTYPE tarn>\n"
            "<tarn message-id=\"1\">\n"
            "  <Response>\n"
            "    <error-status>100%s%d%n</error-status>\n"
            "  </Response>\n"
            "</tarn>\n");
}

}  // namespace
