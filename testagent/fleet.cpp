// A fleet of agents in one process: many listeners on loopback addresses,
// each with a behaviour of its own, so that a test or a benchmark can run
// a thousand agents without a thousand processes.
//
// The fleet file has one agent per line, "ADDRESS BEHAVIOUR":
//   graph          the graph reply of the command line; without --graph, a
//                  small graph that names the agent's address
//   no-tickets     as graph, with no session ticket after the handshake
//   refuse         the port is bound but not listening: connects are refused
//   silent         the request is read and never answered
//   error:NAME     a reply with error status NAME
//   trickle:MS     the graph reply one byte per TLS record, MS ms apart
//   reset:K        the first K connections are reset before the handshake
//   close          a TLS close notification instead of a reply
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tarn/socklib.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent.h"
#include "replies.h"

namespace tarn::agent {

namespace {

constexpr int kPortTries = 50;
constexpr int kPollMs = 200;

struct FleetAgent {
  std::string address;
  Options options;  // the reply and the waits of this agent
  bool refuse = false;
  bool noTickets = false;
  int resetsLeft = 0;
  int fd = -1;
};

std::optional<int> count(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::string ownGraph(const std::string &address) {
  return "digraph \"" + address + "\" {\n  \"" + address + "\" -> gateway;\n}\n";
}

// The agent's behaviour from its word; false when the word is unknown.
bool setBehaviour(std::string_view word, const Options &base, FleetAgent *agent) {
  Reply &reply = agent->options.reply;
  const bool ownGraphWanted = base.reply.kind == Reply::Kind::framed && base.reply.body.empty();
  GraphReplySpec graph =
      ownGraphWanted ? GraphReplySpec{ownGraph(agent->address), "2", "1"} : GraphReplySpec{};
  if (ownGraphWanted) {
    reply.kind = Reply::Kind::framed;
    reply.body = buildGraphReply(graph);
  }
  const size_t colon = word.find(':');
  const std::string_view name = word.substr(0, colon);
  const std::string_view arg = colon == std::string_view::npos ? "" : word.substr(colon + 1);
  if (name == "graph") return colon == std::string_view::npos;
  if (name == "no-tickets") return agent->noTickets = true;
  if (name == "refuse") return agent->refuse = true;
  if (name == "silent") {
    reply.kind = Reply::Kind::silent;
    return true;
  }
  if (name == "close") {
    reply.kind = Reply::Kind::close;
    return true;
  }
  if (name == "error") {
    graph.status = stringToErrorStatus(std::string(arg).c_str());
    if (graph.status == noError) return false;
    reply.kind = Reply::Kind::framed;
    reply.body = buildGraphReply(graph);
    return !reply.body.empty();
  }
  const auto n = count(arg);
  if (!n) return false;
  if (name == "trickle") {
    reply.chunk = 1;
    reply.chunkPauseMs = *n;
    return true;
  }
  if (name == "reset") {
    agent->resetsLeft = *n;
    return true;
  }
  return false;
}

bool readFleet(const std::string &path, const Options &base, std::vector<FleetAgent> *agents) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "tarn_test_agent: cannot read %s\n", path.c_str());
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream words(line);
    std::string address, behaviour = "graph";
    if (!(words >> address) || address.starts_with('#')) continue;
    words >> behaviour;
    FleetAgent agent;
    agent.address = address;
    agent.options = base;
    in_addr probe{};
    if (inet_pton(AF_INET, address.c_str(), &probe) != 1 || (ntohl(probe.s_addr) >> 24) != 127 ||
        !setBehaviour(behaviour, base, &agent)) {
      std::fprintf(stderr, "tarn_test_agent: %s:%d: bad agent '%s'\n", path.c_str(), number,
                   line.c_str());
      return false;
    }
    agents->push_back(std::move(agent));
  }
  return true;
}

void closeAll(std::vector<FleetAgent> *agents) {
  for (FleetAgent &agent : *agents) {
    if (agent.fd >= 0) close(agent.fd);
    agent.fd = -1;
  }
}

// Binds every agent to port on its address (listening unless it refuses);
// false, with nothing left open, when any bind fails.
bool bindAll(std::vector<FleetAgent> *agents, u_short port) {
  for (FleetAgent &agent : *agents) {
    agent.fd = get_tcp_socket();
    if (agent.fd < 0 ||
        bind_tcp_socket(agent.fd, inet_addr(agent.address.c_str()), htons(port), 1) < 0 ||
        (!agent.refuse && listen_for_tcp_connection(agent.fd, 64) < 0)) {
      closeAll(agents);
      return false;
    }
  }
  return true;
}

u_short portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// One port for the whole fleet: the first agent's choice, if every other
// address has it free too.
u_short bindFleet(std::vector<FleetAgent> *agents, u_short wanted) {
  for (int tries = 0; tries < kPortTries; ++tries) {
    const int probe = get_tcp_socket();
    if (probe < 0) return 0;
    u_short port = wanted;
    if (port == 0) {
      bind_tcp_socket(probe, inet_addr((*agents)[0].address.c_str()), 0, 1);
      port = portOf(probe);
    }
    close(probe);
    if (port != 0 && bindAll(agents, port)) return port;
    if (wanted != 0) return 0;
  }
  return 0;
}

void resetConnection(int listener) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

}  // namespace

int serveFleet(const std::string &fleetFile, const Options &options, SSL_CTX *serverCtx,
               SSL_CTX *noTicketsCtx) {
  std::vector<FleetAgent> agents;
  if (!readFleet(fleetFile, options, &agents)) return 64;
  if (agents.empty()) {
    std::fputs("tarn_test_agent: no agent in the fleet file\n", stderr);
    return 64;
  }
  const u_short port = bindFleet(&agents, options.port);
  if (port == 0) {
    std::perror("tarn_test_agent: cannot bind the fleet");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  std::vector<pollfd> waiting;
  std::vector<FleetAgent *> owner;
  for (FleetAgent &agent : agents) {
    if (agent.refuse) continue;
    waiting.push_back({agent.fd, POLLIN, 0});
    owner.push_back(&agent);
  }
  std::atomic<int> active{0};
  using Clock = std::chrono::steady_clock;
  auto lastActivity = Clock::now();
  while (Clock::now() - lastActivity < std::chrono::seconds(options.idleTimeout) ||
         active.load() > 0) {
    const int ready = poll(waiting.data(), waiting.size(), kPollMs);
    if (ready <= 0) continue;
    lastActivity = Clock::now();
    for (size_t i = 0; i < waiting.size(); ++i) {
      if ((waiting[i].revents & POLLIN) == 0) continue;
      FleetAgent *agent = owner[i];
      if (agent->resetsLeft > 0) {
        --agent->resetsLeft;
        resetConnection(agent->fd);
        continue;
      }
      u_int peerIp = 0;
      u_short peerPort = 0;
      const int fd = accept_tcp_connection_request(agent->fd, &peerIp, &peerPort);
      if (fd < 0) continue;
      SSL_CTX *ctx = agent->noTickets ? noTicketsCtx : serverCtx;
      // The handshake runs in the connection's own thread, so that a slow
      // client holds up nobody else.
      ++active;
      std::thread([fd, peerIp, peerPort, ctx, &opts = agent->options, &active] {
        SessionPtr session = serverSession(fd, peerIp, in6_addr{}, peerPort, ctx, opts);
        if (session) converse(session.get(), opts);
        --active;
      }).detach();
    }
  }
  closeAll(&agents);
  return 0;
}

}  // namespace tarn::agent
