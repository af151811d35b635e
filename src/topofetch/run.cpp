// The fetch command from its arguments to its exit status.
#include <arpa/inet.h>
#include <tarn/socklib.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn_session.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "detail/numparse.h"
#include "topofetch.h"

namespace {

constexpr int kExitFailure = 255;
constexpr u_short kDefaultPort = 5270;
constexpr const char *kCertFile = "topofetch.pem";
constexpr const char *kCsrFile = "topofetch.csr";

// Splits "host[:port]" in place at its first colon and returns the port: the
// digits after the colon read as atoi would (none give 0), cut to their low
// 16 bits.
u_short splitHostPort(char *hostport) {
  char *colon = std::strchr(hostport, ':');
  if (colon == nullptr) return kDefaultPort;
  *colon = '\0';
  return static_cast<u_short>(tarn::detail::atoiSaturating(std::string_view(colon + 1)));
}

void bootstrapTls() {
  // gethostname and friends fill at most 511 characters and the terminator.
  char fqdn[512] = {};
  get_fqdn(fqdn, sizeof fqdn - 1);
  // A failed bootstrap has printed why; the connect then fails for want of a
  // TLS context.
  init_ssl_stuff(fqdn, kCertFile, kCsrFile);
}

// The request, its three variables and the reply live for the whole run.
struct Exchange {
  tarnPdu_t request;
  tarnVariable_t nodes;
  tarnVariable_t edges;
  tarnVariable_t graph;
  tarnPdu_t reply;
};

// The exit status: 0 when the graph file was written, else 1.
int fetch(tarnSession_t *session, const char *graphfile) {
  Exchange exchange{};
  composeSubgraphQuery(&exchange.request, &exchange.nodes, &exchange.edges, &exchange.graph,
                       &exchange.reply);
  const int result = tarnTransaction(session, &exchange.request, &exchange.reply);
  const int status = handleSubgraphReply(result, &exchange.reply, graphfile);
  // The decoded variables would last to the end of the process anyway;
  // releasing them here keeps leak checkers quiet.
  tarnPduCleanup(&exchange.reply);
  return status;
}

}  // namespace

int topofetchRun(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s host[:port] authenUser graphfile\n",
                 argc > 0 ? argv[0] : "topofetch");
    return kExitFailure;
  }
  const char *graphfile = argv[3];
  bootstrapTls();

  char *host = argv[1];
  const u_short port = splitHostPort(host);
  const u_int address = hostname_to_ipaddr(host);
  if (address == 0) {
    std::fprintf(stderr, "Unknown host '%s'\n", host);
    return kExitFailure;
  }
  const char *user = argv[2];
  tarnSession_t *session = newTarnSessionConnect(address, htons(port), user);
  if (session == nullptr) {
    std::fprintf(stderr, "Failed to connect to %s\n", host);
    return kExitFailure;
  }
  std::fprintf(stderr, "topofetch: connected to %s,%u\n", host, static_cast<unsigned>(port));
  const int status = fetch(session, graphfile);
  destroyTarnSession(session);
  return status;
}
