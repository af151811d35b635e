// The exchange over a connected session: the request for the graph
// variables, the reply, and what becomes of it.
#ifndef TARN_TOPOFETCH_EXCHANGE_H
#define TARN_TOPOFETCH_EXCHANGE_H

#include <tarn/tarn_session.h>

#include "agent_address.h"

namespace topofetch {

// fetchGraph runs the transaction for the graph variables and hands the
// reply to handleSubgraphReply; the session is destroyed on the way. A
// time-out while waiting for the reply gets a line of its own naming the
// agent and timeout. The exit status: 0 when the graph file was written,
// else 1.
int fetchGraph(tarnSession_t *session, const char *graphfile, const Agent &agent, int timeout);

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_EXCHANGE_H
