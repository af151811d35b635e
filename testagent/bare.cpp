// The benchmark's yardstick: the same bytes as a fetch, received over a bare
// TLS connection into a fresh buffer, with no framing, parsing or decoding.
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn_session.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "agent.h"
#include "handles.h"

namespace tarn::agent {

int bareReceive(unsigned short port, size_t bytes) {
  char fqdn[512] = {};
  get_fqdn(fqdn, sizeof fqdn - 1);
  if (init_ssl_stuff(fqdn, "topofetch.pem", "topofetch.csr") != 1) return 1;
  const auto start = std::chrono::steady_clock::now();
  tarnSession_t *session = newTarnSessionConnect(inet_addr("127.0.0.1"), htons(port), nullptr);
  if (session == nullptr) {
    std::fputs("tarn_test_agent: bare connect failed\n", stderr);
    return 1;
  }
  detail::MallocPtr<char> buf(static_cast<char *>(std::malloc(bytes)));
  size_t got = 0;
  SSL *ssl = static_cast<SSL *>(session->ssl);
  while (buf && got < bytes) {
    size_t n = 0;
    if (SSL_read_ex(ssl, buf.get() + got, bytes - got, &n) != 1) break;
    got += n;
  }
  destroyTarnSession(session);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("bare receive: %zu bytes in %.1f ms\n", got, ms);
  return got == bytes ? 0 : 1;
}

}  // namespace tarn::agent
