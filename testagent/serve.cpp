// Accepting connections and answering each request with the scripted reply.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <tarn/socklib.h>
#include <tarn/tarn_session.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "agent.h"
#include "handles.h"
#include "replies.h"

namespace tarn::agent {

namespace {

using detail::FilePtr;
using tarn::SessionPtr;

constexpr size_t kBareWriteSize = size_t{1} << 20;

// Bounds every read and write on the connection, so that a client that
// stalls cannot keep the agent alive.
void boundSocketWaits(int fd, int seconds) {
  // Once the limit passes, SSL_read and SSL_write fail and the loops below end. To the kernel a
  // value of 0 means no limit at all.
  timeval tv{};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// SSL_read returns at most one TLS record, so longer input takes several rounds. False covers a
// close, an error and a time-out alike, with dst perhaps partly filled; a len of 0 succeeds
// without reading.
bool readExactly(SSL *ssl, char *dst, size_t len) {
  size_t got = 0;
  while (got < len) {
    const int want = static_cast<int>(std::min<size_t>(len - got, 1 << 30));
    const int n = SSL_read(ssl, dst + got, want);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// A chunk of 0 means one write for everything. With len 10, chunk 4 and a pause, the writes are 4,
// 4 and 2 bytes with a sleep after the first two; the last is not followed by one.
bool writeExactly(SSL *ssl, const char *src, size_t len, size_t chunk, int pauseMs = 0) {
  if (chunk == 0) chunk = std::max<size_t>(len, 1);
  for (size_t done = 0; done < len;) {
    const int n = static_cast<int>(std::min(chunk, len - done));
    if (SSL_write(ssl, src + done, n) <= 0) return false;
    done += static_cast<size_t>(n);
    if (pauseMs > 0 && done < len) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  return true;
}

// Reads one request as it came, header and body, and appends the bytes to
// the record file. The session keeps the header's user name, as a receive
// would.
bool readAndRecordRequest(tarnSession_t *session, const std::string &recordFile) {
  SSL *ssl = static_cast<SSL *>(session->ssl);
  tarnWireHdr_t hdr;
  if (!readExactly(ssl, reinterpret_cast<char *>(&hdr), sizeof hdr)) return false;
  const int64_t len = detail::leadingNumber(detail::fieldText(hdr.msgLenStr, sizeof hdr.msgLenStr));
  // -1 marks a missing number or one that does not fit. The check stands before the allocation, so
  // that a header cannot ask for more than 2147483648 bytes.
  if (len < 0 || len > (int64_t{1} << 31)) return false;
  std::vector<char> body(static_cast<size_t>(len));
  if (!readExactly(ssl, body.data(), body.size())) return false;
  const std::string_view user = detail::fieldText(hdr.authenUser, sizeof hdr.authenUser);
  tarnSessionSetAuthenUser(session, std::string(user).c_str());

  // The file is opened after the whole request has arrived, so a request cut short leaves no trace
  // in it; a file that cannot be opened counts as a failed request and ends the connection.
  FilePtr out(std::fopen(recordFile.c_str(), "ab"));
  if (!out) return false;
  std::fwrite(&hdr, 1, sizeof hdr, out.get());
  std::fwrite(body.data(), 1, body.size(), out.get());
  return true;
}

std::string header(int version, size_t bodyLen, std::string_view user) {
  tarnWireHdr_t hdr;
  // Zeroing fills the unused tail of each field, and snprintf shortens a text that is too long for
  // its field. The result has the full sizeof hdr bytes, NULs included.
  std::memset(&hdr, 0, sizeof hdr);
  std::snprintf(hdr.tarnVersion, sizeof hdr.tarnVersion, "%d", version);
  std::snprintf(hdr.msgLenStr, sizeof hdr.msgLenStr, "%zu", bodyLen);
  std::snprintf(hdr.authenUser, sizeof hdr.authenUser, "%.*s", static_cast<int>(user.size()),
                user.data());
  return std::string(reinterpret_cast<const char *>(&hdr), sizeof hdr);
}

// Picks one of three ways out: raw bytes without a header, the library's own sending, or a header
// made here followed by the body, for the versions, chunk sizes and short bodies that the library
// path does not take.
bool sendReply(tarnSession_t *session, const Reply &reply) {
  SSL *ssl = static_cast<SSL *>(session->ssl);
  if (!reply.user.empty()) tarnSessionSetAuthenUser(session, reply.user.c_str());
  if (reply.kind == Reply::Kind::raw) {
    return writeExactly(ssl, reply.body.data(), reply.body.size(), reply.chunk, reply.chunkPauseMs);
  }
  // The library's framing whenever the reply is one it could send itself.
  if (reply.version == 1 && reply.chunk == 0 && reply.body.size() >= 5) {
    return tarnSendMessage(session, reinterpret_cast<const u_char *>(reply.body.data()),
                           static_cast<int>(reply.body.size())) == 1;
  }
  const std::string head = header(reply.version, reply.body.size(), session->authenUser);
  return writeExactly(ssl, head.data(), head.size(), 0) &&
         writeExactly(ssl, reply.body.data(), reply.body.size(), reply.chunk, reply.chunkPauseMs);
}

bool sendBareBytes(SSL *ssl, size_t total) {
  // One block of at most 1 MiB is filled once and sent repeatedly: a total of 2.5 MiB goes out as
  // 1, 1 and 0.5 MiB. A total of 0 sends nothing and succeeds.
  std::vector<char> block(std::min(total, kBareWriteSize));
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('A' + i % 26);
  for (size_t done = 0; done < total;) {
    const size_t n = std::min(block.size(), total - done);
    if (!writeExactly(ssl, block.data(), n, 0)) return false;
    done += n;
  }
  return true;
}

// The request just received lies in the session's receive buffer.
bool answerFromCoreMib(tarnSession_t *session, int requestLength, const Reply &reply) {
  // Works on a copy, because the scripted reply is shared by all requests and must stay as it was
  // set up.
  Reply answer = reply;
  answer.kind = Reply::Kind::framed;
  answer.body = buildCoreReply(session->recvBuf, requestLength, reply.coreScalars, reply.plugins);
  return !answer.body.empty() && sendReply(session, answer);
}

// The reply's first cutAfter bytes, then the end of the TCP connection with no
// TLS close notification: a plain close, or a reset.
void sendCutReply(tarnSession_t *session, const Reply &reply) {
  SSL *ssl = static_cast<SSL *>(session->ssl);
  // cutAfter counts header bytes too, so a small value cuts inside the header; a value beyond the
  // end sends the whole reply. The result of the write is ignored, since the connection ends here
  // either way.
  const std::string whole =
      header(reply.version, reply.body.size(), session->authenUser) + reply.body;
  writeExactly(ssl, whole.data(), std::min(reply.cutAfter, whole.size()), 0);
  if (reply.kind == Reply::Kind::reset) {
    // Lingering switched on with zero seconds makes close() drop unsent data and send a reset
    // instead of the normal end.
    const linger abort{1, 0};
    setsockopt(session->sockfd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(session->sockfd);
    // Marks the descriptor as gone, so that the session does not close a number that may by then
    // belong to another socket.
    session->sockfd = -1;
    return;
  }
  // Later writes, the session's close notification among them, go nowhere.
  shutdown(session->sockfd, SHUT_RDWR);
}

// Reads and drops whatever comes until the client closes or the idle
// time-out of the socket passes.
void listenSilently(SSL *ssl) {
  char sink[4096];
  while (SSL_read(ssl, sink, sizeof sink) > 0) {
  }
}

}  // namespace

// Runs the scripted exchange on one established connection. A bare reply is sent without waiting
// for a request; otherwise each round reads a request first and then answers, cuts, falls silent
// or leaves. The session stays the caller's to tear down.
void converse(tarnSession_t *session, const Options &options) {
  const Reply &reply = options.reply;
  if (reply.kind == Reply::Kind::bare) {
    sendBareBytes(static_cast<SSL *>(session->ssl), reply.bareBytes);
    return;
  }
  // A requestsPerConnection of 0 means no limit: the loop then runs until the client leaves, a
  // step fails or a kind that ends the conversation is reached.
  for (int answered = 0;
       options.requestsPerConnection == 0 || answered < options.requestsPerConnection; ++answered) {
    int received = 0;
    const bool gotRequest = options.recordFile.empty()
                                ? (received = tarnRecvMessage(session)) >= 0
                                : readAndRecordRequest(session, options.recordFile);
    if (!gotRequest || reply.kind == Reply::Kind::close) return;
    if (reply.kind == Reply::Kind::drop || reply.kind == Reply::Kind::reset) {
      sendCutReply(session, reply);
      return;
    }
    if (reply.kind == Reply::Kind::silent) {
      listenSilently(static_cast<SSL *>(session->ssl));
      return;
    }
    if (reply.kind == Reply::Kind::core) {
      if (!answerFromCoreMib(session, received, reply)) return;
      continue;
    }
    if (!sendReply(session, reply)) return;
  }
}

namespace {
// A handshake that never ends but never stalls: the header of a handshake
// record of the largest size, then its body, a byte every trickleMs, so that
// each of the client's reads gets something soon. Ends when the client has
// gone or the idle time-out has passed.
void trickleHandshake(int fd, const Options &options) {
  static constexpr unsigned char kRecordHeader[] = {0x16, 0x03, 0x03, 0x40, 0x00};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.idleTimeout);
  // sent picks the next header byte and, past the header, zeros. At 100 ms a byte a body of 16384
  // bytes takes about 27 minutes, so a shorter idle time-out ends the loop first.
  for (size_t sent = 0; std::chrono::steady_clock::now() < end; ++sent) {
    const unsigned char byte = sent < sizeof kRecordHeader ? kRecordHeader[sent] : 0;
    if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(options.trickleMs));
  }
}

// Appends the SHA-256 of the client's certificate, in hex, as one line.
void recordPeer(SSL *ssl, const std::string &peersFile) {
  // get1: the reference is ours.
  detail::X509Ptr peer(SSL_get1_peer_certificate(ssl));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!peer || X509_digest(peer.get(), EVP_sha256(), digest, &length) != 1) return;
  FilePtr out(std::fopen(peersFile.c_str(), "a"));
  if (!out) return;
  for (unsigned int i = 0; i < length; ++i) std::fprintf(out.get(), "%02x", digest[i]);
  std::fputc('\n', out.get());
}

}  // namespace

// Just the address of the chosen family is passed to accept; the other stays zero, and
// serverSession picks by the same ipv6 option.
SessionPtr acceptSession(int listener, SSL_CTX *serverCtx, const Options &options) {
  u_int peerIp = 0;
  in6_addr peerIp6{};
  u_short peerPort = 0;
  const int fd = options.ipv6 ? accept_tcp6_connection_request(listener, &peerIp6, &peerPort)
                              : accept_tcp_connection_request(listener, &peerIp, &peerPort);
  if (fd < 0) {
    std::perror("tarn_test_agent: accept");
    return nullptr;
  }
  return serverSession(fd, peerIp, peerIp6, peerPort, serverCtx, options);
}

// Takes over fd, which gets closed on every failure: here while no session exists, by the session
// afterwards. Time-outs are set first so that the handshake is bounded too, and the TLS object
// moves into the session once the handshake has succeeded.
SessionPtr serverSession(int fd, u_int peerIp, in6_addr peerIp6, u_short peerPort,
                         SSL_CTX *serverCtx, const Options &options) {
  boundSocketWaits(fd, options.idleTimeout);
  SessionPtr session(options.ipv6 ? newTarnSession6(peerIp6, peerPort, fd, 0, nullptr)
                                  : newTarnSession(peerIp, peerPort, fd, 0, nullptr));
  if (!session) {
    close(fd);
    return nullptr;
  }
  detail::SslPtr ssl(SSL_new(serverCtx));
  // BIO_NOCLOSE leaves the descriptor to the session; otherwise freeing the TLS object would close
  // it as well.
  BIO *bio = BIO_new_socket(fd, BIO_NOCLOSE);
  if (!ssl || bio == nullptr) {
    BIO_free(bio);
    return nullptr;
  }
  // SSL_set_bio takes ownership of the BIO.
  SSL_set_bio(ssl.get(), bio, bio);
  session->sbio = bio;
  session->flags |= TARN_SESSION_CONNECTED;
  if (SSL_accept(ssl.get()) <= 0) {
    std::fputs("tarn_test_agent: TLS handshake failed\n", stderr);
    ERR_print_errors_fp(stderr);
    // The session never held the TLS object; it closes the descriptor.
    session->sbio = nullptr;
    // ssl is destroyed before session, taking the BIO with it, which is why the session's pointer
    // had to be cleared first.
    return nullptr;
  }
  if (!options.peersFile.empty()) recordPeer(ssl.get(), options.peersFile);
  session->ssl = ssl.release();
  return session;
}

namespace {

int openListener(const Options &options) {
  const int listener = options.ipv6 ? get_tcp6_socket() : get_tcp_socket();
  if (listener < 0) return -1;
  // A port of 0 lets the kernel choose a free one, which boundPort reads back.
  const u_short port = htons(options.port);
  const int bound = options.ipv6 ? bind_tcp6_socket(listener, in6addr_loopback, port, 1)
                                 : bind_tcp_socket(listener, inet_addr("127.0.0.1"), port, 1);
  if (bound < 0 || listen_for_tcp_connection(listener, 16) < 0) {
    close(listener);
    return -1;
  }
  return listener;
}

unsigned short boundPort(int listener) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}

}  // namespace

// Handles connections one after another. Returns 0 after the planned number of them, 1 when it
// cannot listen and 2 when no client comes within the idle time-out.
int serve(const Options &options, SSL_CTX *serverCtx) {
  const int listener = openListener(options);
  if (listener < 0) {
    std::perror(options.ipv6 ? "tarn_test_agent: cannot listen on ::1"
                             : "tarn_test_agent: cannot listen on 127.0.0.1");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(boundPort(listener)));
  // Output to a pipe is held back by buffering; without the flush a parent process waiting for the
  // port would see nothing while the agent waits for connections.
  std::fflush(stdout);
  if (options.reply.kind == Reply::Kind::framed) {
    std::fprintf(stderr, "tarn_test_agent: each reply is %zu bytes\n",
                 sizeof(tarnWireHdr_t) + options.reply.body.size());
  }

  int status = 0;
  // A failed accept, a failed handshake and a trickled connection count like a served one, so the
  // loop ends after a fixed number of rounds.
  for (int served = 0; served < options.connections; ++served) {
    if (connection_pending(listener, options.idleTimeout) == 0) {
      std::fputs("tarn_test_agent: idle time-out, giving up\n", stderr);
      status = 2;
      break;
    }
    if (options.trickleMs > 0) {
      u_int peerIp = 0;
      in6_addr peerIp6{};
      u_short peerPort = 0;
      const int fd = options.ipv6 ? accept_tcp6_connection_request(listener, &peerIp6, &peerPort)
                                  : accept_tcp_connection_request(listener, &peerIp, &peerPort);
      if (fd >= 0) {
        trickleHandshake(fd, options);
        close(fd);
      }
      continue;
    }
    SessionPtr session = acceptSession(listener, serverCtx, options);
    if (session) {
      converse(session.get(), options);
    }
  }
  close(listener);
  return status;
}

}  // namespace tarn::agent
