// The exchange with a connected agent: the request for the graph variables,
// the reply, and the graph file.
#ifndef TARN_TOPOFETCH_EXCHANGE_H
#define TARN_TOPOFETCH_EXCHANGE_H

#include <tarn/tarn_session.h>

#include "agent_address.h"
#include "fetch_agent.h"

namespace topofetch {

// exchangeGraph runs the transaction for the graph variables and hands the
// reply to judgeSubgraphReply; the session is destroyed on the way. The
// connected line (left out when settings.quiet) comes once the agent has
// answered at all: an alert in place of the reply is its refusal of our
// certificate, reported as a failed connect with the lines of a single run.
// A time-out while waiting for the reply, or the end of the deadline, gets a
// line of its own naming the agent.
AttemptOutcome exchangeGraph(tarnSession_t *session, const Agent &agent, const char *graphfile,
                             const FetchSettings &settings);

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_EXCHANGE_H
