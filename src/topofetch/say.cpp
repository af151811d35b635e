/*
 * Sends text to the calling thread's innermost capture, or to standard error when there is none.
 * Captures nest as a stack linked through outer_, so they must end innermost first, on the thread
 * that made them.
 */
#include "say.h"

#include <tarn/tarn_diag.h>

#include <cstdarg>
#include <cstdio>

namespace topofetch {

namespace {

thread_local LineCapture *capture = nullptr;

void fromLibrary(void *context, const char *text) {
  static_cast<LineCapture *>(context)->append(text);
}

}  // namespace

void sayText(std::string_view text) {
  if (capture != nullptr) {
    capture->append(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void say(const char *fmt, ...) {
  char line[1024];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  if (n < 0) return;
  // n leaves out the terminator: 1023 characters still fit, 1024 take the longer path.
  if (static_cast<size_t>(n) < sizeof line) {
    sayText(std::string_view(line, static_cast<size_t>(n)));
    return;
  }
  // A line too long for the buffer, as a long path makes it, is printed whole.
  std::string longer(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up args, so the list is started again.
  va_start(args, fmt);
  std::vsnprintf(longer.data(), longer.size(), fmt, args);
  va_end(args);
  longer.pop_back();
  sayText(longer);
}

LineCapture::LineCapture() : outer_(capture) {
  capture = this;
  tarnSetThreadDiagSink(&fromLibrary, this);
}

LineCapture::~LineCapture() { release(); }

void LineCapture::release() {
  if (released_) return;
  // Keeps the destructor from restoring outer_ again after an early release.
  released_ = true;
  capture = outer_;
  if (outer_ != nullptr) {
    tarnSetThreadDiagSink(&fromLibrary, outer_);
  } else {
    tarnSetThreadDiagSink(nullptr, nullptr);
  }
}

}  // namespace topofetch
