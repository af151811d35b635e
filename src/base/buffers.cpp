#include "buffers.h"

#include <sys/mman.h>

#include <climits>
#include <cstdint>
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
  adviseHugePages(*buf, newSize);
  *size = static_cast<int>(newSize);
  return true;
}

// Fresh memory is faulted in one page at a time as it is first written, and
// for blocks of many megabytes those faults cost more than the writing
// itself; huge pages cut their number 512-fold.
void adviseHugePages(void *block, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  constexpr size_t kMinSize = size_t{4} << 20;
  if (block == nullptr || size < kMinSize) return;
  [[maybe_unused]] const auto start = reinterpret_cast<uintptr_t>(block);
  [[maybe_unused]] const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  [[maybe_unused]] const uintptr_t last = (start + size) & ~(kHugePage - 1);
#ifdef MADV_HUGEPAGE
  // Only whole huge pages inside the block; a hint, so failure is ignored.
  if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace tarn::detail
