#include "peer_verdict.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <tarn/tarn_session_ext.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tarn::detail {

namespace {

std::atomic<bool> deferVerdict{false};
thread_local std::string replyAlert;

std::string reasonOf(unsigned long code) {
  const char *reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "alert from the peer";
}

// A look at what has arrived, without waiting and without taking any
// application data: the alert's reason when an alert is there.
std::optional<std::string> peekForAlert(SSL *ssl, int fd) {
  const int fileFlags = fcntl(fd, F_GETFL);
  if (fileFlags < 0 || fcntl(fd, F_SETFL, fileFlags | O_NONBLOCK) < 0) return std::nullopt;
  ERR_clear_error();
  char byte = 0;
  const int ret = SSL_peek(ssl, &byte, 1);
  std::optional<std::string> alert;
  if (ret <= 0 && SSL_get_error(ssl, ret) == SSL_ERROR_SSL &&
      isReceivedAlert(ERR_peek_last_error())) {
    alert = reasonOf(ERR_peek_last_error());
  }
  fcntl(fd, F_SETFL, fileFlags);
  return alert;
}

}  // namespace

void setDeferPeerVerdict(bool defer) { deferVerdict.store(defer); }

bool peerVerdictDeferred() { return deferVerdict.load(); }

bool isReceivedAlert(unsigned long code) {
  const int reason = ERR_GET_REASON(code);
  return ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET &&
         reason < SSL_AD_REASON_OFFSET + 256;
}

void noteReplyAlert(std::string reason) { replyAlert = std::move(reason); }

std::optional<std::string> alertInPlaceOfReply(tarnSession_t *session) {
  if (!replyAlert.empty()) return replyAlert;
  if (session == nullptr || session->ssl == nullptr || session->sockfd < 0) return std::nullopt;
  // A send that failed: the peer closed after its alert, which is waiting.
  return peekForAlert(static_cast<SSL *>(session->ssl), session->sockfd);
}

}  // namespace tarn::detail

extern "C" {

void tarnSetDeferPeerVerdict(int defer) { tarn::detail::setDeferPeerVerdict(defer != 0); }

int tarnPeerVerdictDeferred(void) { return tarn::detail::peerVerdictDeferred() ? 1 : 0; }

int tarnAlertInPlaceOfReply(tarnSession_t *session, char *reason, size_t size) {
  const std::optional<std::string> alert = tarn::detail::alertInPlaceOfReply(session);
  if (!alert) return 0;
  if (reason != nullptr && size > 0) {
    const size_t length = std::min(alert->size(), size - 1);
    std::memcpy(reason, alert->data(), length);
    reason[length] = '\0';
  }
  return 1;
}

}  // extern "C"
