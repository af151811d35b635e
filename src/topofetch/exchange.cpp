#include "exchange.h"

#include <cstdio>

#include "progress.h"
#include "session_control.h"
#include "subgraph.h"
#include "value_pieces.h"

namespace topofetch {

namespace {

// The request, its three variables and the reply live for the whole run.
struct Exchange {
  tarnPdu_t request;
  tarnVariable_t nodes;
  tarnVariable_t edges;
  tarnVariable_t graph;
  tarnPdu_t reply;
};

}  // namespace

int fetchGraph(tarnSession_t *session, const char *graphfile, const Agent &agent, int timeout) {
  Exchange exchange{};
  composeSubgraphQuery(&exchange.request, &exchange.nodes, &exchange.edges, &exchange.graph,
                       &exchange.reply);
  int result = -1;
  {
    // Erased again before the counts lines.
    ReplyProgress progress;
    // The graph's value is read whole, however the agent splits its text.
    tarn::detail::setValuePiecesJoined(true);
    result = tarnTransaction(session, &exchange.request, &exchange.reply);
    tarn::detail::setValuePiecesJoined(false);
  }
  const bool timedOut = result < 0 && tarn::detail::lastIoTimedOut();
  // The reply is decoded: the session's receive buffer, as large as the
  // whole reply, goes before the graph is decoded and written.
  destroyTarnSession(session);
  const int status = handleSubgraphReply(result, &exchange.reply, graphfile);
  if (timedOut) {
    std::fprintf(stderr, "topofetch: no answer from %s within %d s\n", agent.host.c_str(), timeout);
  }
  // The decoded variables would last to the end of the process anyway;
  // releasing them here keeps leak checkers quiet.
  tarnPduCleanup(&exchange.reply);
  return status;
}

}  // namespace topofetch
