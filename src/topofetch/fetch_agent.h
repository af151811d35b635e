// One fetch from one agent, the same for a single run and for each agent
// of a fleet run: resolve, connect, ask, write the graph file, and say what
// came of it. Its lines go through say(); the outcome carries the exit
// status, the status and the reason.
#ifndef TARN_TOPOFETCH_FETCH_AGENT_H
#define TARN_TOPOFETCH_FETCH_AGENT_H

#include <optional>

#include "agent_address.h"
#include "fleet_plan.h"
#include "fleet_run.h"

namespace topofetch {

struct FetchSettings {
  const char *user = "";
  int timeout = 0;       // seconds of each wait; 0 waits without end
  int maxTime = 0;       // seconds of the whole fetch; 0: no bound
  bool progress = true;  // a progress line on a terminal
  bool quiet = false;    // leave out the connected and counts lines (a fleet
                         // run's result line says it all)
};

// One attempt; deadline (when set) bounds all of it.
AttemptOutcome fetchAgentOnce(const Agent &agent, const char *graphfile,
                              const FetchSettings &settings,
                              std::optional<Clock::time_point> deadline);

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_FETCH_AGENT_H
