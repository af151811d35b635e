// The documents that the agent answers with.
#ifndef TARN_TESTAGENT_REPLIES_H
#define TARN_TESTAGENT_REPLIES_H

#include <tarn/tarn.h>

#include <string>
#include <utility>
#include <vector>

namespace tarn::agent {

struct GraphReplySpec {
  std::string graph;  // the subgraph's bytes, sent as base64
  std::string nodes = "0";
  std::string edges = "0";
  tarnErrorStatus_t status = noError;
  int variables = 3;      // 2 leaves out subGraph, 4 adds one more
  bool misnamed = false;  // the first variable carries another object name
  tarnMessageType_t type = Response;
  std::string mib = "orrery";  // of every variable
  int mibOf = 0;               // 1 to 3: only that variable is of mib; 0: all
};

// The Response document for spec, or an empty string after printing why.
std::string buildGraphReply(const GraphReplySpec &spec);

// The agent's answer to a request from its core MIB: a SelectTableRequest
// on "core"/"pluginTable" gets one "pluginDescr" variable per plug-in; a
// GetRequest gets the values of the core scalars asked for, or noSuchName
// with the index of the first unknown variable. Empty after printing why.
std::string buildCoreReply(const u_char *request, int length,
                           const std::vector<std::pair<std::string, std::string>> &scalars,
                           const std::vector<std::string> &plugins);

// size bytes that run through every byte value, zero included.
std::string patternBytes(size_t size);

}  // namespace tarn::agent

#endif  // TARN_TESTAGENT_REPLIES_H
