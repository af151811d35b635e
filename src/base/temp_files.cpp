// The registry of temporary files, read by signal handlers: fixed places,
// lock-free flags, and nothing but unlink in the removal.
#include "temp_files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <tarn/tarn_temp_files.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tarn::detail {

namespace {

// The library has at most three at once (two pending identity files and the
// lock); the rest is for the program's own.
constexpr int kPlaces = 8;

struct Place {
  std::atomic<bool> claimed{false};  // owned by one registration
  std::atomic<bool> live{false};     // path is complete and to be removed
  char path[PATH_MAX];
};

static_assert(std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

Place places[kPlaces];

}  // namespace

bool registerTemporaryFile(const char *path) {
  const size_t length = std::strlen(path);
  if (length >= PATH_MAX) return false;
  for (Place &place : places) {
    bool expected = false;
    if (!place.claimed.compare_exchange_strong(expected, true)) continue;
    std::memcpy(place.path, path, length + 1);
    // Published only once whole: a handler never sees half a name.
    place.live.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

int createTemporaryFile(const char *path, int flags, unsigned mode) {
  // Held back, not caught: the process's dispositions stay its own, and a
  // signal that came meanwhile is delivered as the mask is restored.
  sigset_t terminating;
  sigset_t previous;
  sigemptyset(&terminating);
  sigaddset(&terminating, SIGINT);
  sigaddset(&terminating, SIGTERM);
  sigaddset(&terminating, SIGHUP);
  const bool held = pthread_sigmask(SIG_BLOCK, &terminating, &previous) == 0;
  const int fd = open(path, flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  const int saved = errno;
  if (fd >= 0) registerTemporaryFile(path);
  if (held) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return fd;
}

void forgetTemporaryFile(const char *path) {
  for (Place &place : places) {
    if (!place.live.load(std::memory_order_acquire) || std::strcmp(place.path, path) != 0) continue;
    place.live.store(false, std::memory_order_release);
    place.claimed.store(false, std::memory_order_release);
    return;
  }
}

void removeTemporaryFiles() {
  for (Place &place : places) {
    if (!place.live.exchange(false, std::memory_order_acq_rel)) continue;
    unlink(place.path);
    place.claimed.store(false, std::memory_order_release);
  }
}

}  // namespace tarn::detail

extern "C" {

int tarnRegisterTemporaryFile(const char *path) {
  return path != nullptr && tarn::detail::registerTemporaryFile(path) ? 1 : 0;
}

int tarnCreateTemporaryFile(const char *path, int flags, unsigned mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return tarn::detail::createTemporaryFile(path, flags, mode);
}

void tarnForgetTemporaryFile(const char *path) {
  if (path != nullptr) tarn::detail::forgetTemporaryFile(path);
}

void tarnRemoveTemporaryFiles(void) { tarn::detail::removeTemporaryFiles(); }

}  // extern "C"
