#include "deadline.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <tarn/tarn_session_ext.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tarn::detail {

namespace {

thread_local std::optional<DeadlineClock::time_point> threadDeadline;
thread_local bool passed = false;

// SO_RCVTIMEO for a read, SO_SNDTIMEO for a write; 0 for none.
std::chrono::milliseconds socketTimeout(int fd, short events) {
  timeval tv{};
  socklen_t length = sizeof tv;
  const int option = (events & POLLIN) != 0 ? SO_RCVTIMEO : SO_SNDTIMEO;
  if (getsockopt(fd, SOL_SOCKET, option, &tv, &length) != 0) return {};
  return std::chrono::milliseconds(int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000);
}

}  // namespace

void setThreadDeadline(std::optional<DeadlineClock::time_point> deadline) {
  threadDeadline = deadline;
  passed = false;
}

std::optional<std::chrono::milliseconds> deadlineLeft() {
  if (!threadDeadline) return std::nullopt;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*threadDeadline - DeadlineClock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

bool deadlinePassed() { return passed; }

void markDeadlinePassed() { passed = true; }

bool waitWithinDeadline(int fd, short events) {
  if (!threadDeadline) return true;
  // A non-blocking read or write waits for nothing, and neither does this.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return true;
  // The socket's own time-out bounds this one wait as it would have bounded
  // the read or write.
  const std::chrono::milliseconds step = socketTimeout(fd, events);
  const auto stepEnd = DeadlineClock::now() + step;
  for (;;) {
    const auto left = deadlineLeft();
    auto wait = *left;
    if (step.count() > 0) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                stepEnd - DeadlineClock::now()));
    }
    pollfd entry{fd, events, 0};
    // Rounded up, so that the wait never ends a little before its end.
    const int ms = static_cast<int>(std::min<int64_t>(wait.count() + 1, 1 << 30));
    const int ready = wait.count() > 0 ? poll(&entry, 1, ms) : 0;
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // the read or write that follows reports it
    if (deadlineLeft()->count() == 0) {
      passed = true;
    } else if (step.count() == 0 || DeadlineClock::now() < stepEnd) {
      continue;
    }
    errno = EAGAIN;
    return false;
  }
}

}  // namespace tarn::detail

extern "C" {

void tarnSetThreadDeadline(int64_t milliseconds) {
  tarn::detail::setThreadDeadline(tarn::detail::DeadlineClock::now() +
                                  std::chrono::milliseconds(std::max<int64_t>(milliseconds, 0)));
}

void tarnClearThreadDeadline(void) { tarn::detail::setThreadDeadline(std::nullopt); }

int64_t tarnThreadDeadlineLeft(void) {
  const auto left = tarn::detail::deadlineLeft();
  return left ? static_cast<int64_t>(left->count()) : -1;
}

int tarnThreadDeadlinePassed(void) { return tarn::detail::deadlinePassed() ? 1 : 0; }

}  // extern "C"
