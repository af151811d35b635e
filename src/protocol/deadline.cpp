#include "detail/deadline.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tarn::detail {

namespace {

thread_local std::optional<DeadlineClock::time_point> threadDeadline;
thread_local bool passed = false;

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
  for (;;) {
    const auto left = deadlineLeft();
    if (!left) return true;
    pollfd entry{fd, events, 0};
    // Rounded up, so that the wait never ends a little before the deadline.
    const int ms = static_cast<int>(std::min<int64_t>(left->count() + 1, 1 << 30));
    const int ready = left->count() > 0 ? poll(&entry, 1, ms) : 0;
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // the read or write that follows reports it
    if (deadlineLeft()->count() > 0) continue;
    passed = true;
    errno = EAGAIN;
    return false;
  }
}

}  // namespace tarn::detail
