// Feeds arbitrary bytes to the base64 decoder (as text) and to the encoder,
// and checks that decoding the encoder's text gives the input back.
#include <tarn/base64.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void decodeArbitraryText(const u_char *data, int size) {
  int outsize = -1;
  u_char *bytes = base64_decode(data, size, &outsize);
  if (bytes == nullptr) return;
  // Three bytes at most per four characters, one for a last partial group.
  if (outsize < 0 || outsize > size / 4 * 3 + 2 || bytes[outsize] != 0) std::abort();
  std::free(bytes);
}

void roundTrip(const u_char *data, int size) {
  int textsize = -1;
  char *text = base64_encode(data, size, &textsize);
  if (text == nullptr) std::abort();
  if (textsize != (size + 2) / 3 * 4 || text[textsize] != '\0') std::abort();

  int outsize = -1;
  u_char *bytes = base64_decode(reinterpret_cast<const u_char *>(text), textsize, &outsize);
  if (bytes == nullptr || outsize != size || std::memcmp(bytes, data, size) != 0) std::abort();
  std::free(bytes);
  std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const int n = static_cast<int>(size);
  decodeArbitraryText(data, n);
  roundTrip(data, n);
  return 0;
}
