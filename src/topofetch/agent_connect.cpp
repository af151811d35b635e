#include "agent_connect.h"

#include <arpa/inet.h>
#include <tarn/tarn_session_ext.h>

#include <cstdio>
#include <cstring>

namespace topofetch {

namespace {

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
  tarnConnectFailure_t why{};
  tarnLastConnectFailure(&why);
  std::string where = agent.host;
  if (const std::string numeric = addressText(address); numeric != agent.host) {
    where += " (" + numeric + ")";
  }
  const char *host = where.c_str();
  const bool noReason = why.tlsReason[0] == '\0';
  const char *reason = noReason ? "no reason given" : why.tlsReason;
  switch (why.stage) {
    case tarnConnectNoContext:
      return "topofetch: no TLS context: see the lines above\n";
    case tarnConnectTcp:
      return format("topofetch: cannot connect to %s port %u: %s\n", host,
                    static_cast<unsigned>(agent.port), std::strerror(why.sysErrno));
    case tarnConnectHandshake:
      return format("topofetch: TLS handshake with %s failed: %s\n", host, reason);
    case tarnConnectPeerCertificate:
      // A certificate from another CA is the common case; any other fault
      // of the agent's certificate is named as the TLS library names it.
      if (noReason || std::strstr(why.tlsReason, "issuer") != nullptr) {
        return "topofetch: the agent's certificate is not signed by orrery.pem\n";
      }
      return format("topofetch: the agent's certificate was refused: %s\n", reason);
    case tarnConnectRefusedByPeer:
      return "topofetch: the agent refused our certificate\n";
    case tarnConnectTimeout:
      return format("topofetch: no TLS handshake with %s within %d s\n", host, timeout);
    case tarnConnectOk:
      break;
  }
  return {};
}

}  // namespace topofetch
