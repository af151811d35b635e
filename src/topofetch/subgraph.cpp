#include <tarn/base64.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "detail/handles.h"
#include "detail/numparse.h"
#include "topofetch.h"

namespace {

using tarn::detail::fieldText;
using tarn::detail::FilePtr;
using tarn::detail::MallocPtr;

constexpr char kMib[] = "orrery";
constexpr char kNodesName[] = "numGraphNodes";
constexpr char kEdgesName[] = "numGraphEdges";
constexpr char kGraphName[] = "subGraph";
constexpr uint32_t kQueryVariables = 3;

void askFor(tarnVariable_t *var, const char *objName, tarnVariable_t *next) {
  std::memset(var, 0, sizeof *var);
  std::snprintf(var->varName.mibName, sizeof var->varName.mibName, "%s", kMib);
  std::snprintf(var->varName.objName, sizeof var->varName.objName, "%s", objName);
  // A request carries no values: nullSyntax asks for one.
  var->varSyntax = nullSyntax;
  var->next = next;
}

bool isNamed(const tarnVariable_t *var, std::string_view objName) {
  return fieldText(var->varName.objName, sizeof var->varName.objName) == objName;
}

// Prints a count as the text the reply carries; an unterminated field is cut
// at its width rather than read past.
void printCount(const char *what, const tarnVariable_t *var) {
  const std::string_view value = fieldText(var->valueStr, sizeof var->valueStr);
  std::fprintf(stderr, "topofetch: %s %.*s\n", what, static_cast<int>(value.size()), value.data());
}

// The value text lives in valueBuf when there is one, else in valueStr. A
// length that claims more than valueStr holds is cut to its width.
const u_char *valueText(const tarnVariable_t *var, int *length) {
  *length = var->valueStrLen;
  if (var->valueBuf != nullptr) return var->valueBuf;
  if (*length > static_cast<int>(sizeof var->valueStr)) *length = sizeof var->valueStr;
  return reinterpret_cast<const u_char *>(var->valueStr);
}

// Writes the decoded subgraph, replacing whatever the file held. An empty or
// refused value still leaves an empty file behind.
void writeGraph(const tarnVariable_t *graph, const char *graphfile) {
  int length = 0;
  const u_char *text = valueText(graph, &length);
  int size = 0;
  MallocPtr<u_char> bytes(base64_decode(text, length, &size));
  FilePtr file(std::fopen(graphfile, "w"));
  if (!file) return;
  if (bytes && size > 0) std::fwrite(bytes.get(), 1, static_cast<size_t>(size), file.get());
}

}  // namespace

void composeSubgraphQuery(tarnPdu_t *request, tarnVariable_t *nodes, tarnVariable_t *edges,
                          tarnVariable_t *graph, tarnPdu_t *reply) {
  askFor(graph, kGraphName, nullptr);
  askFor(edges, kEdgesName, graph);
  askFor(nodes, kNodesName, edges);

  std::memset(request, 0, sizeof *request);
  request->msgType = GetRequest;
  request->messageID = static_cast<int64_t>(std::time(nullptr));
  request->errorStatus = noError;
  request->numberVariables = kQueryVariables;
  request->varList = nodes;
  request->varListTail = graph;

  std::memset(reply, 0, sizeof *reply);
}

void handleSubgraphReply(int result, const tarnPdu_t *reply, const char *graphfile) {
  if (result < 0) std::fprintf(stderr, "topofetch: transaction failed, %d\n", result);
  if (reply->errorStatus != noError || reply->numberVariables != kQueryVariables) return;

  const tarnVariable_t *var = reply->varList;
  if (var == nullptr) return;
  if (isNamed(var, kNodesName)) printCount("nodes", var);

  var = var->next;
  if (var == nullptr) return;
  if (isNamed(var, kEdgesName)) printCount("edges", var);

  var = var->next;
  if (var == nullptr || !isNamed(var, kGraphName)) return;
  writeGraph(var, graphfile);
}
