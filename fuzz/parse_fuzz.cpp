// Feeds arbitrary bytes to the decoder and releases whatever it listed.
#include <libxml/xmlerror.h>
#include <tarn/tarn.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
void ignoreXmlError(void *, const char *, ...) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // libxml2's parse error reports would dominate the run time.
  xmlSetGenericErrorFunc(nullptr, ignoreXmlError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > static_cast<size_t>(INT_MAX)) return 0;
  tarnPdu_t pdu;
  std::memset(&pdu, 0, sizeof pdu);
  parseTarnMessage(data, static_cast<int>(size), &pdu);
  tarnPduCleanup(&pdu);
  return 0;
}
