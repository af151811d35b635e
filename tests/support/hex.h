// Binary data as text for assertions, so that a failure shows a readable
// difference instead of raw bytes.
#ifndef TARN_TESTS_SUPPORT_HEX_H
#define TARN_TESTS_SUPPORT_HEX_H

#include <string>
#include <string_view>

namespace tarn::test {

// "ab\0" -> "61 62 00 ".
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
    out += ' ';
  }
  return out;
}

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_HEX_H
