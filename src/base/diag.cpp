/*
 * Two printf-style entry points gather their arguments into a va_list and share one test of
 * tarn_session_verbose, so a zero flag drops the line before any formatting.
 */
#include "diag.h"

#include <tarn/tarn.h>

#include <cstdarg>

namespace tarn::detail {

namespace {
void printIfVerbose(FILE *stream, const char *fmt, va_list args) {
  if (tarn_session_verbose == 0) return;
  std::vfprintf(stream, fmt, args);
}
}  // namespace

void verboseTo(FILE *stream, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  printIfVerbose(stream, fmt, args);
  va_end(args);
}

void verbose(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  printIfVerbose(stderr, fmt, args);
  va_end(args);
}

}  // namespace tarn::detail
