// Feeds the decoder documents whose one value is long (over 1 MiB), made by
// repeating the fuzz input inside it, so that text, references, CDATA,
// comments and elements of any mix go through the code that grows long text
// nodes and hands them to valueBuf. A decoded value must be terminated where
// its length says.
#include <libxml/xmlerror.h>
#include <tarn/tarn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void ignoreXmlError(void *, const char *, ...) {}

constexpr size_t kLongValue = (size_t{1} << 20) + 4096;

std::string documentAround(const uint8_t *data, size_t size) {
  std::string doc =
      "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE tarn>\n"
      "<tarn message-id=\"1\">\n<Response>\n<error-status>noError</error-status>\n"
      "<error-index>0</error-index>\n<variableList>\n<variable>\n"
      "<varname><mib>orrery</mib><object>subGraph</object><key/></varname>\n"
      "<varvalue vartype=\"binaryString\">";
  // A long plain run first, so that the node is long before the fuzz input
  // starts to interleave with it.
  doc.append(kLongValue / 2, 'A');
  while (doc.size() < kLongValue) {
    doc.append(reinterpret_cast<const char *>(data), size);
    doc.append(64, 'B');
  }
  doc += "</varvalue>\n</variable>\n</variableList>\n</Response>\n</tarn>\n";
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  xmlSetGenericErrorFunc(nullptr, ignoreXmlError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const std::string doc = documentAround(data, size);
  tarnPdu_t pdu;
  std::memset(&pdu, 0, sizeof pdu);
  if (parseTarnMessage(reinterpret_cast<const u_char *>(doc.data()), static_cast<int>(doc.size()),
                       &pdu) == 1 &&
      pdu.varList != nullptr && pdu.varList->valueBuf != nullptr) {
    const tarnVariable_t *v = pdu.varList;
    if (v->valueStrLen < 0 || v->valueBuf[v->valueStrLen] != '\0' ||
        std::strlen(reinterpret_cast<const char *>(v->valueBuf)) !=
            static_cast<size_t>(v->valueStrLen)) {
      std::abort();
    }
  }
  tarnPduCleanup(&pdu);
  return 0;
}
