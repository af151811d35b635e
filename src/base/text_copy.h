// Text results written into buffers that the caller sizes.
#ifndef TARN_BASE_TEXT_COPY_H
#define TARN_BASE_TEXT_COPY_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace tarn::detail {

// Copies as much of text as fits in maxlen bytes with its terminator: at
// most maxlen - 1 characters. Nothing is written when maxlen is not positive.
inline void copyCut(std::string_view text, char *dst, int maxlen) {
  if (maxlen <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(maxlen) - 1);
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

}  // namespace tarn::detail

#endif  // TARN_BASE_TEXT_COPY_H
