#include "run.h"

#include <tarn/tarn.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent_address.h"
#include "agent_connect.h"
#include "bootstrap.h"
#include "exchange.h"
#include "options.h"
#include "session_control.h"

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
  if (options.operands.size() < kOperands) {
    topofetch::printUsage(self);
    return kExitFailure;
  }
  const auto agent = topofetch::parseAgent(options.operands[0]);
  if (!agent) return kExitFailure;
  const char *user = options.operands[1];
  if (!userNameFits(user)) return kExitFailure;
  const char *graphfile = options.operands[2];
  warnOfExtraOperands(options.operands);
  if (options.verbose) tarn_session_verbose = 1;

  topofetch::bootstrapTls();
  const std::vector<topofetch::Address> addresses = topofetch::resolve(*agent);
  if (addresses.empty()) {
    std::fprintf(stderr, "Unknown host '%s'\n", agent->host.c_str());
    return kExitFailure;
  }
  // The wait for the agent at every step: the TCP connect, the handshake
  // and each read or write, not the whole transfer.
  tarn::detail::setSessionIoTimeout(options.timeout);
  // Why each address failed; worth telling only when none is left.
  std::string reasons;
  tarnSession_t *session =
      topofetch::connectToAgent(*agent, addresses, user, options.timeout, &reasons);
  if (session == nullptr) {
    std::fputs(reasons.c_str(), stderr);
    std::fprintf(stderr, "Failed to connect to %s\n", agent->host.c_str());
    return kExitFailure;
  }
  std::fprintf(stderr, "topofetch: connected to %s,%u\n", agent->host.c_str(),
               static_cast<unsigned>(agent->port));
  return topofetch::fetchGraph(session, graphfile, *agent, options.timeout);
}
