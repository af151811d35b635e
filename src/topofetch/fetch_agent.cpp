#include "fetch_agent.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tarn/socklib.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn_session.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deadline.h"
#include "handles.h"
#include "peer_verdict.h"
#include "session_control.h"
#include "progress.h"
#include "say.h"
#include "subgraph_outcome.h"
#include "topofetch.h"

namespace topofetch {

namespace {

using tarn::detail::AddrInfoPtr;
using tarn::detail::ConnectStage;

constexpr int kExitFailure = 255;
constexpr const char *kCertFile = "topofetch.pem";
constexpr const char *kCsrFile = "topofetch.csr";
constexpr const char *kCaFile = "orrery.pem";
constexpr std::string_view kOwnPrefix = "topofetch: ";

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
// taken as it is; an address in brackets is IPv6; a name is asked of the
// resolver for both families, in the order it answers.
std::vector<Address> resolve(const AgentAddress &agent) {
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
std::string connectFailure(const AgentAddress &agent, const Address &address, int timeout) {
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

FetchStatus connectStatus(ConnectStage stage) {
  switch (stage) {
    case ConnectStage::noContext:
      return FetchStatus::noContext;
    case ConnectStage::tcp:
      return FetchStatus::connectFailed;
    case ConnectStage::peerCertificate:
    case ConnectStage::refusedByPeer:
      return FetchStatus::certificateRefused;
    case ConnectStage::handshake:
    case ConnectStage::timeout:
    case ConnectStage::none:
      break;
  }
  return FetchStatus::handshakeFailed;
}

bool isTransientErrno(int err) {
  return err == ECONNREFUSED || err == ECONNRESET || err == EHOSTUNREACH || err == ENETUNREACH ||
         err == ETIMEDOUT || err == EHOSTDOWN || err == ENETDOWN || err == ECONNABORTED;
}

// A failure that a later connect may not meet: refused, reset, unreachable,
// or a TCP connect or TLS handshake that timed out.
bool isRetryable(const tarn::detail::ConnectFailure &why) {
  switch (why.stage) {
    case ConnectStage::tcp:
      return isTransientErrno(why.sysErrno);
    case ConnectStage::timeout:
      return true;
    case ConnectStage::handshake:
      return isTransientErrno(why.sysErrno);
    default:
      return false;
  }
}

tarnSession_t *connectTo(const Address &address, u_short port, const char *user) {
  const u_short netPort = htons(port);
  if (address.family == AF_INET6) return newTarnSessionConnect6(address.v6, netPort, user);
  return newTarnSessionConnect(address.v4, netPort, user);
}

// The request, its three variables and the reply.
struct Exchange {
  tarnPdu_t request;
  tarnVariable_t nodes;
  tarnVariable_t edges;
  tarnVariable_t graph;
  tarnPdu_t reply;
};

// A reason line said, and kept without its prefix and line end.
std::string sayReason(const std::string &line) {
  sayText(line);
  std::string_view reason = line;
  if (reason.starts_with(kOwnPrefix)) reason.remove_prefix(kOwnPrefix.size());
  if (reason.ends_with('\n')) reason.remove_suffix(1);
  return std::string(reason);
}

AttemptOutcome failedConnect(const AgentAddress &agent, const std::string &reasons,
                             const tarn::detail::ConnectFailure &last,
                             const FetchSettings &settings) {
  AttemptOutcome out;
  out.exitStatus = kExitFailure;
  if (tarn::detail::deadlinePassed()) {
    out.status = FetchStatus::maxTime;
    out.reason = sayReason(
        format("topofetch: no graph from %s within %d s\n", agent.host.c_str(), settings.maxTime));
  } else {
    sayText(reasons);
    out.status = connectStatus(last.stage);
    out.retryable = isRetryable(last);
    // The last address's line: the reason the run ends with.
    const size_t lastLine = reasons.rfind('\n', reasons.size() >= 2 ? reasons.size() - 2 : 0);
    std::string_view reason = reasons;
    if (lastLine != std::string::npos && lastLine + 1 < reasons.size()) {
      reason.remove_prefix(lastLine + 1);
    }
    if (reason.starts_with(kOwnPrefix)) reason.remove_prefix(kOwnPrefix.size());
    if (reason.ends_with('\n')) reason.remove_suffix(1);
    out.reason = reason;
  }
  say("Failed to connect to %s\n", agent.host.c_str());
  return out;
}

// The transaction, its lines kept back until it is known whether the agent
// answered at all: an alert in place of the reply is its refusal of our
// certificate, reported as a refused connect.
struct Transaction {
  int result = -1;
  bool refused = false;
  std::string lines;
};

Transaction runTransaction(tarnSession_t *session, Exchange *exchange, bool showProgress) {
  Transaction t;
  {
    LineCapture during;
    std::optional<ReplyProgress> progress;
    // Erased again before the counts lines.
    if (showProgress) progress.emplace();
    t.result = tarnTransaction(session, &exchange->request, &exchange->reply);
    t.lines = during.text();
  }
  t.refused = t.result < 0 && tarn::detail::peerVerdictDeferred() &&
              tarn::detail::alertInPlaceOfReply(session).has_value();
  return t;
}

AttemptOutcome fetchOverSession(tarnSession_t *session, const AgentAddress &agent,
                                const char *graphfile, const FetchSettings &settings) {
  Exchange exchange{};
  composeSubgraphQuery(&exchange.request, &exchange.nodes, &exchange.edges, &exchange.graph,
                       &exchange.reply);
  const Transaction t = runTransaction(session, &exchange, settings.progress);
  const bool timedOut = t.result < 0 && tarn::detail::lastIoTimedOut();
  const bool outOfTime = t.result < 0 && tarn::detail::deadlinePassed();
  // The reply is decoded: the session's receive buffer, as large as the
  // whole reply, goes before the graph is decoded and written.
  destroyTarnSession(session);
  AttemptOutcome out;
  if (t.refused) {
    out.status = FetchStatus::certificateRefused;
    out.exitStatus = kExitFailure;
    out.reason = sayReason("topofetch: the agent refused our certificate\n");
    say("Failed to connect to %s\n", agent.host.c_str());
    tarnPduCleanup(&exchange.reply);
    return out;
  }
  if (!settings.quiet) {
    say("topofetch: connected to %s,%u\n", agent.host.c_str(), static_cast<unsigned>(agent.port));
  }
  sayText(t.lines);
  const SubgraphOutcome handled =
      judgeSubgraphReply(t.result, &exchange.reply, graphfile, !settings.quiet);
  out.exitStatus = handled.exitStatus;
  out.status = handled.status;
  out.reason = handled.reason;
  out.nodes = handled.nodes;
  out.edges = handled.edges;
  out.bytes = handled.bytes;
  if (outOfTime) {
    out.status = FetchStatus::maxTime;
    out.reason = sayReason(
        format("topofetch: no graph from %s within %d s\n", agent.host.c_str(), settings.maxTime));
  } else if (timedOut) {
    out.status = FetchStatus::noAnswer;
    out.reason = sayReason(
        format("topofetch: no answer from %s within %d s\n", agent.host.c_str(), settings.timeout));
  }
  // The decoded variables would last to the end of the process anyway;
  // releasing them here keeps leak checkers quiet.
  tarnPduCleanup(&exchange.reply);
  return out;
}

// The deadline for the calling thread while it lives.
class ThreadDeadline {
 public:
  explicit ThreadDeadline(std::optional<Clock::time_point> deadline) {
    tarn::detail::setThreadDeadline(deadline);
  }
  ~ThreadDeadline() { tarn::detail::setThreadDeadline(std::nullopt); }
  ThreadDeadline(const ThreadDeadline &) = delete;
  ThreadDeadline &operator=(const ThreadDeadline &) = delete;
};

}  // namespace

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

AttemptOutcome fetchAgentOnce(const AgentAddress &agent, const char *graphfile,
                              const FetchSettings &settings,
                              std::optional<Clock::time_point> deadline) {
  const ThreadDeadline bounded(deadline);
  const std::vector<Address> addresses = resolve(agent);
  if (addresses.empty()) {
    AttemptOutcome out;
    out.status = FetchStatus::unknownHost;
    out.exitStatus = kExitFailure;
    say("Unknown host '%s'\n", agent.host.c_str());
    out.reason = "unknown host '" + agent.host + "'";
    return out;
  }
  tarnSession_t *session = nullptr;
  // Why each address failed; worth telling only when none is left.
  std::string reasons;
  tarn::detail::ConnectFailure last;
  for (const Address &address : addresses) {
    session = connectTo(address, agent.port, settings.user);
    if (session != nullptr) break;
    last = tarn::detail::lastConnectFailure();
    reasons += connectFailure(agent, address, settings.timeout);
    if (tarn::detail::deadlinePassed()) break;
  }
  if (session == nullptr) return failedConnect(agent, reasons, last, settings);
  return fetchOverSession(session, agent, graphfile, settings);
}

}  // namespace topofetch
