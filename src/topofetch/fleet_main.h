// The fleet run from its settled options to its exit status.
#ifndef TARN_TOPOFETCH_FLEET_MAIN_H
#define TARN_TOPOFETCH_FLEET_MAIN_H

#include <optional>
#include <string>

#include "bootstrap.h"
#include "fetch_agent.h"
#include "fleet_plan.h"
#include "fleet_run.h"

namespace topofetch {

constexpr int kMaxParallel = 1024;

struct FleetCommand {
  std::string agentsFile;  // "-": standard input
  std::string graphTemplate;
  std::optional<Shard> shard;
  FleetOptions options;
  FetchSettings fetch;
  IdentityRequest identity;
};

// 0 when every agent's graph was written, 1 when one or more gave none,
// 255 when the agents file or the template was refused.
int runFleetCommand(const FleetCommand &command);

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_FLEET_MAIN_H
