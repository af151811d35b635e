#include "detail/buffers.h"

#include <climits>
#include <cstdlib>

namespace tarn::detail {

bool replaceOwnedBuffer(u_char **buf, int *size, size_t newSize) {
  std::free(*buf);
  *buf = nullptr;
  *size = 0;
  if (newSize == 0 || newSize > static_cast<size_t>(INT_MAX)) return false;
  // Fresh memory rather than realloc: nothing of the old contents is wanted,
  // and realloc would copy it.
  *buf = static_cast<u_char *>(std::malloc(newSize));
  if (*buf == nullptr) return false;
  *size = static_cast<int>(newSize);
  return true;
}

}  // namespace tarn::detail
