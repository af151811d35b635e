// A fleet run: every agent of the plan fetched by a bounded number of
// worker threads, each result reported as it comes.
#ifndef TARN_TOPOFETCH_FLEET_RUN_H
#define TARN_TOPOFETCH_FLEET_RUN_H

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fleet_plan.h"
#include "fleet_report.h"

namespace topofetch {

using Clock = std::chrono::steady_clock;

// What one attempt at an agent came to.
struct AttemptOutcome {
  FetchStatus status = FetchStatus::transactionFailed;
  int exitStatus = 1;
  std::string reason;      // the single run's reason line, without "topofetch: " and line end
  bool retryable = false;  // a connect failure that a later attempt may not meet
  std::optional<std::string> nodes, edges;
  int64_t bytes = 0;
};

// One attempt: connect, ask, write the graph file. Its lines go through
// say() and the library's diagnostics, both captured by the caller. The
// deadline (when set) bounds the attempt.
using AttemptFn =
    std::function<AttemptOutcome(const FleetAgent &agent, std::optional<Clock::time_point>)>;

struct FleetOptions {
  int parallel = 16;
  int retries = 0;
  int maxTimeSeconds = 0;  // 0: no bound on an agent's whole fetch
  bool json = false;
  bool allLines = false;  // an agent's lines even when its graph was written
};

// The pause before retry n (1 for the first): about a second, doubled each
// time, between 0.5 and 1.5 times that by the jitter value in [0, 1).
std::chrono::milliseconds retryBackoff(int n, double jitter);

// One agent's fetch, retries and their pauses included, all of it within
// options.maxTimeSeconds when set. With lines, whatever the attempts print
// is kept there; without, it is printed as it comes.
AgentResult fetchWithRetries(const FleetAgent &agent, const FleetOptions &options,
                             const AttemptFn &attempt, std::string *lines);

// Fetches every agent, at most options.parallel at once, printing one
// result line per agent on err (after the agent's captured lines, each
// naming the agent, when it failed or allLines is set) and, with json, one object per agent and the
// summary on out. The exit status: 0 when every graph was written, else 1.
int runFleet(const std::vector<FleetAgent> &agents, const FleetOptions &options,
             const AttemptFn &attempt, FILE *err, FILE *out);

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_FLEET_RUN_H
