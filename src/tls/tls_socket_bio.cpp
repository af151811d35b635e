// A socket BIO of our own: OpenSSL's writes with write(), so a peer that has
// gone would kill the whole process with SIGPIPE. Ours sends with
// MSG_NOSIGNAL, and the failure shows as a failed TLS write.
#include "tls_socket_bio.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kNoSignalFlag = MSG_NOSIGNAL;
#else
constexpr int kNoSignalFlag = 0;
#endif

// The descriptor and what a read last saw. BIO_get_fd and BIO_set_fd reach
// it through the control calls.
struct SocketState {
  int fd = -1;
  bool atEof = false;
};

SocketState *stateOf(BIO *bio) { return static_cast<SocketState *>(BIO_get_data(bio)); }

// Closes the descriptor when the BIO was told to, as OpenSSL's does when it
// is released or given another descriptor.
void releaseFd(BIO *bio) {
  SocketState *state = stateOf(bio);
  if (BIO_get_shutdown(bio) != 0 && BIO_get_init(bio) != 0 && state->fd >= 0) {
    BIO_closesocket(state->fd);
  }
  state->fd = -1;
  state->atEof = false;
  BIO_set_init(bio, 0);
}

int socketCreate(BIO *bio) {
  auto *state = new (std::nothrow) SocketState;
  if (state == nullptr) return 0;
  BIO_set_data(bio, state);
  BIO_set_init(bio, 0);
  return 1;
}

int socketDestroy(BIO *bio) {
  if (bio == nullptr) return 0;
  if (stateOf(bio) == nullptr) return 1;
  releaseFd(bio);
  delete stateOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

// Errors that leave the socket usable: a time-out set with SO_RCVTIMEO, a
// non-blocking socket with nothing to do, an interrupted call. errno is
// cleared before each call, as a read of 0 bytes leaves it alone.
void setRetryFlags(BIO *bio, long n, bool reading) {
  BIO_clear_retry_flags(bio);
  if (n > 0 || !BIO_sock_should_retry(static_cast<int>(n))) return;
  if (reading) {
    BIO_set_retry_read(bio);
  } else {
    BIO_set_retry_write(bio);
  }
}

int socketRead(BIO *bio, char *out, int len) {
  if (out == nullptr || len <= 0) return 0;
  SocketState *state = stateOf(bio);
  errno = 0;
  const ssize_t n = recv(state->fd, out, static_cast<size_t>(len), 0);
  setRetryFlags(bio, static_cast<long>(n), true);
  // A read of nothing that is no time-out is the peer's end of the stream:
  // OpenSSL asks for it to tell an unexpected end from a failed read.
  if (n == 0 && !BIO_should_retry(bio)) state->atEof = true;
  return static_cast<int>(n);
}

int socketWrite(BIO *bio, const char *data, int len) {
  if (data == nullptr || len < 0) return 0;
  errno = 0;
  const ssize_t n = send(stateOf(bio)->fd, data, static_cast<size_t>(len), kNoSignalFlag);
  setRetryFlags(bio, static_cast<long>(n), false);
  return static_cast<int>(n);
}

int socketPuts(BIO *bio, const char *text) {
  return socketWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long socketCtrl(BIO *bio, int cmd, long num, void *ptr) {
  SocketState *state = stateOf(bio);
  switch (cmd) {
    case BIO_C_SET_FD:
      if (ptr == nullptr) return 0;
      releaseFd(bio);
      state->fd = *static_cast<int *>(ptr);
      BIO_set_shutdown(bio, static_cast<int>(num));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (BIO_get_init(bio) == 0) return -1;
      if (ptr != nullptr) *static_cast<int *>(ptr) = state->fd;
      return state->fd;
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(num));
      return 1;
    case BIO_CTRL_EOF:
      return state->atEof ? 1 : 0;
    case BIO_CTRL_DUP:
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      // Nothing buffered (BIO_CTRL_PENDING, BIO_CTRL_WPENDING) and nothing
      // else supported.
      return 0;
  }
}

BIO_METHOD *makeSocketMethod() {
  BIO_METHOD *method = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
  if (method == nullptr) return nullptr;
  if (BIO_meth_set_write(method, socketWrite) != 1 || BIO_meth_set_read(method, socketRead) != 1 ||
      BIO_meth_set_puts(method, socketPuts) != 1 || BIO_meth_set_ctrl(method, socketCtrl) != 1 ||
      BIO_meth_set_create(method, socketCreate) != 1 ||
      BIO_meth_set_destroy(method, socketDestroy) != 1) {
    BIO_meth_free(method);
    return nullptr;
  }
  return method;
}

}  // namespace

namespace tarn::detail {

BIO *newSocketBio(int fd, int closeFlag) {
  // Made once and, like the TLS context, kept for the life of the process.
  static BIO_METHOD *const method = makeSocketMethod();
  if (method == nullptr) return nullptr;
  BIO *bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_fd(bio, fd, closeFlag);
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return bio;
}

}  // namespace tarn::detail
