#include "run.h"

#include <tarn/tarn.h>
#include <tarn/tarn_session_ext.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent_address.h"
#include "bootstrap.h"
#include "fetch_agent.h"
#include "fleet_main.h"
#include "options.h"

namespace {

using topofetch::Action;
using topofetch::Options;

constexpr int kExitFailure = 255;
constexpr size_t kOperands = 3;
// A message header holds the user name and its terminator.
constexpr size_t kMaxUserName = sizeof(tarnWireHdr_t::authenUser) - 1;

// A longer name would be cut on the wire, and the agent would see another
// user.
bool userNameFits(std::string_view user) {
  if (user.size() <= kMaxUserName) return true;
  std::fprintf(
      stderr, "topofetch: the user name is longer than the %zu characters a message header holds\n",
      kMaxUserName);
  return false;
}

// Operands after the graph file change nothing; a line says so, since one
// of them may be an option meant for the run that came after a "--".
void warnOfExtraOperands(const std::vector<const char *> &operands) {
  if (operands.size() <= kOperands) return;
  std::string line = "topofetch: extra arguments ignored:";
  for (size_t i = kOperands; i < operands.size(); ++i)
    line += std::string(" '") + operands[i] + "'";
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The fleet run: the agents file, and the user and the template as operands.
int fleetRun(const char *self, const Options &options) {
  if (options.operands.size() < 2) {
    topofetch::printFleetUsage(self);
    return kExitFailure;
  }
  if (!userNameFits(options.operands[0])) return kExitFailure;
  topofetch::FleetCommand command;
  command.agentsFile = *options.agentsFile;
  command.graphTemplate = options.operands[1];
  command.shard = options.shard;
  command.options.parallel = options.parallel;
  command.options.retries = options.retries;
  command.options.maxTimeSeconds = options.maxTime;
  command.options.json = options.json;
  command.options.allLines = options.verbose;
  command.fetch.user = options.operands[0];
  command.fetch.timeout = options.timeout;
  command.fetch.maxTime = options.maxTime;
  command.identity = {.renew = options.newIdentity, .lockWait = options.timeout};
  // The result line says what the connected and counts lines would.
  command.fetch.quiet = true;
  command.fetch.progress = false;
  return topofetch::runFleetCommand(command);
}

// What takes an agents file has no meaning without one.
const char *fleetOnlyOption(const Options &options) {
  if (options.parallelGiven) return "-P";
  if (options.shard) return "--shard";
  if (options.json) return "--json";
  return nullptr;
}

}  // namespace

int topofetchRun(int argc, char **argv) {
  const char *self = argc > 0 ? argv[0] : "topofetch";
  Options options;
  switch (topofetch::parseCommandLine(argc, argv, &options)) {
    case Action::help:
      topofetch::printHelp(self);
      return 0;
    case Action::version:
      topofetch::printVersion();
      return 0;
    case Action::refuse:
      return kExitFailure;
    case Action::fetch:
      break;
  }
  if (options.verbose) tarn_session_verbose = 1;
  // The wait for the agent at every step: the TCP connect, the handshake
  // and each read or write, not the whole transfer.
  tarnSetSessionIoTimeout(options.timeout);
  // The request goes out right after the handshake; an agent that refuses
  // our certificate says so in place of the reply.
  tarnSetDeferPeerVerdict(1);
  if (options.agentsFile) return fleetRun(self, options);
  if (const char *option = fleetOnlyOption(options)) {
    std::fprintf(stderr, "topofetch: %s needs -a\n", option);
    return kExitFailure;
  }
  if (options.operands.size() < kOperands) {
    topofetch::printUsage(self);
    return kExitFailure;
  }
  auto agent = topofetch::parseAgent(options.operands[0]);
  if (!agent) return kExitFailure;
  const char *user = options.operands[1];
  if (!userNameFits(user)) return kExitFailure;
  const char *graphfile = options.operands[2];
  warnOfExtraOperands(options.operands);
  topofetch::FetchSettings settings;
  settings.user = options.operands[1];
  settings.timeout = options.timeout;
  settings.maxTime = options.maxTime;

  // The identity lock is waited for as long as the agent would be.
  if (!topofetch::bootstrapTls({.renew = options.newIdentity, .lockWait = options.timeout})) {
    return kExitFailure;
  }
  topofetch::FleetAgent one;
  one.address = std::move(*agent);
  one.graphFile = graphfile;
  topofetch::FleetOptions retrying;
  retrying.retries = options.retries;
  retrying.maxTimeSeconds = options.maxTime;
  const topofetch::AttemptFn attempt = [&settings](const topofetch::FleetAgent &a,
                                                   std::optional<topofetch::Clock::time_point> d) {
    return topofetch::fetchAgentOnce(a.address, a.graphFile.c_str(), settings, d);
  };
  return topofetch::fetchWithRetries(one, retrying, attempt, nullptr).exitStatus;
}
