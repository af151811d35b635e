// The library's diagnostic prints: to the standard stream named, or to the
// calling thread's sink when the program set one (tarn/tarn_diag.h).
#ifndef TARN_BASE_DIAG_SINK_H
#define TARN_BASE_DIAG_SINK_H

#include <cstdarg>
#include <cstdio>

namespace tarn::detail {

[[gnu::format(printf, 2, 3)]] void diagPrintf(FILE *stream, const char *fmt, ...);
void diagVprintf(FILE *stream, const char *fmt, va_list args);
void diagPuts(const char *text, FILE *stream);
void diagPutc(int c, FILE *stream);
// perror's line: text, a colon, a blank, the message for errno.
void diagPerror(const char *text);
// The TLS library's error queue, as ERR_print_errors_fp prints it.
void diagPrintTlsErrors(FILE *stream);

// libxml2 sets up its global state on first use, and that set-up must not
// run in two threads at once: every use of libxml2 from a thread that may
// not be the first goes through this first.
void initXmlOnce();

}  // namespace tarn::detail

#endif  // TARN_BASE_DIAG_SINK_H
