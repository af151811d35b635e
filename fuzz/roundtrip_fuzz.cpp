// Every record that the decoder accepts must encode, and the document must
// decode back to an equal record: an error response echoes what it was
// sent, so anything that arrives has to be able to leave again.
#include <libxml/xmlerror.h>
#include <tarn/tarn.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "message_types.h"
#include "numparse.h"

namespace {

using tarn::detail::fieldText;

void ignoreXmlError(void *, const char *, ...) {}

[[noreturn]] void fail(const char *why) {
  std::fprintf(stderr, "roundtrip_fuzz: %s\n", why);
  std::abort();
}

// Owns the variables decoded into pdu, so each return from the entry point releases them,
// including after a decode that fails partway. The zeroed pdu gives the destructor an empty list
// if nothing was decoded. Don't copy a Record: both copies would release the same list.
struct Record {
  tarnPdu_t pdu{};
  ~Record() { tarnPduCleanup(&pdu); }
};

// The view borrows v's storage, so it must not outlive the record.
std::string_view valueOf(const tarnVariable_t &v) {
  // The encoder writes no value for nullSyntax: asking for a value is all
  // that syntax says.
  if (v.varSyntax == nullSyntax) return {};
  // A long value lives in valueBuf with its length in valueStrLen; a shorter one sits inline,
  // bounded by the array's size.
  if (v.valueBuf != nullptr)
    return {reinterpret_cast<const char *>(v.valueBuf), static_cast<size_t>(v.valueStrLen)};
  return fieldText(v.valueStr, sizeof v.valueStr);
}

template <size_t N>
bool same(const char (&a)[N], const char (&b)[N]) {
  return fieldText(a, N) == fieldText(b, N);
}

// Returns the name of the first mismatch, or null when the records are equal.
const char *difference(const tarnPdu_t &a, const tarnPdu_t &b) {
  if (a.msgType != b.msgType) return "message type";
  if (a.messageID != b.messageID) return "message id";
  if (a.errorStatus != b.errorStatus) return "error status";
  if (a.errorIndex != b.errorIndex) return "error index";
  // The message types are already known to match, so testing a's covers both. For other types,
  // differences in these fields are ignored.
  if (tarn::detail::isTableRequest(a.msgType) &&
      (!same(a.tableMib, b.tableMib) || !same(a.tableName, b.tableName) ||
       !same(a.tableKey, b.tableKey) || a.maxRows != b.maxRows)) {
    return "table block";
  }
  if (a.numberVariables != b.numberVariables) return "number of variables";
  const tarnVariable_t *x = a.varList;
  const tarnVariable_t *y = b.varList;
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    if (!same(x->varName.mibName, y->varName.mibName)) return "variable MIB";
    if (!same(x->varName.objName, y->varName.objName)) return "variable object";
    if (!same(x->varName.key, y->varName.key)) return "variable key";
    if (x->varSyntax != y->varSyntax) return "variable syntax";
    if (valueOf(*x) != valueOf(*y)) return "variable value";
  }
  // Catches one list outrunning the other even where the numberVariables fields agree.
  if (x != nullptr || y != nullptr) return "variable list";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  xmlSetGenericErrorFunc(nullptr, ignoreXmlError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > static_cast<size_t>(INT_MAX)) return 0;
  Record first;
  if (parseTarnMessage(data, static_cast<int>(size), &first.pdu) != 1) return 0;

  std::vector<u_char> doc(512);
  int needed = 0;
  int length = buildTarnMessage(&first.pdu, doc.data(), static_cast<int>(doc.size()), &needed);
  // A positive needed means the buffer was too small, so one retry follows: needed = 900 gives 902
  // bytes. A failure that leaves needed at 0 goes straight to fail.
  if (length < 0 && needed > 0) {
    doc.resize(static_cast<size_t>(needed) + 2);
    needed = 0;
    length = buildTarnMessage(&first.pdu, doc.data(), static_cast<int>(doc.size()), &needed);
  }
  // Also reached when the retry fails, so the size the encoder reported has to suffice.
  if (length < 0) fail("a decoded record does not encode");

  Record second;
  // Passes length, not doc.size(), as the buffer can be larger than the document.
  if (parseTarnMessage(doc.data(), length, &second.pdu) != 1) {
    fail("the encoder's document does not decode");
  }
  if (const char *what = difference(first.pdu, second.pdu)) {
    std::fprintf(stderr, "roundtrip_fuzz: %s differs after the round trip\n", what);
    std::abort();
  }
  return 0;
}
