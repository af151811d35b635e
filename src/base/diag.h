// Diagnostic lines shared by the protocol units.
#ifndef TARN_BASE_DIAG_H
#define TARN_BASE_DIAG_H

#include <cstdio>

namespace tarn::detail {

// Prints a line only while the process-wide verbosity flag is set.
[[gnu::format(printf, 2, 3)]] void verboseTo(FILE *stream, const char *fmt, ...);
[[gnu::format(printf, 1, 2)]] void verbose(const char *fmt, ...);

}  // namespace tarn::detail

#endif  // TARN_BASE_DIAG_H
