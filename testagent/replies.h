// The documents that the agent answers with.
#ifndef TARN_TESTAGENT_REPLIES_H
#define TARN_TESTAGENT_REPLIES_H

#include <string>

#include "tarn.h"

namespace tarn::agent {

struct GraphReplySpec {
  std::string graph;  // the subgraph's bytes, sent as base64
  std::string nodes = "0";
  std::string edges = "0";
  tarnErrorStatus_t status = noError;
  int variables = 3;      // 2 leaves out subGraph, 4 adds one more
  bool misnamed = false;  // the first variable carries another object name
};

// The Response document for spec, or an empty string after printing why.
std::string buildGraphReply(const GraphReplySpec &spec);

// size bytes that run through every byte value, zero included.
std::string patternBytes(size_t size);

}  // namespace tarn::agent

#endif  // TARN_TESTAGENT_REPLIES_H
