/*
 * Builds the agent's reply documents as strings. Variables are laid out in a local array, chained
 * through their next pointers under a PDU, and encoded by the tarn library; the heap buffers of
 * long values are released after the encoding, since the PDU merely points at them. The graph
 * reply depends on its spec and the clock, while the core reply is computed from a received
 * request. An empty document signals that encoding failed, after a message on stderr.
 */
#include "replies.h"

#include <tarn/base64.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "handles.h"

namespace tarn::agent {

namespace {

using detail::MallocPtr;

void setText(char *field, size_t size, const std::string &text) {
  std::snprintf(field, size, "%s", text.c_str());
}

// Fills v with an orrery variable. Long values live in a malloc'ed valueBuf
// that the caller's list releases.
void setVariable(tarnVariable_t *v, const char *object, tarnSyntax_t syntax,
                 const std::string &value, const char *mib = "orrery") {
  // Clearing the struct gives a null next and a null valueBuf, which ends the list at its last
  // element and lets callers free every valueBuf, used or not.
  std::memset(v, 0, sizeof *v);
  setText(v->varName.mibName, sizeof v->varName.mibName, mib);
  setText(v->varName.objName, sizeof v->varName.objName, object);
  v->varSyntax = syntax;
  v->valueStrLen = static_cast<int>(value.size());
  // A value of exactly TARN_VALUE_STR_LEN bytes already goes to the heap, so a shorter one in
  // valueStr keeps a cleared byte behind it as its terminator.
  if (value.size() < TARN_VALUE_STR_LEN) {
    std::memcpy(v->valueStr, value.data(), value.size());
    return;
  }
  v->valueBuf = static_cast<u_char *>(std::malloc(value.size() + 1));
  if (v->valueBuf == nullptr) return;
  std::memcpy(v->valueBuf, value.data(), value.size() + 1);
}

std::string toBase64(const std::string &bytes) {
  if (bytes.empty()) return {};
  int len = 0;
  MallocPtr<char> text(base64_encode(reinterpret_cast<const u_char *>(bytes.data()),
                                     static_cast<int>(bytes.size()), &len));
  if (!text) return {};
  return std::string(text.get(), static_cast<size_t>(len));
}

// Encodes in two passes: the first call offers no room and serves to learn the size through
// needed, the second fills a buffer of exactly that size. The first result is ignored because a
// buffer of zero bytes is bound to be too small.
std::string encode(const tarnPdu_t &pdu) {
  u_char probe[1];
  int needed = 0;
  buildTarnMessage(&pdu, probe, 0, &needed);
  if (needed <= 0) return {};
  std::vector<u_char> buf(static_cast<size_t>(needed));
  const int len = buildTarnMessage(&pdu, buf.data(), needed, nullptr);
  if (len < 0) return {};
  return std::string(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(len));
}

// Links vars into pdu's list.
void linkVariables(tarnPdu_t *pdu, std::vector<tarnVariable_t> &vars) {
  // These pointers go into the vector's storage, so vars must not grow after this. Comparing i + 1
  // with the size keeps an empty vector from wrapping around below zero.
  for (size_t i = 0; i + 1 < vars.size(); ++i) vars[i].next = &vars[i + 1];
  pdu->numberVariables = static_cast<uint32_t>(vars.size());
  pdu->varList = vars.empty() ? nullptr : &vars.front();
  pdu->varListTail = vars.empty() ? nullptr : &vars.back();
}

bool isPluginTableQuery(const tarnPdu_t &request) {
  return request.msgType == SelectTableRequest && std::strcmp(request.tableMib, "core") == 0 &&
         std::strcmp(request.tableName, "pluginTable") == 0;
}

const std::string *findScalar(const std::vector<std::pair<std::string, std::string>> &scalars,
                              const tarnVariable_t &asked) {
  if (std::strcmp(asked.varName.mibName, "core") != 0) return nullptr;
  for (const auto &[name, value] : scalars) {
    if (name == asked.varName.objName) return &value;
  }
  return nullptr;
}

}  // namespace

std::string buildCoreReply(const u_char *request, int length,
                           const std::vector<std::pair<std::string, std::string>> &scalars,
                           const std::vector<std::string> &plugins) {
  tarnPdu_t asked;
  // Zeroed beforehand, so a request that cannot be parsed still leaves defined fields for the
  // reply and for tarnPduCleanup.
  std::memset(&asked, 0, sizeof asked);
  const bool decoded = parseTarnMessage(request, length, &asked) == 1;

  tarnPdu_t reply;
  std::memset(&reply, 0, sizeof reply);
  reply.msgType = Response;
  reply.messageID = asked.messageID;
  reply.errorStatus = decoded ? noError : parseError;
  std::vector<tarnVariable_t> vars;
  if (decoded && isPluginTableQuery(asked)) {
    vars.resize(plugins.size());
    for (size_t row = 0; row < plugins.size(); ++row) {
      setVariable(&vars[row], "pluginDescr", displayString, plugins[row], "core");
      setText(vars[row].varName.key, sizeof vars[row].varName.key, std::to_string(row + 1));
    }
  } else if (decoded && asked.msgType == GetRequest) {
    uint32_t index = 1;
    for (const tarnVariable_t *v = asked.varList; v != nullptr; v = v->next, ++index) {
      vars.emplace_back();
      const std::string *value = findScalar(scalars, *v);
      // Just the first unknown name sets the error, with its position counted from 1: if the
      // second and third of three are unknown, errorIndex is 2. Every variable asked for is still
      // returned, the unknown ones with nullSyntax and no value.
      if (value == nullptr && reply.errorStatus == noError) {
        reply.errorStatus = noSuchName;
        reply.errorIndex = index;
      }
      setVariable(&vars.back(), v->varName.objName, value ? displayString : nullSyntax,
                  value ? *value : std::string(), v->varName.mibName);
    }
  } else if (decoded) {
    reply.errorStatus = genError;
  }
  // Must wait until here: the loop above reads names out of the request, and setVariable has
  // copied them by now.
  tarnPduCleanup(&asked);
  linkVariables(&reply, vars);
  std::string doc = encode(reply);
  for (auto &v : vars) std::free(v.valueBuf);
  if (doc.empty()) std::fputs("tarn_test_agent: cannot encode the reply\n", stderr);
  return doc;
}

std::string buildGraphReply(const GraphReplySpec &spec) {
  std::vector<tarnVariable_t> vars(4);
  // For example, mibOf = 2 puts spec.mib on numGraphEdges alone and "orrery" on the others; 0 puts
  // it on the first three. graphGeneration is given no mib and stays "orrery".
  auto mib = [&spec](int number) {
    return spec.mibOf == 0 || spec.mibOf == number ? spec.mib.c_str() : "orrery";
  };
  setVariable(&vars[0], spec.misnamed ? "numGraphVertices" : "numGraphNodes", unsignedInteger,
              spec.nodes, mib(1));
  setVariable(&vars[1], "numGraphEdges", unsignedInteger, spec.edges, mib(2));
  setVariable(&vars[2], "subGraph", binaryString, toBase64(spec.graph), mib(3));
  setVariable(&vars[3], "graphGeneration", unsignedInteger, "1");
  // All four variables are built, but those not listed here are left out of the chain; they are
  // still freed below. A count other than 2 or 4 gives three.
  std::vector<tarnVariable_t *> listed;
  if (spec.variables == 2) {
    listed = {&vars[0], &vars[1]};
  } else if (spec.variables == 4) {
    listed = {&vars[0], &vars[1], &vars[2], &vars[3]};
  } else {
    listed = {&vars[0], &vars[1], &vars[2]};
  }
  for (size_t i = 0; i + 1 < listed.size(); ++i) listed[i]->next = listed[i + 1];

  tarnPdu_t pdu;
  std::memset(&pdu, 0, sizeof pdu);
  pdu.msgType = spec.type;
  // No request is at hand to take an id from, so the current time serves as one.
  pdu.messageID = static_cast<int64_t>(std::time(nullptr));
  pdu.errorStatus = spec.status;
  pdu.numberVariables = static_cast<uint32_t>(listed.size());
  pdu.varList = listed.front();
  pdu.varListTail = listed.back();
  std::string doc = encode(pdu);
  for (auto &v : vars) std::free(v.valueBuf);
  if (doc.empty()) std::fputs("tarn_test_agent: cannot encode the reply\n", stderr);
  return doc;
}

// Byte 0 is 0, byte 1 is 167, byte 2 is 334 - 256 = 78. The i / 256 term shifts each block of 256
// by one, so byte 256 is 1 and the sequence repeats after 65536 bytes.
std::string patternBytes(size_t size) {
  std::string bytes(size, '\0');
  // A multiplier coprime with 256 walks every byte value, NUL included.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 167 + i / 256) & 0xff);
  return bytes;
}

}  // namespace tarn::agent
