/*
 * Copies text with control bytes and malformed UTF-8 turned into \xHH. escapeControls walks the
 * input once, judging ASCII byte by byte and asking printableSequence, at a higher byte, how many
 * bytes may be copied whole. The C entry point escapes everything first and then copies what fits,
 * so its result tells the caller the room needed.
 */
#include "printable.h"

#include <tarn/tarn_message_ext.h>

#include <cstdint>
#include <cstring>

namespace tarn::detail {

namespace {

void appendEscaped(std::string *out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += "\\x";
  *out += kHex[byte >> 4];
  *out += kHex[byte & 0x0f];
}

// The length of the well-formed UTF-8 sequence at bytes[at] that is no C1
// control, or 0 when there is none there.
size_t printableSequence(std::string_view bytes, size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  size_t length = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  // Leads 0xc0 and 0xc1 could only begin overlong forms, and those from 0xf5 up would pass
  // U+10FFFF. The other overlong forms fall to min: e0 80 80 decodes to 0, below 0x800.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, min = 0x80, cp = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, min = 0x800, cp = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, min = 0x10000, cp = lead & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as malformed, and the loop below stays
  // inside bytes.
  if (bytes.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3fu);
  }
  const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
  // For example, c2 85 is well formed but decodes to U+0085, so it gives 0.
  const bool c1 = cp >= 0x80 && cp <= 0x9f;
  if (cp < min || cp > 0x10ffff || surrogate || c1) return 0;
  return length;
}

}  // namespace

std::string escapeControls(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x80) {
      // Newline and carriage return are escaped too, so the result stays on one line.
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
        appendEscaped(&out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    const size_t length = printableSequence(bytes, at);
    if (length == 0) {
      // A C1 control escapes all its bytes; a broken sequence only this one,
      // and what follows is judged afresh.
      const size_t c1 = byte == 0xc2 && at + 1 < bytes.size() &&
                                static_cast<unsigned char>(bytes[at + 1]) >= 0x80 &&
                                static_cast<unsigned char>(bytes[at + 1]) <= 0x9f
                            ? 2
                            : 1;
      for (size_t i = 0; i < c1; ++i)
        appendEscaped(&out, static_cast<unsigned char>(bytes[at + i]));
      at += c1;
      continue;
    }
    out.append(bytes.substr(at, length));
    at += length;
  }
  return out;
}

}  // namespace tarn::detail

extern "C" size_t tarnEscapeControls(const char *bytes, size_t length, char *out, size_t size) {
  // Null bytes count as empty text, whatever length says.
  const std::string escaped = bytes != nullptr
                                  ? tarn::detail::escapeControls(std::string_view(bytes, length))
                                  : std::string();
  if (out != nullptr && size > 0) {
    // The cut may fall inside an escape: the bytes 61 01 62 become six characters, of which size 4
    // keeps the first three and the NUL, and 6 is returned.
    const size_t n = escaped.size() < size ? escaped.size() : size - 1;
    std::memcpy(out, escaped.data(), n);
    out[n] = '\0';
  }
  return escaped.size();
}
