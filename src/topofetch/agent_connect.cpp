#include "agent_connect.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "session_control.h"

namespace topofetch {

namespace {

using tarn::detail::ConnectStage;

template <typename... Args>
std::string format(const char *fmt, Args... args) {
  char line[1024];
  std::snprintf(line, sizeof line, fmt, args...);
  return line;
}

tarnSession_t *connectTo(const Address &address, u_short port, const char *user) {
  const u_short netPort = htons(port);
  if (address.family == AF_INET6) return newTarnSessionConnect6(address.v6, netPort, user);
  return newTarnSessionConnect(address.v4, netPort, user);
}

}  // namespace

tarnSession_t *connectToAgent(const Agent &agent, const std::vector<Address> &addresses,
                              const char *user, int timeout, std::string *reasons) {
  for (const Address &address : addresses) {
    if (tarnSession_t *session = connectTo(address, agent.port, user)) return session;
    *reasons += connectFailureLine(agent, address, timeout);
  }
  return nullptr;
}

// The address joins the host's name when the name is not the address, so
// that a line tells one address of a host name from another.
std::string connectFailureLine(const Agent &agent, const Address &address, int timeout) {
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

}  // namespace topofetch
