#include "subgraph.h"

#include <tarn/base64.h>
#include <tarn/tarn_message_ext.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "graph_file.h"
#include "owners.h"
#include "say.h"
#include "subgraph_outcome.h"

namespace {

// Where markup cut a value short in the reply.
struct ValueBreak {
  size_t offset = 0;
  const char *what = "";
};

// Bytes from the agent with their control bytes escaped for the terminal.
std::string escaped(std::string_view bytes) {
  std::string out(tarnEscapeControls(bytes.data(), bytes.size(), nullptr, 0) + 1, '\0');
  out.resize(tarnEscapeControls(bytes.data(), bytes.size(), out.data(), out.size()));
  return out;
}

using topofetch::GraphFile;
using topofetch::MallocPtr;

// The text of a fixed-width field: up to its first NUL, at most width bytes.
std::string_view fieldText(const char *field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return {field, n};
}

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

// A count as the text the reply carries; an unterminated field is cut at its
// width rather than read past.
std::string countText(const tarnVariable_t *var) {
  return std::string(fieldText(var->valueStr, sizeof var->valueStr));
}

// The count's control bytes escaped: the text is the agent's.
void printCount(const char *what, const std::string &value) {
  topofetch::say("topofetch: %s %s\n", what, escaped(value).c_str());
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
std::string base64Fault(const u_char *text, size_t length,
                        const std::optional<ValueBreak> &brokenAt) {
  char why[96];
  for (size_t i = 0; i < length; ++i) {
    const u_char c = text[i];
    if (isBase64Char(c)) continue;
    const bool endPadding = c == '=' && !brokenAt && length % 4 == 0 &&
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
  if (brokenAt) {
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
std::optional<ValueBreak> graphValueBreak() {
  ValueBreak b;
  if (tarnValueBreakOf(kQueryVariables - 1, &b.offset, &b.what) != 1) return std::nullopt;
  return b;
}

// Decodes the text into the file a piece at a time, so that the decoded graph
// never needs a buffer of its own. Pieces hold whole four-character groups,
// which decode alone exactly as they do within the whole text; a piece that
// gives fewer bytes than its groups ended at "=", and so does the decoding.
bool writeDecoded(GraphFile &file, const u_char *text, int length, int64_t *written) {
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
    *written += size;
    at += n;
    if (size < n / 4 * 3) break;
  }
  return true;
}

using topofetch::FetchStatus;
using topofetch::SubgraphOutcome;

// Says the reason line and keeps it in out, without the program's name and
// the line end.
void fail(SubgraphOutcome *out, FetchStatus status, const std::string &reason) {
  out->status = status;
  out->exitStatus = 1;
  out->reason = reason;
  topofetch::say("topofetch: %s\n", reason.c_str());
}

// Writes the decoded subgraph, replacing whatever the file held. An empty
// value still leaves an empty file behind. False after the line that says why.
bool writeGraph(const tarnVariable_t *graph, const char *graphfile, SubgraphOutcome *out) {
  int length = 0;
  const u_char *text = valueText(graph, &length);
  if (length < 0) length = 0;
  const std::string fault = base64Fault(text, static_cast<size_t>(length), graphValueBreak());
  if (!fault.empty()) {
    fail(out, FetchStatus::badReply, "the graph value is not base64 (" + fault + ")");
    return false;
  }
  GraphFile file;
  int64_t written = 0;
  if (file.open(graphfile) && writeDecoded(file, text, length, &written) && file.commit()) {
    out->bytes = written;
    return true;
  }
  const int err = file.error() != 0 ? file.error() : errno;
  fail(out, FetchStatus::writeFailed,
       std::string("cannot write ") + graphfile + ": " + std::strerror(err));
  return false;
}

std::string errorStatusText(const tarnPdu_t *reply) {
  char name[TARN_TYPE_NAME_LEN];
  if (errorStatusToString(reply->errorStatus, name, sizeof name) < 0) {
    std::snprintf(name, sizeof name, "error status %d", static_cast<int>(reply->errorStatus));
  }
  return std::string("agent answered ") + name + " (index " +
         std::to_string(static_cast<unsigned>(reply->errorIndex)) + ")";
}

constexpr char kNotTheGraph[] = "the reply is not the three graph variables";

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
  return topofetch::judgeSubgraphReply(result, reply, graphfile, true).exitStatus;
}

namespace topofetch {

SubgraphOutcome judgeSubgraphReply(int result, const tarnPdu_t *reply, const char *graphfile,
                                   bool printCounts) {
  SubgraphOutcome out;
  // A failed transaction may still have filled the record (a document refused
  // after its variables were read), but nothing it holds is to be trusted: the
  // old graph stays, and the failure's own line is the reason.
  if (result < 0) {
    fail(&out, FetchStatus::transactionFailed, "transaction failed, " + std::to_string(result));
    return out;
  }
  // Only a Response answers the request.
  if (reply->msgType != Response) {
    fail(&out, FetchStatus::badReply, kNotTheGraph);
    return out;
  }
  if (reply->errorStatus != noError) {
    fail(&out, FetchStatus::agentError, errorStatusText(reply));
    return out;
  }
  if (reply->numberVariables != kQueryVariables || !allOfOurMib(reply)) {
    fail(&out, FetchStatus::badReply, kNotTheGraph);
    return out;
  }

  const tarnVariable_t *var = reply->varList;
  if (var != nullptr) {
    if (isNamed(var, kNodesName)) {
      out.nodes = countText(var);
      if (printCounts) printCount("nodes", *out.nodes);
    }
    var = var->next;
  }
  if (var != nullptr) {
    if (isNamed(var, kEdgesName)) {
      out.edges = countText(var);
      if (printCounts) printCount("edges", *out.edges);
    }
    var = var->next;
  }
  if (var == nullptr || !isNamed(var, kGraphName)) {
    fail(&out, FetchStatus::badReply, kNotTheGraph);
    return out;
  }
  if (!writeGraph(var, graphfile, &out)) return out;
  out.status = FetchStatus::written;
  out.exitStatus = 0;
  return out;
}

}  // namespace topofetch
