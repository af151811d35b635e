// The agent as the first operand names it, and the addresses to try for it.
#ifndef TARN_TOPOFETCH_AGENT_ADDRESS_H
#define TARN_TOPOFETCH_AGENT_ADDRESS_H

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace topofetch {

constexpr u_short kDefaultPort = 5270;

struct Agent {
  std::string host;  // as written, without brackets or port: the text of every message
  bool bracketed = false;
  u_short port = kDefaultPort;
};

// parseAgent reads "host", "host:port", "[address]" or "[address]:port".
// Nothing after the line "topofetch: invalid port '...'" when the port is
// not 1 to 65535 in decimal digits.
std::optional<Agent> parseAgent(std::string_view text);

struct Address {
  int family = AF_INET;
  u_int v4 = 0;  // network byte order
  in6_addr v6{};
  bool operator==(const Address &o) const;
};

// resolve gives the agent's addresses in the order to try them, none when
// the host does not resolve.
std::vector<Address> resolve(const Agent &agent);

// addressText gives the address in its numeric text form.
std::string addressText(const Address &address);

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_AGENT_ADDRESS_H
