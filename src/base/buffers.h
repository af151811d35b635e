// The one rule for buffers that a record owns and grows, and the hint for
// large fresh buffers.
#ifndef TARN_BASE_BUFFERS_H
#define TARN_BASE_BUFFERS_H

#include <sys/types.h>

#include <cstddef>

namespace tarn::detail {

// Replaces *buf with a malloc'ed buffer of newSize bytes; the old contents
// need not survive. Returns true on success. On failure the owner ends with
// no buffer and size 0, so that it never holds a dangling pointer.
bool replaceOwnedBuffer(u_char **buf, int *size, size_t newSize);

// Asks for transparent huge pages on the whole 2 MiB pages inside a freshly
// allocated block of at least 4 MiB, before it is first written. Smaller
// blocks are left alone. Only a hint: nothing changes for the caller.
void adviseHugePages(void *block, size_t size);

}  // namespace tarn::detail

#endif  // TARN_BASE_BUFFERS_H
