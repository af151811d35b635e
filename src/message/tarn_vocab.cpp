// The protocol's three vocabularies and their text forms.
#include <tarn/tarn.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Pairs a type with its text explicitly, so the order of the table does not matter and the enum
// values need not be consecutive, unlike the two tables indexed by value.
struct MessageTypeName {
  tarnMessageType_t type;
  std::string_view text;
};

constexpr MessageTypeName kMessageTypes[] = {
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

// Indexed by status value, 0 to 21.
constexpr std::string_view kErrorStatusNames[] = {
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

// Indexed by syntax value, 1 to 17 (0 has no text form).
constexpr std::string_view kSyntaxNames[] = {
    "",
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

// These two are the highest valid indexes into the name tables and bound each access to them. A
// value added at the end of either enum needs a name in the same position and a new limit here.
constexpr int kLastErrorStatus = parseError;
constexpr int kLastSyntax = extendedBoolean;

// Copies as much of text as fits in maxlen bytes with its terminator.
void copyCut(std::string_view text, char *str, int maxlen) {
  // Without this check, a maxlen of 0 would make the subtraction below wrap to a huge size. With
  // maxlen 5, "Response" gives n = min(8, 4) = 4, so str holds "Resp" and a terminator.
  if (maxlen <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(maxlen) - 1);
  std::memcpy(str, text.data(), n);
  str[n] = '\0';
}

}  // namespace

// Returns the full length of the name, even when it was cut: "GetRequest" with maxlen 4 stores
// "Get" and returns 10. A result of maxlen or more therefore tells the caller that the text is
// incomplete. An unknown type returns -1 and leaves str alone.
int messageTypeToString(tarnMessageType_t mt, char *str, int maxlen) {
  if (str == nullptr) return -1;
  for (const auto &entry : kMessageTypes) {
    if (entry.type == mt) {
      copyCut(entry.text, str, maxlen);
      return static_cast<int>(entry.text.size());
    }
  }
  return -1;
}

// The match is exact, including case. Null and unknown text both give invalidMsgType.
tarnMessageType_t stringToMessageType(const char *str) {
  if (str == nullptr) return invalidMsgType;
  for (const auto &entry : kMessageTypes) {
    if (entry.text == str) return entry.type;
  }
  return invalidMsgType;
}

// Returns 1 for a known syntax, not a length as the other two conversions do. An unknown value
// still gets a text, for example "syntax(99)", but the result is -1.
int syntaxToString(tarnSyntax_t syn, char *str, int maxlen) {
  if (str == nullptr) return -1;
  const int value = static_cast<int>(syn);
  if (value >= 1 && value <= kLastSyntax) {
    copyCut(kSyntaxNames[value], str, maxlen);
    return 1;
  }
  if (maxlen > 0) std::snprintf(str, static_cast<size_t>(maxlen), "syntax(%d)", value);
  return -1;
}

tarnSyntax_t stringToSyntax(const char *str) {
  if (str == nullptr) return invalidSyntax;
  const std::string_view text(str);
  // A second accepted spelling: the table holds "bool", so the loop below would not find this one.
  if (text == "boolean") return boolean;
  for (int value = 1; value <= kLastSyntax; ++value) {
    if (kSyntaxNames[value] == text) return static_cast<tarnSyntax_t>(value);
  }
  return invalidSyntax;
}

// The range is checked before the value is used as an index. Out of range, str is left as it was.
// Otherwise the result is the uncut length of the name.
int errorStatusToString(tarnErrorStatus_t e, char *str, int maxlen) {
  const int value = static_cast<int>(e);
  if (str == nullptr || value < 0 || value > kLastErrorStatus) return -1;
  copyCut(kErrorStatusNames[value], str, maxlen);
  return static_cast<int>(kErrorStatusNames[value].size());
}

tarnErrorStatus_t stringToErrorStatus(const char *str) {
  if (str == nullptr) return invalidErrorType;
  for (int value = 0; value <= kLastErrorStatus; ++value) {
    // The position in the table is the status value, so the index can be cast straight back.
    if (kErrorStatusNames[value] == str) return static_cast<tarnErrorStatus_t>(value);
  }
  return invalidErrorType;
}
