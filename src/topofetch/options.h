// The command line: options may stand anywhere among the operands (GNU
// order) and "--" ends them. One table drives both the parsing and --help.
#ifndef TARN_TOPOFETCH_OPTIONS_H
#define TARN_TOPOFETCH_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "fleet_plan.h"

namespace topofetch {

constexpr int kDefaultTimeout = 300;

struct Options {
  int timeout = kDefaultTimeout;  // seconds; 0 waits without end
  bool verbose = false;
  int retries = 0;
  int maxTime = 0;  // seconds of an agent's whole fetch; 0: no bound
  // A fleet run: the agents file, and what only a fleet run takes.
  std::optional<std::string> agentsFile;
  int parallel = 16;
  bool parallelGiven = false;
  std::optional<Shard> shard;
  bool json = false;
  bool newIdentity = false;
  std::vector<const char *> operands;  // what is left once the options are taken out
};

enum class Action { fetch, help, version, refuse };

// parseCommandLine reads argv into options: fetch when the run goes on;
// help or version when the first of those options met asks for it; refuse
// after the line that says why (with the usage line when that helps).
Action parseCommandLine(int argc, char **argv, Options *options);

// printUsage prints the usage line on standard error; printFleetUsage the
// one of a fleet run.
void printUsage(const char *self);
void printFleetUsage(const char *self);
// printHelp prints the usage, every option of the table and the exit
// statuses on standard output.
void printHelp(const char *self);
// printVersion prints the versions of the command and of the OpenSSL and
// libxml2 it runs on, on standard output.
void printVersion();

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_OPTIONS_H
