#include "session_control.h"

#include <tarn/tarn_session_ext.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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
  progressContext.store(context);
  progressHook.store(hook);
}

void reportReceiveProgress(int64_t received, int64_t announced) {
  const ReceiveProgressHook hook = progressHook.load();
  if (hook != nullptr) hook(progressContext.load(), received, announced);
}

}  // namespace tarn::detail

namespace {

using tarn::detail::ConnectStage;

tarnConnectStage_t publicStage(ConnectStage stage) {
  switch (stage) {
    case ConnectStage::none:
      break;
    case ConnectStage::noContext:
      return tarnConnectNoContext;
    case ConnectStage::tcp:
      return tarnConnectTcp;
    case ConnectStage::handshake:
      return tarnConnectHandshake;
    case ConnectStage::peerCertificate:
      return tarnConnectPeerCertificate;
    case ConnectStage::refusedByPeer:
      return tarnConnectRefusedByPeer;
    case ConnectStage::timeout:
      return tarnConnectTimeout;
  }
  return tarnConnectOk;
}

}  // namespace

extern "C" {

void tarnSetSessionIoTimeout(int seconds) { tarn::detail::setSessionIoTimeout(seconds); }

int tarnSessionIoTimeout(void) { return tarn::detail::sessionIoTimeout(); }

int tarnLastIoTimedOut(void) { return tarn::detail::lastIoTimedOut() ? 1 : 0; }

int tarnLastConnectFailure(tarnConnectFailure_t *why) {
  if (why == nullptr) return -1;
  const tarn::detail::ConnectFailure &failure = tarn::detail::lastConnectFailure();
  why->stage = publicStage(failure.stage);
  why->sysErrno = failure.sysErrno;
  const size_t length = std::min(failure.tlsReason.size(), sizeof why->tlsReason - 1);
  std::memcpy(why->tlsReason, failure.tlsReason.data(), length);
  why->tlsReason[length] = '\0';
  return 1;
}

void tarnSetReceiveProgressHook(tarnReceiveProgressHook_t hook, void *context) {
  tarn::detail::setReceiveProgressHook(hook, context);
}

}  // extern "C"
