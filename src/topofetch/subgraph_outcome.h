// What the handling of the subgraph reply came to, for a caller that needs
// more than the exit status: why no graph was written, the counts and the
// size of the graph written.
#ifndef TARN_TOPOFETCH_SUBGRAPH_OUTCOME_H
#define TARN_TOPOFETCH_SUBGRAPH_OUTCOME_H

#include <tarn/tarn.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fleet_report.h"

namespace topofetch {

struct SubgraphOutcome {
  int exitStatus = 1;  // 0 when the graph file was written
  FetchStatus status = FetchStatus::transactionFailed;
  std::string reason;  // the line that says why, without "topofetch: " and line end
  std::optional<std::string> nodes, edges;
  int64_t bytes = 0;  // of the graph as written
};

// handleSubgraphReply with all it knows: the same lines through say(), the
// counts lines left out when printCounts is false.
SubgraphOutcome judgeSubgraphReply(int result, const tarnPdu_t *reply, const char *graphfile,
                                   bool printCounts);

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_SUBGRAPH_OUTCOME_H
