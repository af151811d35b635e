/*
 * Takes a fleet command from its agents file to the exit status. The agents are read, given graph
 * file names and cut down to this machine's share; then the parallelism is fitted to the
 * descriptor limit, TLS is set up, and runFleet calls fetchAgentOnce through a lambda. A refusal
 * at any of the checked steps returns before the first connection.
 */
#include "fleet_main.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bootstrap.h"
#include "owners.h"

namespace topofetch {

namespace {

constexpr int kExitRefused = 255;
// Standard streams, the identity files while they are read, the resolver's.
constexpr rlim_t kSpareDescriptors = 16;
// A socket and, while the graph is written, its file.
constexpr rlim_t kDescriptorsPerAgent = 2;

// The agents in flight that the descriptor limit allows, after raising the
// soft limit as far as the hard one lets it.
int parallelWithinDescriptors(int wanted) {
  rlimit limit{};
  // With the limit unknown, the wanted number stands.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  // rlim_t is unsigned, so the comparison keeps the subtraction from wrapping. A limit of 1024
  // leaves (1024 - 16) / 2 = 504 agents.
  const rlim_t room = limit.rlim_cur > kSpareDescriptors
                          ? (limit.rlim_cur - kSpareDescriptors) / kDescriptorsPerAgent
                          : 1;
  if (room >= static_cast<rlim_t>(wanted)) return wanted;
  // Room is below wanted here, so it fits an int. A limit of 17 gives 1 / 2 = 0, which is lifted
  // to one agent.
  const int lowered = room > 0 ? static_cast<int>(room) : 1;
  std::fprintf(stderr, "topofetch: %d in flight at most: the descriptor limit is %llu\n", lowered,
               static_cast<unsigned long long>(limit.rlim_cur));
  return lowered;
}

bool readAgentsFile(const std::string &path, std::vector<FleetAgent> *agents) {
  // Standard input is passed straight on and stays open; FilePtr owns just the file opened below.
  if (path == "-") return readAgents(stdin, "(standard input)", agents, stderr);
  FilePtr in(std::fopen(path.c_str(), "r"));
  if (!in) {
    std::fprintf(stderr, "topofetch: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return readAgents(in.get(), path, agents, stderr);
}

}  // namespace

int runFleetCommand(const FleetCommand &command) {
  std::vector<FleetAgent> agents;
  if (!readAgentsFile(command.agentsFile, &agents)) return kExitRefused;
  if (!nameGraphFiles(command.graphTemplate, &agents, stderr)) return kExitRefused;
  // Sharding comes after the naming, so two agents that would share a graph file are refused even
  // when they fall into different shares.
  if (command.shard) keepShard(*command.shard, &agents);

  FleetOptions options = command.options;
  options.parallel = parallelWithinDescriptors(options.parallel);
  if (!bootstrapTls(command.identity)) return kExitRefused;
  const FetchSettings settings = command.fetch;
  // Several workers call this at once. The reference to settings holds because runFleet joins its
  // threads before it returns.
  const AttemptFn attempt = [&settings](const FleetAgent &agent,
                                        std::optional<Clock::time_point> deadline) {
    return fetchAgentOnce(agent.address, agent.graphFile.c_str(), settings, deadline);
  };
  return runFleet(agents, options, attempt, stderr, stdout);
}

}  // namespace topofetch
