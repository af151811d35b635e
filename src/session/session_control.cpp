/*
 * Keeps the time-out and the progress hook in atomics shared by all threads, and the latest I/O
 * and connect outcomes per thread, so concurrent sessions don't overwrite each other's results.
 */
#include "session_control.h"

#include <atomic>
#include <utility>

namespace tarn::detail {

namespace {

std::atomic<int> ioTimeoutSeconds{0};
std::atomic<ReceiveProgressHook> progressHook{nullptr};
std::atomic<void *> progressContext{nullptr};
thread_local bool ioTimedOut = false;
thread_local ConnectFailure connectFailure;

}  // namespace

void setSessionIoTimeout(int seconds) { ioTimeoutSeconds.store(seconds > 0 ? seconds : 0); }

int sessionIoTimeout() { return ioTimeoutSeconds.load(); }

bool lastIoTimedOut() { return ioTimedOut; }

void noteIoOutcome(bool timedOut) { ioTimedOut = timedOut; }

const ConnectFailure &lastConnectFailure() { return connectFailure; }

void noteConnectOutcome(ConnectFailure outcome) { connectFailure = std::move(outcome); }

void setReceiveProgressHook(ReceiveProgressHook hook, void *context) {
  // Stored before the hook, so a receiver that sees a newly enabled hook also finds its context.
  progressContext.store(context);
  progressHook.store(hook);
}

void reportReceiveProgress(int64_t received, int64_t announced) {
  // Loaded once: the null test and the call use the same pointer even if another thread clears the
  // hook in between.
  const ReceiveProgressHook hook = progressHook.load();
  if (hook != nullptr) hook(progressContext.load(), received, announced);
}

}  // namespace tarn::detail
