/*
 * Keeps one line on a terminal up to date while a reply arrives. ReplyProgress installs onProgress
 * as the library's receive hook, onProgress decides whether a redraw is due, and draw rewrites the
 * line in place. They share theState without a lock, so only one ReplyProgress may be active at a
 * time.
 */
#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "session_control.h"

namespace topofetch {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kQuietFor = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

struct State {
  Clock::time_point start;
  Clock::time_point drawn;
  size_t width = 0;  // of the line on screen; 0 when there is none
};

std::string amount(double bytes) {
  char text[32];
  if (bytes >= 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  } else if (bytes >= 1024.0) {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  }
  return text;
}

// With 1 MiB of 4 MiB after 2 s the rate is 512 KiB/s, which gives 25% and "0:06" left.
void draw(State *state, int64_t received, int64_t announced, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - state->start).count();
  const double rate = seconds > 0 ? static_cast<double>(received) / seconds : 0;
  char left[32] = "--:--";
  if (rate > 0) {
    const auto secondsLeft =
        static_cast<long long>(static_cast<double>(announced - received) / rate);
    std::snprintf(left, sizeof left, "%lld:%02lld", secondsLeft / 60, secondsLeft % 60);
  }
  // Nothing announced counts as complete, which also avoids a division by zero.
  const int percent = announced > 0 ? static_cast<int>(received * 100 / announced) : 100;
  char line[160];
  const int n = std::snprintf(line, sizeof line, "topofetch: %s of %s (%d%%), %s/s, %s left",
                              amount(static_cast<double>(received)).c_str(),
                              amount(static_cast<double>(announced)).c_str(), percent,
                              amount(rate).c_str(), left);
  const size_t width = n > 0 ? static_cast<size_t>(n) : 0;
  // Blanks over whatever a longer line before left behind.
  const int pad = state->width > width ? static_cast<int>(state->width - width) : 0;
  std::fprintf(stderr, "\r%s%*s", line, pad, "");
  std::fflush(stderr);
  state->width = width;
  state->drawn = now;
}

void onProgress(void *context, int64_t received, int64_t announced) {
  auto *state = static_cast<State *>(context);
  const auto now = Clock::now();
  // A count of zero restarts the clock, so the wait before the first byte does not lower the rate.
  if (received == 0) {
    state->start = now;
    return;
  }
  if (now - state->start < kQuietFor) return;
  // The first line and the one for the complete reply are drawn without regard to the redraw
  // interval.
  if (state->width > 0 && now - state->drawn < kRedrawEvery && received < announced) return;
  draw(state, received, announced, now);
}

// One reply at a time in a one-shot command.
State theState;

}  // namespace

ReplyProgress::ReplyProgress() {
  // When standard error is no terminal no hook is set, and installed_ tells the destructor to
  // leave things alone.
  if (isatty(STDERR_FILENO) != 1) return;
  theState = State{};
  theState.start = Clock::now();
  tarn::detail::setReceiveProgressHook(&onProgress, &theState);
  installed_ = true;
}

ReplyProgress::~ReplyProgress() {
  if (!installed_) return;
  // The hook goes first, then the line is blanked over its last width, so that later messages
  // start on a clear line.
  tarn::detail::setReceiveProgressHook(nullptr, nullptr);
  if (theState.width > 0) {
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(theState.width), "");
    std::fflush(stderr);
  }
}

}  // namespace topofetch
