// Base64 text (RFC 4648 alphabet and padding, no line breaks) to and from
// bytes.
#ifndef TARN_PROTOCOL_BASE64_H
#define TARN_PROTOCOL_BASE64_H

#include "tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

// base64_encode returns a malloc'ed buffer holding the text of insize bytes
// at inbuf and sets *outsize to its length; null (and *outsize untouched) for
// a null argument, insize below 1, or no memory. The caller frees it.
char *base64_encode(const u_char *inbuf, int insize, int *outsize);

// base64_decode returns a malloc'ed buffer holding the bytes decoded from the
// insize characters at inbuf followed by one NUL, and sets *outsize to the
// number of bytes; null under the same conditions as base64_encode.
u_char *base64_decode(const u_char *inbuf, int insize, int *outsize);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif  // TARN_PROTOCOL_BASE64_H
