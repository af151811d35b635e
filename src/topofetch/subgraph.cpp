#include "subgraph.h"

#include <tarn/base64.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "graph_file.h"
#include "handles.h"
#include "numparse.h"
#include "printable.h"
#include "value_pieces.h"

namespace {

using tarn::detail::fieldText;
using tarn::detail::MallocPtr;
using tarn::detail::ValueBreak;
using topofetch::GraphFile;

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

// Variables of another MIB are not the graph's, whatever their object names.
bool allOfOurMib(const tarnPdu_t *reply) {
  for (const tarnVariable_t *var = reply->varList; var != nullptr; var = var->next) {
    if (fieldText(var->varName.mibName, sizeof var->varName.mibName) != kMib) return false;
  }
  return true;
}

// Prints a count as the text the reply carries, its control bytes escaped;
// an unterminated field is cut at its width rather than read past.
void printCount(const char *what, const tarnVariable_t *var) {
  const std::string value =
      tarn::detail::escapeControls(fieldText(var->valueStr, sizeof var->valueStr));
  std::fprintf(stderr, "topofetch: %s %s\n", what, value.c_str());
}

// The value text lives in valueBuf when there is one, else in valueStr. A
// length that claims more than valueStr holds is cut to its width.
const u_char *valueText(const tarnVariable_t *var, int *length) {
  *length = var->valueStrLen;
  if (var->valueBuf != nullptr) return var->valueBuf;
  if (*length > static_cast<int>(sizeof var->valueStr)) *length = sizeof var->valueStr;
  return reinterpret_cast<const u_char *>(var->valueStr);
}

// A table, as the graph's text runs to many megabytes.
constexpr std::array<bool, 256> kBase64Chars = [] {
  std::array<bool, 256> table{};
  for (const char c :
       std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
    table[static_cast<u_char>(c)] = true;
  }
  return table;
}();

bool isBase64Char(u_char c) { return kBase64Chars[c]; }

// What makes text other than one base64 text of RFC 4648 (the alphabet, "="
// only as the last one or two characters of the last group, whole groups of
// four; no blanks or line breaks), with its offset; empty when nothing does.
// brokenAt is where markup cut the value short in the reply, if it did.
std::string base64Fault(const u_char *text, size_t length, const ValueBreak *brokenAt) {
  char why[96];
  for (size_t i = 0; i < length; ++i) {
    const u_char c = text[i];
    if (isBase64Char(c)) continue;
    const bool endPadding = c == '=' && brokenAt == nullptr && length % 4 == 0 &&
                            (i == length - 1 || (i == length - 2 && text[length - 1] == '='));
    if (endPadding) continue;
    if (c == '=') {
      std::snprintf(why, sizeof why, "padding before the end, at offset %zu", i);
    } else {
      std::snprintf(why, sizeof why, "a character outside the alphabet, 0x%02x, at offset %zu",
                    static_cast<unsigned>(c), i);
    }
    return why;
  }
  if (brokenAt != nullptr) {
    std::snprintf(why, sizeof why, "%s at offset %zu", brokenAt->what, brokenAt->offset);
    return why;
  }
  if (length % 4 != 0) {
    std::snprintf(why, sizeof why, "an incomplete group of %zu characters at offset %zu",
                  length % 4, length - length % 4);
    return why;
  }
  return {};
}

// Where markup interrupted the graph's value in the reply just decoded.
const ValueBreak *graphValueBreak() {
  for (const ValueBreak &b : tarn::detail::lastValueBreaks()) {
    if (b.variable == kQueryVariables - 1) return &b;
  }
  return nullptr;
}

// Decodes the text into the file a piece at a time, so that the decoded graph
// never needs a buffer of its own. Pieces hold whole four-character groups,
// which decode alone exactly as they do within the whole text; a piece that
// gives fewer bytes than its groups ended at "=", and so does the decoding.
bool writeDecoded(GraphFile &file, const u_char *text, int length) {
  constexpr int kPiece = 4 << 20;
  static_assert(kPiece % 4 == 0);
  for (int at = 0; at < length;) {
    const int n = std::min(kPiece, length - at);
    int size = 0;
    MallocPtr<u_char> bytes(base64_decode(text + at, n, &size));
    if (!bytes) {
      errno = ENOMEM;
      return false;
    }
    if (!file.write(bytes.get(), static_cast<size_t>(size))) return false;
    at += n;
    if (size < n / 4 * 3) break;
  }
  return true;
}

// Writes the decoded subgraph, replacing whatever the file held. An empty
// value still leaves an empty file behind. False after the line that says why.
bool writeGraph(const tarnVariable_t *graph, const char *graphfile) {
  int length = 0;
  const u_char *text = valueText(graph, &length);
  if (length < 0) length = 0;
  const std::string fault = base64Fault(text, static_cast<size_t>(length), graphValueBreak());
  if (!fault.empty()) {
    std::fprintf(stderr, "topofetch: the graph value is not base64 (%s)\n", fault.c_str());
    return false;
  }
  GraphFile file;
  if (file.open(graphfile) && writeDecoded(file, text, length) && file.commit()) return true;
  const int err = file.error() != 0 ? file.error() : errno;
  std::fprintf(stderr, "topofetch: cannot write %s: %s\n", graphfile, std::strerror(err));
  return false;
}

void printErrorStatus(const tarnPdu_t *reply) {
  char name[TARN_TYPE_NAME_LEN];
  if (errorStatusToString(reply->errorStatus, name, sizeof name) < 0) {
    std::snprintf(name, sizeof name, "error status %d", static_cast<int>(reply->errorStatus));
  }
  std::fprintf(stderr, "topofetch: agent answered %s (index %u)\n", name,
               static_cast<unsigned>(reply->errorIndex));
}

void printNotTheGraph() {
  std::fputs("topofetch: the reply is not the three graph variables\n", stderr);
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

int handleSubgraphReply(int result, const tarnPdu_t *reply, const char *graphfile) {
  // A failed transaction may still have filled the record (a document refused
  // after its variables were read), but nothing it holds is to be trusted: the
  // old graph stays, and the failure's own line is the reason.
  if (result < 0) {
    std::fprintf(stderr, "topofetch: transaction failed, %d\n", result);
    return 1;
  }
  // Only a Response answers the request.
  if (reply->msgType != Response) {
    printNotTheGraph();
    return 1;
  }
  if (reply->errorStatus != noError) {
    printErrorStatus(reply);
    return 1;
  }
  if (reply->numberVariables != kQueryVariables || !allOfOurMib(reply)) {
    printNotTheGraph();
    return 1;
  }

  const tarnVariable_t *var = reply->varList;
  if (var != nullptr) {
    if (isNamed(var, kNodesName)) printCount("nodes", var);
    var = var->next;
  }
  if (var != nullptr) {
    if (isNamed(var, kEdgesName)) printCount("edges", var);
    var = var->next;
  }
  if (var == nullptr || !isNamed(var, kGraphName)) {
    printNotTheGraph();
    return 1;
  }
  return writeGraph(var, graphfile) ? 0 : 1;
}
