// The fetch command from its arguments to its exit status.
#include <arpa/inet.h>
#include <libxml/xmlversion.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <tarn/socklib.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn_session.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handles.h"
#include "progress.h"
#include "session_control.h"
#include "topofetch.h"

namespace {

using tarn::detail::AddrInfoPtr;
using tarn::detail::ConnectStage;

constexpr int kExitFailure = 255;
constexpr u_short kDefaultPort = 5270;
constexpr int kDefaultTimeout = 300;
// Seconds of a time-out stay countable in int milliseconds.
constexpr int kMaxTimeout = 2147483;
constexpr const char *kCertFile = "topofetch.pem";
constexpr const char *kCsrFile = "topofetch.csr";
constexpr const char *kCaFile = "orrery.pem";

struct Options {
  int timeout = kDefaultTimeout;  // seconds; 0 waits without end
  bool verbose = false;
  int firstArgument = 1;  // index in argv of host[:port]
};

enum class Action { fetch, help, version, refuse };

void printUsage(const char *self) {
  std::fprintf(stderr, "usage: %s host[:port] authenUser graphfile\n", self);
}

void printHelp(const char *self) {
  std::printf("usage: %s [options] host[:port] authenUser graphfile\n", self);
  std::printf(
      "host: an IPv4 address, a host name or an IPv6 address in brackets ([::1]:5270);\n"
      "port: 1 to 65535, %u when left out\n"
      "options:\n"
      "  -t, --timeout SECONDS  the longest wait for the agent at each step: connect,\n"
      "                         handshake, each read (default %d; 0 waits without end)\n"
      "  -v, --verbose          print the protocol library's verbose lines\n"
      "      --help             print this help and exit\n"
      "      --version          print the versions of topofetch, OpenSSL and libxml2\n"
      "exit status:\n"
      "  0    the graph file was written\n"
      "  1    agent reached, but no graph file written (the last line says why)\n"
      "  255  bad command line, unknown host, or no connection to the agent\n",
      static_cast<unsigned>(kDefaultPort), kDefaultTimeout);
}

// libxml2 reports the version it runs as as one number: 20914 for 2.9.14.
void printVersion() {
  std::printf("topofetch %s\n%s\n", TARN_VERSION, OpenSSL_version(OPENSSL_VERSION));
  const int xml = std::atoi(xmlParserVersion);
  std::printf("libxml2 %d.%d.%d\n", xml / 10000, xml / 100 % 100, xml % 100);
}

// Digits only, nothing else; the value when it lies within [min, max].
std::optional<int> decimal(std::string_view text, int min, int max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

bool setTimeout(std::string_view text, Options *options) {
  const auto seconds = decimal(text, 0, kMaxTimeout);
  if (!seconds) {
    std::fprintf(stderr, "topofetch: invalid time-out '%.*s'\n", static_cast<int>(text.size()),
                 text.data());
    return false;
  }
  options->timeout = *seconds;
  return true;
}

// Options come before the three arguments and begin with "-", which no host
// does; "--" ends them. A lone "-" is an argument.
Action parseOptions(int argc, char **argv, Options *options) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help") return Action::help;
    if (arg == "--version") return Action::version;
    if (arg == "-v" || arg == "--verbose") {
      options->verbose = true;
    } else if (arg == "-t" || arg == "--timeout") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "topofetch: option '%s' needs a number of seconds\n", argv[i]);
        printUsage(argv[0]);
        return Action::refuse;
      }
      if (!setTimeout(argv[++i], options)) return Action::refuse;
    } else if (arg.starts_with("--timeout=")) {
      if (!setTimeout(arg.substr(10), options)) return Action::refuse;
    } else if (arg.starts_with("-t")) {
      if (!setTimeout(arg.substr(2), options)) return Action::refuse;
    } else {
      std::fprintf(stderr, "topofetch: unknown option '%s'\n", argv[i]);
      printUsage(argv[0]);
      return Action::refuse;
    }
  }
  options->firstArgument = i;
  return Action::fetch;
}

// The agent as the first argument names it.
struct Agent {
  std::string host;  // as written, without brackets or port: the text of every message
  bool bracketed = false;
  u_short port = kDefaultPort;
};

std::optional<u_short> parsePort(std::string_view text) {
  const auto port = decimal(text, 1, 65535);
  if (!port) {
    std::fprintf(stderr, "topofetch: invalid port '%.*s'\n", static_cast<int>(text.size()),
                 text.data());
    return std::nullopt;
  }
  return static_cast<u_short>(*port);
}

// "host", "host:port", "[address]" or "[address]:port". A bracket that is
// not closed, or is followed by anything but a port, leaves the text to the
// resolver, which then finds nothing.
std::optional<Agent> parseAgent(std::string_view text) {
  Agent agent;
  const size_t close = text.find(']');
  if (text.starts_with('[') && close != std::string_view::npos &&
      (close + 1 == text.size() || text[close + 1] == ':')) {
    agent.host = text.substr(1, close - 1);
    agent.bracketed = true;
    if (close + 1 == text.size()) return agent;
    const auto port = parsePort(text.substr(close + 2));
    if (!port) return std::nullopt;
    agent.port = *port;
    return agent;
  }
  const size_t colon = text.find(':');
  agent.host = text.substr(0, colon);
  if (colon == std::string_view::npos) return agent;
  const auto port = parsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  agent.port = *port;
  return agent;
}

struct Address {
  int family = AF_INET;
  u_int v4 = 0;  // network byte order
  in6_addr v6{};
  bool operator==(const Address &o) const {
    return family == o.family &&
           (family == AF_INET ? v4 == o.v4 : std::memcmp(&v6, &o.v6, sizeof v6) == 0);
  }
};

// The agent's addresses in the order to try them. A dotted IPv4 address is
// taken as it is, as before; an address in brackets is IPv6; a name is asked
// of the resolver for both families, in the order it answers.
std::vector<Address> resolve(const Agent &agent) {
  std::vector<Address> found;
  Address a;
  if (agent.bracketed) {
    a.family = AF_INET6;
    if (inet_pton(AF_INET6, agent.host.c_str(), &a.v6) == 1) found.push_back(a);
    return found;
  }
  if (inet_addr(agent.host.c_str()) != INADDR_NONE) {
    a.v4 = hostname_to_ipaddr(agent.host.c_str());
    if (a.v4 != 0) found.push_back(a);
    return found;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *list = nullptr;
  if (getaddrinfo(agent.host.c_str(), nullptr, &hints, &list) != 0) return found;
  AddrInfoPtr owned(list);
  for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    Address next;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      next.v4 = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
      // 0.0.0.0 stands for failure all through the library.
      if (next.v4 == 0) continue;
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      next.family = AF_INET6;
      next.v6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    bool seen = false;
    for (const Address &f : found) seen = seen || f == next;
    if (!seen) found.push_back(next);
  }
  return found;
}

// The CA file's key is encrypted when its PEM says so.
bool caKeyIsEncrypted() {
  tarn::detail::FilePtr ca(std::fopen(kCaFile, "r"));
  if (!ca) return false;
  char line[256];
  while (std::fgets(line, sizeof line, ca.get()) != nullptr) {
    if (std::strstr(line, "ENCRYPTED") != nullptr) return true;
  }
  return false;
}

void bootstrapTls() {
  // gethostname and friends fill at most 511 characters and the terminator.
  char fqdn[512] = {};
  get_fqdn(fqdn, sizeof fqdn - 1);
  // A failed bootstrap has printed why; the connect then fails for want of a
  // TLS context. Two causes are worth a hint.
  if (init_ssl_stuff(fqdn, kCertFile, kCsrFile) >= 0) return;
  if (access(kCaFile, R_OK) != 0) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
      std::fprintf(stderr, "topofetch: looked for %s in %s\n", kCaFile, cwd);
    }
    return;
  }
  // Without our identity the CA key was needed to issue one.
  const char *passphrase = std::getenv("ORRERY_CA_PASSPHRASE");
  if (access(kCertFile, F_OK) != 0 && (passphrase == nullptr || *passphrase == '\0') &&
      caKeyIsEncrypted()) {
    std::fprintf(stderr,
                 "topofetch: the CA key in %s is encrypted: give its pass phrase in "
                 "ORRERY_CA_PASSPHRASE\n",
                 kCaFile);
  }
}

// The address as text, for a reason line that must tell one address of a
// host name from another.
std::string addressText(const Address &address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == AF_INET6) {
    inet_ntop(AF_INET6, &address.v6, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &address.v4, text, sizeof text);
  }
  return text;
}

template <typename... Args>
std::string format(const char *fmt, Args... args) {
  char line[1024];
  std::snprintf(line, sizeof line, fmt, args...);
  return line;
}

// The line on why the latest connect to address failed.
std::string connectFailure(const Agent &agent, const Address &address, int timeout) {
  const tarn::detail::ConnectFailure &why = tarn::detail::lastConnectFailure();
  std::string where = agent.host;
  if (const std::string numeric = addressText(address); numeric != agent.host) {
    where += " (" + numeric + ")";
  }
  const char *host = where.c_str();
  const char *reason = why.tlsReason.empty() ? "no reason given" : why.tlsReason.c_str();
  switch (why.stage) {
    case ConnectStage::noContext:
      return "topofetch: no TLS context: see the lines above\n";
    case ConnectStage::tcp:
      return format("topofetch: cannot connect to %s port %u: %s\n", host,
                    static_cast<unsigned>(agent.port), std::strerror(why.sysErrno));
    case ConnectStage::handshake:
      return format("topofetch: TLS handshake with %s failed: %s\n", host, reason);
    case ConnectStage::peerCertificate:
      // A certificate from another CA is the common case; any other fault
      // of the agent's certificate is named as the TLS library names it.
      if (why.tlsReason.empty() || why.tlsReason.find("issuer") != std::string::npos) {
        return "topofetch: the agent's certificate is not signed by orrery.pem\n";
      }
      return format("topofetch: the agent's certificate was refused: %s\n", reason);
    case ConnectStage::refusedByPeer:
      return "topofetch: the agent refused our certificate\n";
    case ConnectStage::timeout:
      return format("topofetch: no TLS handshake with %s within %d s\n", host, timeout);
    case ConnectStage::none:
      break;
  }
  return {};
}

tarnSession_t *connectTo(const Address &address, u_short port, const char *user) {
  const u_short netPort = htons(port);
  if (address.family == AF_INET6) return newTarnSessionConnect6(address.v6, netPort, user);
  return newTarnSessionConnect(address.v4, netPort, user);
}

// The request, its three variables and the reply live for the whole run.
struct Exchange {
  tarnPdu_t request;
  tarnVariable_t nodes;
  tarnVariable_t edges;
  tarnVariable_t graph;
  tarnPdu_t reply;
};

// Runs the transaction and handles the reply; the session is destroyed on
// the way. The exit status: 0 when the graph file was written, else 1.
int fetch(tarnSession_t *session, const char *graphfile, const Agent &agent, int timeout) {
  Exchange exchange{};
  composeSubgraphQuery(&exchange.request, &exchange.nodes, &exchange.edges, &exchange.graph,
                       &exchange.reply);
  int result = -1;
  {
    // Erased again before the counts lines.
    topofetch::ReplyProgress progress;
    result = tarnTransaction(session, &exchange.request, &exchange.reply);
  }
  const bool timedOut = result < 0 && tarn::detail::lastIoTimedOut();
  // The reply is decoded: the session's receive buffer, as large as the
  // whole reply, goes before the graph is decoded and written.
  destroyTarnSession(session);
  const int status = handleSubgraphReply(result, &exchange.reply, graphfile);
  if (timedOut) {
    std::fprintf(stderr, "topofetch: no answer from %s within %d s\n", agent.host.c_str(), timeout);
  }
  // The decoded variables would last to the end of the process anyway;
  // releasing them here keeps leak checkers quiet.
  tarnPduCleanup(&exchange.reply);
  return status;
}

}  // namespace

int topofetchRun(int argc, char **argv) {
  const char *self = argc > 0 ? argv[0] : "topofetch";
  Options options;
  switch (parseOptions(argc, argv, &options)) {
    case Action::help:
      printHelp(self);
      return 0;
    case Action::version:
      printVersion();
      return 0;
    case Action::refuse:
      return kExitFailure;
    case Action::fetch:
      break;
  }
  char **args = argv + options.firstArgument;
  if (argc - options.firstArgument < 3) {
    printUsage(self);
    return kExitFailure;
  }
  const auto agent = parseAgent(args[0]);
  if (!agent) return kExitFailure;
  const char *user = args[1];
  const char *graphfile = args[2];
  if (options.verbose) tarn_session_verbose = 1;

  bootstrapTls();
  const std::vector<Address> addresses = resolve(*agent);
  if (addresses.empty()) {
    std::fprintf(stderr, "Unknown host '%s'\n", agent->host.c_str());
    return kExitFailure;
  }
  // The wait for the agent at every step: the TCP connect, the handshake
  // and each read or write, not the whole transfer.
  tarn::detail::setSessionIoTimeout(options.timeout);
  tarnSession_t *session = nullptr;
  // Why each address failed; worth telling only when none is left.
  std::string reasons;
  for (const Address &address : addresses) {
    session = connectTo(address, agent->port, user);
    if (session != nullptr) break;
    reasons += connectFailure(*agent, address, options.timeout);
  }
  if (session == nullptr) {
    std::fputs(reasons.c_str(), stderr);
    std::fprintf(stderr, "Failed to connect to %s\n", agent->host.c_str());
    return kExitFailure;
  }
  std::fprintf(stderr, "topofetch: connected to %s,%u\n", agent->host.c_str(),
               static_cast<unsigned>(agent->port));
  return fetch(session, graphfile, *agent, options.timeout);
}
