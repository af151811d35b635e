// The fetch command's protocol logic: its request for the graph variables and
// the handling of the reply.
#ifndef TARN_TOPOFETCH_SUBGRAPH_H
#define TARN_TOPOFETCH_SUBGRAPH_H

#include <tarn/tarn.h>

// composeSubgraphQuery fills request with a GetRequest for numGraphNodes,
// numGraphEdges and subGraph of MIB "orrery", chained through the caller's
// three variable records, and clears reply.
void composeSubgraphQuery(tarnPdu_t *request, tarnVariable_t *nodes, tarnVariable_t *edges,
                          tarnVariable_t *graph, tarnPdu_t *reply);

// handleSubgraphReply prints the counts of a good reply and writes its decoded
// subgraph to graphfile. Returns 0 when the graph file was written, else 1
// after one line that says why (a failed transaction's own line included).
int handleSubgraphReply(int result, const tarnPdu_t *reply, const char *graphfile);

#endif  // TARN_TOPOFETCH_SUBGRAPH_H
