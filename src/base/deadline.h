// A deadline for the calling thread's whole exchange with a peer: every
// wait of its sessions (TCP connect, handshake, each read and write) ends by
// then, whatever the session I/O time-out allows for one step. For the
// programs built on the library; not part of its public interface.
#ifndef TARN_BASE_DEADLINE_H
#define TARN_BASE_DEADLINE_H

#include <chrono>
#include <optional>

namespace tarn::detail {

using DeadlineClock = std::chrono::steady_clock;

// Sets (or, with nullopt, removes) the calling thread's deadline and forgets
// whether an earlier one passed.
void setThreadDeadline(std::optional<DeadlineClock::time_point> deadline);

// The time left until the calling thread's deadline, at least 0; nullopt
// when it has none.
std::optional<std::chrono::milliseconds> deadlineLeft();

// True once a wait of the calling thread was cut short by its deadline
// since it was set: the failure that followed is the deadline's.
bool deadlinePassed();

// For the library's own units: waits until fd is ready for events (POLLIN
// or POLLOUT) or the deadline comes; false (the deadline noted as passed)
// when it came first, and false with errno EAGAIN, as the socket itself
// would give, when the socket's own time-out passed first. True at once
// when the thread has no deadline or fd does not block.
bool waitWithinDeadline(int fd, short events);
void markDeadlinePassed();

}  // namespace tarn::detail

#endif  // TARN_BASE_DEADLINE_H
