/*
 * Checks the conversions between enumeration values and their texts for message types, error
 * statuses and syntaxes, then the layout of an empty record. Each name table is run in both
 * directions, followed by values without a text and texts without a value. Message types and
 * statuses return the length of the whole text and leave the buffer alone on failure, whereas
 * syntaxes return 1 and write a fallback text for an unknown value. Text provides a prefilled
 * buffer that makes this difference visible.
 */
#include <gtest/gtest.h>
#include <tarn/tarn.h>

#include <cstring>
#include <string>

#include "support/capture.h"

namespace {

// A buffer that shows whether a call wrote into it.
struct Text {
  char str[TARN_TYPE_NAME_LEN];
  // The marker is none of the names in the tables below, so finding it after a failed call proves
  // that nothing was written.
  Text() { std::strcpy(str, "untouched"); }
};

struct MessageTypeCase {
  tarnMessageType_t type;
  const char *text;
};

const MessageTypeCase kMessageTypes[] = {
    {Response, "Response"},
    {GetRequest, "GetRequest"},
    {SetRequest, "SetRequest"},
    {SelectTableRequest, "SelectTableRequest"},
    {InsertTableRequest, "InsertTableRequest"},
    {DeleteTableRequest, "DeleteTableRequest"},
    {UpdateTableRequest, "UpdateTableRequest"},
    {Trap, "Trap"},
    {Information, "Information"},
};

// The result is the length without the terminator, for example 4 for Trap, and reading the text
// back gives the same type.
TEST(MessageTypeVocabulary, EveryTypeHasItsTextBothWays) {
  for (const auto &c : kMessageTypes) {
    SCOPED_TRACE(c.text);
    Text t;
    EXPECT_EQ(messageTypeToString(c.type, t.str, sizeof t.str),
              static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(t.str, c.text);
    EXPECT_EQ(stringToMessageType(c.text), c.type);
  }
}

TEST(MessageTypeVocabulary, ValuesWithoutTextFormLeaveTheBufferUntouched) {
  const struct {
    int value;
    const char *why;
  } cases[] = {
      {0, "invalidMsgType has no text form"},
      {3, "between two types"},
      {511, "beyond the last type"},
      {257, "just past the last type"},
      {Response | GetRequest, "types are never combined"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Text t;
    // The cast lets numbers that belong to no enumerator reach the function, as a value from
    // outside could.
    EXPECT_EQ(messageTypeToString(static_cast<tarnMessageType_t>(c.value), t.str, sizeof t.str),
              -1);
    EXPECT_STREQ(t.str, "untouched");
  }
  // A null buffer fails even though the type itself is valid.
  EXPECT_EQ(messageTypeToString(GetRequest, nullptr, 256), -1);
}

// Works like snprintf: a size of 5 keeps four characters and the terminator, while the result
// stays 18. A caller can tell that the text was cut when the result is not smaller than the buffer
// size.
TEST(MessageTypeVocabulary, CutsTheTextToTheBufferButReturnsItsLength) {
  Text t;
  EXPECT_EQ(messageTypeToString(SelectTableRequest, t.str, 5), 18);
  EXPECT_STREQ(t.str, "Sele");
  EXPECT_EQ(messageTypeToString(SelectTableRequest, t.str, 256), 18);
  EXPECT_STREQ(t.str, "SelectTableRequest");
}

// Blanks are not trimmed, case is not folded, and neither a prefix nor a longer text counts as a
// match.
TEST(MessageTypeVocabulary, MatchesWholeTextsCaseSensitively) {
  const struct {
    const char *text;
    const char *why;
  } cases[] = {
      {"getrequest", "lower case"},
      {"GETREQUEST", "upper case"},
      {"GetRequest ", "trailing blank"},
      {" GetRequest", "leading blank"},
      {"GetReq", "shortened"},
      {"GetRequests", "longer"},
      {"", "empty"},
      {"invalidMsgType", "the zero value has no text form"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(stringToMessageType(c.text), invalidMsgType) << c.why;
  }
  EXPECT_EQ(stringToMessageType(nullptr), invalidMsgType);
}

// The position in this table is the numeric value, from noError at 0 to parseError at 21, so the
// order must follow the enumeration.
const char *const kErrorStatusNames[] = {
    "noError",
    "noErrorMoreData",
    "tooBig",
    "noSuchName",
    "badValue",
    "readOnly",
    "genError",
    "noAccess",
    "notTabular",
    "wrongType",
    "wrongLength",
    "wrongEncoding",
    "wrongValue",
    "noCreation",
    "inconsistentValue",
    "resourceUnavailable",
    "commitFailed",
    "undoFailed",
    "authorizationError",
    "notWritable",
    "inconsistentName",
    "parseError",
};

TEST(ErrorStatusVocabulary, EveryStatusHasItsTextBothWays) {
  // Checked first because the loop runs to a fixed 22 and would read past the end of a shorter
  // table.
  ASSERT_EQ(std::size(kErrorStatusNames), 22u);
  for (int value = 0; value < 22; ++value) {
    const char *name = kErrorStatusNames[value];
    SCOPED_TRACE(name);
    Text t;
    const auto status = static_cast<tarnErrorStatus_t>(value);
    EXPECT_EQ(errorStatusToString(status, t.str, sizeof t.str),
              static_cast<int>(std::strlen(name)));
    EXPECT_STREQ(t.str, name);
    EXPECT_EQ(stringToErrorStatus(name), status);
  }
}

TEST(ErrorStatusVocabulary, ValuesWithoutTextFormLeaveTheBufferUntouched) {
  // Takes the neighbours of the valid range 0 to 21 on both sides, and some values further out.
  for (int value : {-1, 22, 31, -2, -32}) {
    SCOPED_TRACE(value);
    Text t;
    EXPECT_EQ(errorStatusToString(static_cast<tarnErrorStatus_t>(value), t.str, sizeof t.str), -1);
    EXPECT_STREQ(t.str, "untouched");
  }
  EXPECT_EQ(errorStatusToString(noError, nullptr, 256), -1);
  Text t;
  // Nine bytes hold the eight letters of "resource" and the terminator; the result is still the 19
  // of the full name.
  EXPECT_EQ(errorStatusToString(resourceUnavailable, t.str, 9), 19) << "cut, length of the whole";
  EXPECT_STREQ(t.str, "resource");
}

// A text that does not match gives invalidErrorType and not noError, so a misspelt status cannot
// pass for success.
TEST(ErrorStatusVocabulary, UnmatchedTextsGiveInvalidErrorType) {
  const struct {
    const char *text;
    const char *why;
  } cases[] = {
      {"NoError", "capital first letter"},
      {"noerror", "lower case"},
      {"noError ", "trailing blank"},
      {"noErr", "shortened"},
      {"", "empty"},
      {"invalidErrorType", "the invalid value has no text form"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(stringToErrorStatus(c.text), invalidErrorType) << c.why;
  }
  EXPECT_EQ(stringToErrorStatus(nullptr), invalidErrorType);
}

// Again the position is the value. The null entry fills slot 0, which has no name, so that counter
// lands on 1 and displayString on 11.
const char *const kSyntaxNames[] = {
    nullptr,
    "counter",
    "ipV4Address",
    "ipV6Address",
    "dateTime",
    "gauge",
    "integer",
    "unsignedInteger",
    "bool",
    "macAddress",
    "physAddress",
    "displayString",
    "binaryString",
    "nullSyntax",
    "table",
    "floatingPoint",
    "unsupportedVariable",
    "extendedBoolean",
};

TEST(SyntaxVocabulary, EverySyntaxHasItsTextBothWaysAndReturnsOne) {
  ASSERT_EQ(std::size(kSyntaxNames), 18u);
  // Starts at 1 to skip the null entry, which could not be used as a text.
  for (int value = 1; value <= 17; ++value) {
    const char *name = kSyntaxNames[value];
    SCOPED_TRACE(name);
    Text t;
    const auto syntax = static_cast<tarnSyntax_t>(value);
    EXPECT_EQ(syntaxToString(syntax, t.str, sizeof t.str), 1) << "1, not the length";
    EXPECT_STREQ(t.str, name);
    EXPECT_EQ(stringToSyntax(name), syntax);
  }
}

// A document may use either name, but "boolean" read and written again comes out as "bool".
TEST(SyntaxVocabulary, BooleanHasTwoNamesOnInputAndOneOnOutput) {
  EXPECT_EQ(stringToSyntax("boolean"), 8);
  EXPECT_EQ(stringToSyntax("bool"), 8);
  Text t;
  EXPECT_EQ(syntaxToString(boolean, t.str, sizeof t.str), 1);
  EXPECT_STREQ(t.str, "bool");
}

// Here a result of -1 does not mean that the buffer is unchanged: it now holds the number as text,
// which the other two conversions never write.
TEST(SyntaxVocabulary, ValuesWithoutTextFormGetTheFallbackText) {
  const struct {
    int value;
    const char *text;
    const char *why;
  } cases[] = {
      {0, "syntax(0)", "invalidSyntax has no text form"},
      {18, "syntax(18)", "one past the last syntax"},
      {31, "syntax(31)", "largest value the enumeration holds"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Text t;
    EXPECT_EQ(syntaxToString(static_cast<tarnSyntax_t>(c.value), t.str, sizeof t.str), -1);
    EXPECT_STREQ(t.str, c.text);
  }
  Text t;
  EXPECT_EQ(syntaxToString(nullSyntax, t.str, 256), 1);
  EXPECT_STREQ(t.str, "nullSyntax");
  EXPECT_EQ(syntaxToString(invalidSyntax, t.str, 4), -1);
  EXPECT_STREQ(t.str, "syn") << "the fallback is cut to the buffer too";
  EXPECT_EQ(syntaxToString(integer, nullptr, 256), -1);
}

// The fallback text works in one direction only: "syntax(6)" is refused even though 6 is the value
// of integer.
TEST(SyntaxVocabulary, UnmatchedTextsGiveInvalidSyntax) {
  const struct {
    const char *text;
    const char *why;
  } cases[] = {
      {"syntax(0)", "the fallback text is not read back"},
      {"syntax(6)", "nor for a valid value"},
      {"Integer", "capital first letter"},
      {"integer ", "trailing blank"},
      {"Boolean", "the second name is case-sensitive too"},
      {"", "empty"},
      {"invalidSyntax", "the zero value has no text form"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(stringToSyntax(c.text), invalidSyntax) << c.why;
  }
  EXPECT_EQ(stringToSyntax(nullptr), invalidSyntax);
}

// Zeroing the memory is enough to initialise a record, because 0 means invalidMsgType and noError
// and the list pointers become null. Cleanup then accepts it and finds nothing to do.
TEST(MessageRecord, AZeroedRecordIsAnEmptyInvalidMessage) {
  tarnPdu_t pdu;
  std::memset(&pdu, 0, sizeof pdu);
  EXPECT_EQ(pdu.msgType, invalidMsgType);
  EXPECT_EQ(pdu.messageID, 0);
  EXPECT_EQ(pdu.errorStatus, noError);
  EXPECT_EQ(pdu.errorIndex, 0u);
  EXPECT_EQ(pdu.numberVariables, 0u);
  EXPECT_EQ(pdu.varList, nullptr);
  EXPECT_EQ(pdu.varListTail, nullptr);
  // Needed for the message checked below, which is not printed without verbosity.
  tarn::test::ScopedVerbose verbose;
  tarn::test::CapturedOutput output;
  EXPECT_EQ(tarnPduCleanup(&pdu), 0) << "nothing to release";
  EXPECT_EQ(output.err(), "tarnPduCleanup: numvars is 0, no cleanup\n");
}

// Fixes the field sizes that other code counts on: a 127-byte name and its terminator fill 128
// bytes, and the 4096 bytes of valueStr set the limit between inline and heap values. Changing a
// size here also moves the limits used in the record and round-trip tests.
TEST(MessageRecord, FieldsHoldTheirDocumentedLengths) {
  tarnVariable_t var{};
  const std::string name(127, 'n');
  std::memcpy(var.varName.mibName, name.c_str(), name.size() + 1);
  EXPECT_EQ(std::strlen(var.varName.mibName), 127u);
  EXPECT_EQ(sizeof var.varName.mibName, 128u);
  EXPECT_EQ(sizeof var.varName.objName, 128u);
  EXPECT_EQ(sizeof var.varName.key, 2048u);
  EXPECT_EQ(sizeof var.valueStr, 4096u);
  tarnPdu_t pdu{};
  EXPECT_EQ(sizeof pdu.tableMib, 128u);
  EXPECT_EQ(sizeof pdu.tableName, 128u);
  EXPECT_EQ(sizeof pdu.tableKey, 2048u);
  EXPECT_EQ(sizeof(tarnWireHdr_t), 32u);
}

}  // namespace
