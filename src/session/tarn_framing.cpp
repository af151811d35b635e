// The 32-byte wire header in front of every message body, and the sending
// and receiving of one framed message over a session's TLS connection.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <tarn/tarn_session.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "buffers.h"
#include "diag.h"
#include "numparse.h"
#include "session_control.h"

namespace {

using tarn::detail::fieldText;
using tarn::detail::verbose;

static_assert(sizeof(tarnWireHdr_t) == TARN_WIRE_HDR_LEN, "the wire header is 32 bytes");

constexpr int kProtocolVersion = 1;
constexpr int kMinBodyLen = 5;

// Why a read loop stopped.
enum class ReadEnd { complete, peerClosed, readError };

struct ReadOutcome {
  ReadEnd end = ReadEnd::complete;
  int sslError = SSL_ERROR_NONE;
};

// A blocking socket asks for a retry only when its time-out has passed.
bool waitTimedOut(int sslError, int savedErrno) {
  return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE ||
         (sslError == SSL_ERROR_SYSCALL && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK));
}

// A close notification, or a peer that dropped the connection without one:
// OpenSSL 3 reports that end of stream as a protocol error of its own.
bool peerEndedStream(int sslError) {
  if (sslError == SSL_ERROR_ZERO_RETURN) return true;
  return sslError == SSL_ERROR_SSL &&
         ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Reads exactly len bytes into dst, straight from the TLS layer. A read may
// deliver less than asked for; the loop goes on. Failures are told apart by
// SSL_get_error, not by the sign of the result: under TLS 1.3 a peer that
// refuses our certificate lets the handshake finish, and the first read then
// returns 0 with a protocol error, which is no orderly close. With announced
// set, each piece is reported to the progress hook.
ReadOutcome readFully(SSL *ssl, u_char *dst, int len, int64_t announced = -1) {
  int got = 0;
  while (got < len) {
    ERR_clear_error();
    errno = 0;
    const int ret = SSL_read(ssl, dst + got, len - got);
    if (ret > 0) {
      got += ret;
      if (announced >= 0) tarn::detail::reportReceiveProgress(got, announced);
      continue;
    }
    const int savedErrno = errno;
    const int err = SSL_get_error(ssl, ret);
    tarn::detail::noteIoOutcome(waitTimedOut(err, savedErrno));
    return {peerEndedStream(err) ? ReadEnd::peerClosed : ReadEnd::readError, err};
  }
  return {};
}

// One TLS write of the whole block; false when it failed, after noting
// whether the socket's time-out was the cause. errno is kept for the caller.
bool writeAll(SSL *ssl, const void *data, int len) {
  ERR_clear_error();
  errno = 0;
  const int ret = SSL_write(ssl, data, len);
  if (ret > 0) return true;
  const int savedErrno = errno;
  tarn::detail::noteIoOutcome(waitTimedOut(SSL_get_error(ssl, ret), savedErrno));
  errno = savedErrno;
  return false;
}

// The session checks shared by sending and receiving: null when the session
// cannot carry a message (after the verbose line that says why).
SSL *usableTls(const tarnSession_t *sptr, const char *who) {
  if (tarnIsSessionConnected(sptr) == 0) {
    verbose("%s: not connected\n", who);
    return nullptr;
  }
  if (sptr->sockfd == 0) {
    verbose("%s: no socket\n", who);
    return nullptr;
  }
  if (sptr->ssl == nullptr) {
    verbose("%s: no SSL connection\n", who);
    return nullptr;
  }
  return static_cast<SSL *>(sptr->ssl);
}

tarnWireHdr_t makeHeader(const tarnSession_t *sptr, int bodyLen) {
  tarnWireHdr_t hdr;
  std::memset(&hdr, 0, sizeof hdr);
  std::snprintf(hdr.msgLenStr, sizeof hdr.msgLenStr, "%d", bodyLen);
  std::snprintf(hdr.tarnVersion, sizeof hdr.tarnVersion, "%d", kProtocolVersion);
  const std::string_view user = sptr->authenUser[0] != '\0'
                                    ? fieldText(sptr->authenUser, sizeof sptr->authenUser)
                                    : std::string_view("tarnUser");
  // At most 15 characters: the field keeps its terminator.
  std::memcpy(hdr.authenUser, user.data(), std::min(user.size(), sizeof hdr.authenUser - 1));
  return hdr;
}

int failRecv() {
  ++tarnStats.inErrors;
  return -1;
}

int failRecvBody() {
  ++tarnStats.inErrors;
  std::fputs("tarnRecvMessage: shutdown during SSL read of msg\n", stderr);
  return -1;
}

// The body length that a header announces, or -1 when none can be received:
// no digits, a negative number, or one too large to hold with its
// terminator in an int-sized buffer (the field has room for eleven digits).
int announcedLength(const tarnWireHdr_t &hdr) {
  const int64_t len = tarn::detail::atollSaturating(fieldText(hdr.msgLenStr, sizeof hdr.msgLenStr));
  if (len <= 0 || len > INT_MAX - 2) return -1;
  return static_cast<int>(len);
}

}  // namespace

extern "C" {

int tarnSendMessage(tarnSession_t *sptr, const u_char *buf, int buflen) {
  tarn::detail::noteIoOutcome(false);
  if (sptr == nullptr || buf == nullptr || buflen < kMinBodyLen) return -1;
  SSL *ssl = usableTls(sptr, "tarnSendMessage");
  if (ssl == nullptr) return -1;

  const tarnWireHdr_t hdr = makeHeader(sptr, buflen);
  if (!writeAll(ssl, &hdr, sizeof hdr)) {
    verbose("tarnSendMessage: send wirehdr failed, %d\n", errno);
    ++tarnStats.outErrors;
    return -1;
  }
  // The body goes out from the caller's buffer as it is, without a copy.
  if (!writeAll(ssl, buf, buflen)) {
    ++tarnStats.outErrors;
    verbose("tarnSendMessage: send failed, %d\n", errno);
    return -1;
  }
  tarnStats.outBytes += static_cast<u_int64_t>(buflen);
  ++tarnStats.outMessages;
  sptr->lastActivity = std::time(nullptr);
  return 1;
}

int tarnRecvMessage(tarnSession_t *sptr) {
  tarn::detail::noteIoOutcome(false);
  if (sptr == nullptr) return -1;
  SSL *ssl = usableTls(sptr, "tarnRecvMessage");
  if (ssl == nullptr) return -1;

  tarnWireHdr_t hdr;
  const ReadOutcome head = readFully(ssl, reinterpret_cast<u_char *>(&hdr), sizeof hdr);
  if (head.end == ReadEnd::peerClosed) {
    verbose("tarnRecvMessage: SSL shutdown during wirehdr read\n");
    return failRecv();
  }
  if (head.end == ReadEnd::readError) {
    verbose("tarnRecvMessage: SSL read error, %d\n", head.sslError);
    return failRecv();
  }

  sptr->tarnVersion =
      tarn::detail::atoiSaturating(fieldText(hdr.tarnVersion, sizeof hdr.tarnVersion));
  if (sptr->tarnVersion != kProtocolVersion) return failRecv();
  const int msgLen = announcedLength(hdr);
  const std::string_view user = fieldText(hdr.authenUser, sizeof hdr.authenUser);
  std::memset(sptr->authenUser, 0, sizeof sptr->authenUser);
  std::memcpy(sptr->authenUser, user.data(), user.size());
  if (msgLen < 0) return failRecvBody();

  if (sptr->recvBufSize < msgLen + 1) {
    verbose("tarnRecvMessage: need more space!\n");
    // The old contents are not wanted, so the buffer is replaced rather
    // than reallocated; room for the body, its terminator and one more.
    if (!tarn::detail::replaceOwnedBuffer(&sptr->recvBuf, &sptr->recvBufSize,
                                          static_cast<size_t>(msgLen) + 2)) {
      return -1;
    }
  }

  tarn::detail::reportReceiveProgress(0, msgLen);
  const ReadOutcome body = readFully(ssl, sptr->recvBuf, msgLen, msgLen);
  if (body.end == ReadEnd::peerClosed) return failRecvBody();
  if (body.end == ReadEnd::readError) {
    verbose("tarnRecvMessage: SSL read error, %d\n", body.sslError);
    return failRecv();
  }
  sptr->recvBuf[msgLen] = '\0';
  tarnStats.inBytes += static_cast<u_int64_t>(msgLen);
  ++tarnStats.inMessages;
  return msgLen;
}

}  // extern "C"
