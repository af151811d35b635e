// The one rule for buffers that a record owns and grows.
#ifndef TARN_PROTOCOL_DETAIL_BUFFERS_H
#define TARN_PROTOCOL_DETAIL_BUFFERS_H

#include <sys/types.h>

#include <cstddef>

namespace tarn::detail {

// Replaces *buf with a malloc'ed buffer of newSize bytes; the old contents
// need not survive. Returns true on success. On failure the owner ends with
// no buffer and size 0, so that it never holds a dangling pointer.
bool replaceOwnedBuffer(u_char **buf, int *size, size_t newSize);

}  // namespace tarn::detail

#endif  // TARN_PROTOCOL_DETAIL_BUFFERS_H
