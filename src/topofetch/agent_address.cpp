#include "agent_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <tarn/socklib.h>

#include <cstdio>
#include <cstring>

#include "decimal.h"
#include "owners.h"

namespace topofetch {

namespace {

std::optional<u_short> parsePort(std::string_view text) {
  const auto port = decimal(text, 1, 65535);
  if (!port) {
    std::fprintf(stderr, "topofetch: invalid port '%.*s'\n", static_cast<int>(text.size()),
                 text.data());
    return std::nullopt;
  }
  return static_cast<u_short>(*port);
}

void addOnce(std::vector<Address> *found, const Address &next) {
  for (const Address &f : *found) {
    if (f == next) return;
  }
  found->push_back(next);
}

// A name, asked of the resolver for both families, in the order it answers.
std::vector<Address> lookUp(const std::string &host) {
  std::vector<Address> found;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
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
    addOnce(&found, next);
  }
  return found;
}

}  // namespace

// A bracket that is not closed, or is followed by anything but a port,
// leaves the text to the resolver, which then finds nothing.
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

bool Address::operator==(const Address &o) const {
  return family == o.family &&
         (family == AF_INET ? v4 == o.v4 : std::memcmp(&v6, &o.v6, sizeof v6) == 0);
}

// A dotted IPv4 address is taken as it is; an address in brackets is IPv6;
// anything else is a name.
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
  return lookUp(agent.host);
}

std::string addressText(const Address &address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == AF_INET6) {
    inet_ntop(AF_INET6, &address.v6, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &address.v4, text, sizeof text);
  }
  return text;
}

}  // namespace topofetch
