/*
 * Sends diagnostic text to the stdio stream the caller names or, once the calling thread has set a
 * sink, to that sink as finished strings, the stream then being ignored. Formatted prints meet in
 * diagVprintf, and callbacks lead libxml2's and the TLS library's messages to the same
 * thread-local sink.
 */
#include "diag_sink.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <openssl/err.h>
#include <tarn/tarn_diag.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct ThreadSink {
  tarnDiagSink_t sink = nullptr;
  void *context = nullptr;
};

thread_local ThreadSink threadSink;

// Reached only through diagPrintTlsErrors, after its null test, so the sink is called unchecked.
// Returning 1 keeps ERR_print_errors_cb going through the queue.
int toSink(const char *text, size_t, void *) {
  threadSink.sink(threadSink.context, text);
  return 1;
}

// libxml2's own messages: its generic error function is the calling
// thread's, like the sink.
void xmlToSink(void *, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  tarn::detail::diagVprintf(stderr, fmt, args);
  va_end(args);
}

}  // namespace

extern "C" void tarnSetThreadDiagSink(tarnDiagSink_t sink, void *context) {
  tarn::detail::initXmlOnce();
  threadSink = ThreadSink{sink, sink != nullptr ? context : nullptr};
  // A null handler gives libxml2 its default error printing back.
  xmlSetGenericErrorFunc(nullptr, sink != nullptr ? &xmlToSink : nullptr);
}

namespace tarn::detail {

void initXmlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

void diagVprintf(FILE *stream, const char *fmt, va_list args) {
  if (threadSink.sink == nullptr) {
    std::vfprintf(stream, fmt, args);
    return;
  }
  // The first vsnprintf uses args up, so the second pass over a long line needs its own copy.
  va_list again;
  va_copy(again, args);
  char line[512];
  const int n = std::vsnprintf(line, sizeof line, fmt, args);
  // The result excludes the NUL: 511 characters still fit in line, while 512 take the heap path
  // with 513 bytes. A negative result, a formatting error, gives the sink nothing.
  if (n >= 0 && static_cast<size_t>(n) < sizeof line) {
    threadSink.sink(threadSink.context, line);
  } else if (n >= 0) {
    std::string longer(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(longer.data(), longer.size(), fmt, again);
    threadSink.sink(threadSink.context, longer.c_str());
  }
  va_end(again);
}

void diagPrintf(FILE *stream, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  diagVprintf(stream, fmt, args);
  va_end(args);
}

void diagPuts(const char *text, FILE *stream) {
  if (threadSink.sink == nullptr) {
    std::fputs(text, stream);
    return;
  }
  threadSink.sink(threadSink.context, text);
}

void diagPutc(int c, FILE *stream) {
  if (threadSink.sink == nullptr) {
    std::fputc(c, stream);
    return;
  }
  const char text[2] = {static_cast<char>(c), '\0'};
  threadSink.sink(threadSink.context, text);
}

void diagPerror(const char *text) {
  const int saved = errno;
  if (threadSink.sink == nullptr) {
    errno = saved;
    std::perror(text);
    return;
  }
  char message[256] = {};
  // The GNU strerror_r may give its own static text rather than fill ours.
  const char *why = strerror_r(saved, message, sizeof message);
  diagPrintf(stderr, "%s: %s\n", text, why);
  // Formatting and the sink may change errno, so the caller gets its value back.
  errno = saved;
}

void diagPrintTlsErrors(FILE *stream) {
  if (threadSink.sink == nullptr) {
    ERR_print_errors_fp(stream);
    return;
  }
  ERR_print_errors_cb(&toSink, nullptr);
}

}  // namespace tarn::detail
