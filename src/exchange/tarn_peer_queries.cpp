// Ready-made queries about the peer, through variables of its "core" MIB.
#include <tarn/tarn.h>
#include <tarn/tarn_session.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "handles.h"
#include "value_text.h"

namespace {

using tarn::detail::valueText;

// Clears a request and fills its header; the variables are the caller's.
void composeRequest(tarnPdu_t *request, tarnMessageType_t type, tarnVariable_t *vars,
                    uint32_t count) {
  // Clearing first means that fields not set below, such as the table names, are zero unless the
  // caller fills them in after this call.
  std::memset(request, 0, sizeof *request);
  request->msgType = type;
  request->messageID = static_cast<int64_t>(std::time(nullptr));
  request->errorStatus = noError;
  request->errorIndex = 0;
  request->numberVariables = count;
  for (uint32_t i = 0; i < count; ++i) {
    // Links the array into a list in place: with count 2, vars[0] points to vars[1] and vars[1] to
    // null. The request only borrows the array, which must outlive the exchange.
    vars[i].next = i + 1 < count ? &vars[i + 1] : nullptr;
  }
  request->varList = count > 0 ? &vars[0] : nullptr;
  request->varListTail = count > 0 ? &vars[count - 1] : nullptr;
}

void nameCoreVariable(tarnVariable_t *var, std::string_view object) {
  std::memset(var, 0, sizeof *var);
  std::strcpy(var->varName.mibName, "core");
  // string_view::copy adds no terminator; stopping one short of the field leaves the last zero
  // from the memset to end the name.
  object.copy(var->varName.objName, sizeof var->varName.objName - 1);
  var->varSyntax = nullSyntax;
}

// The value cut to at most max - 1 characters, always terminated.
void copyValue(const tarnVariable_t *var, char *dst, int max) {
  const std::string_view text = valueText(*var);
  const size_t n = std::min(text.size(), static_cast<size_t>(max) - 1);
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

// The reply's variables in order, when it is a good answer with exactly
// `count` of them; otherwise nothing.
bool takeReplyVariables(const tarnPdu_t &reply, const tarnVariable_t **out, uint32_t count) {
  // The count is checked before the walk, so `out` needs room for exactly `count` pointers. They
  // point into the reply and are good only until its cleanup.
  if (reply.errorStatus != noError || reply.numberVariables != count) return false;
  const tarnVariable_t *var = reply.varList;
  for (uint32_t i = 0; i < count; ++i, var = var->next) {
    // Guards against a list shorter than the number the reply states.
    if (var == nullptr) return false;
    out[i] = var;
  }
  return true;
}

// The lower bound also keeps max - 1 from wrapping: copyValue and appendPluginEntry compute it as
// size_t, where a max of 0 would give a huge length.
bool acceptable(const tarnSession_t *sptr, int max) { return sptr != nullptr && max >= 5; }

// Appends one description at list + length and moves length on. On entry and on return length is
// at most max - 1, so the terminator fits. With max 10, "alpha" and a comma bring length to 6,
// "beta" is cut to the 3 characters left, and the result is "alpha,bet"; later entries add
// nothing.
void appendPluginEntry(tarnVariable_t *var, bool more, char *list, size_t &length, int max) {
  const std::string_view text = valueText(*var);
  // The text's own storage, so that its first comma can be rewritten: a comma
  // inside a description would read as a separator.
  char *stored = var->valueBuf != nullptr ? reinterpret_cast<char *>(var->valueBuf) : var->valueStr;
  if (void *comma = std::memchr(stored, ',', text.size()); comma != nullptr) {
    *static_cast<char *>(comma) = ' ';
  }
  const size_t room = static_cast<size_t>(max) - 1 - length;
  const size_t n = std::min(text.size(), room);
  std::memcpy(list + length, stored, n);
  length += n;
  // The 2 stands for the comma and the terminator after it.
  if (more && length + 2 <= static_cast<size_t>(max)) list[length++] = ',';
  list[length] = '\0';
}

}  // namespace

// Returns the result of the exchange, not of the reply's content: a parsed reply that carries an
// error status gives 1 and an empty list.
int tarnGetPeerPluginList(tarnSession_t *sptr, char *pluginlist, int max) {
  if (!acceptable(sptr, max) || pluginlist == nullptr) return -1;
  pluginlist[0] = '\0';
  if (!tarnIsSessionConnected(sptr)) return -1;

  tarnVariable_t descr;
  nameCoreVariable(&descr, "pluginDescr");
  tarnPdu_t request;
  composeRequest(&request, SelectTableRequest, &descr, 1);
  std::strcpy(request.tableMib, "core");
  std::strcpy(request.tableName, "pluginTable");
  std::strcpy(request.tableKey, "*");
  request.maxRows = 0;
  // Zeroed because the exchange can fail before it parses anything into the reply, and
  // tarnPduCleanup runs on it in every case.
  tarnPdu_t reply{};
  const int result = tarnSendQueryReceiveReply(sptr, &request, &reply);

  if (result == 1 && reply.errorStatus == noError && reply.numberVariables >= 1) {
    size_t length = 0;
    for (tarnVariable_t *var = reply.varList; var != nullptr; var = var->next) {
      appendPluginEntry(var, var->next != nullptr, pluginlist, length, max);
    }
  }
  tarnPduCleanup(&reply);
  return result;
}

// When the arguments are refused or the session is not connected, both buffers keep their old
// content; past those checks they are emptied before the request goes out.
int tarnGetPeerVersion(tarnSession_t *sptr, char *vers, char *sysDescr, int max) {
  if (!acceptable(sptr, max) || vers == nullptr || sysDescr == nullptr) return -1;
  if (!tarnIsSessionConnected(sptr)) return -1;

  tarnVariable_t vars[2];
  nameCoreVariable(&vars[0], "sysDescr");
  nameCoreVariable(&vars[1], "tarndVersion");
  tarnPdu_t request;
  composeRequest(&request, GetRequest, vars, 2);
  tarnPdu_t reply{};
  vers[0] = '\0';
  sysDescr[0] = '\0';
  const int result = tarnSendQueryReceiveReply(sptr, &request, &reply);

  const tarnVariable_t *values[2];
  if (result == 1 && takeReplyVariables(reply, values, 2)) {
    // The values are taken by position, in the order the names were requested, and copied before
    // the cleanup below ends the reply's use.
    copyValue(values[0], sysDescr, max);
    copyValue(values[1], vers, max);
  }
  tarnPduCleanup(&reply);
  return result;
}

int tarnGetPeerInfo(tarnSession_t *sptr, char *vers, char *descr, char *sysUptime, char *port,
                    char *homedir, int max) {
  if (!acceptable(sptr, max) || vers == nullptr || descr == nullptr || sysUptime == nullptr ||
      port == nullptr || homedir == nullptr) {
    return -1;
  }
  if (!tarnIsSessionConnected(sptr)) return -1;

  constexpr uint32_t kCount = 5;
  // Owned by the smart pointer, so the request's variables are released on every return;
  // tarnPduCleanup is called for the reply alone.
  tarn::detail::MallocPtr<tarnVariable_t> vars(
      static_cast<tarnVariable_t *>(std::calloc(kCount, sizeof(tarnVariable_t))));
  if (!vars) return -1;
  constexpr std::string_view kNames[kCount] = {"sysDescr", "tarndVersion", "sysUpTimeStr",
                                               "tarndHomeDir", "tarndPort"};
  for (uint32_t i = 0; i < kCount; ++i) nameCoreVariable(&vars.get()[i], kNames[i]);
  tarnPdu_t request;
  composeRequest(&request, GetRequest, vars.get(), kCount);
  tarnPdu_t reply{};
  const int result = tarnSendQueryReceiveReply(sptr, &request, &reply);

  // Must follow the order of kNames, not of the parameters: homedir comes before port here.
  char *const targets[kCount] = {descr, vers, sysUptime, homedir, port};
  for (char *target : targets) target[0] = '\0';
  const tarnVariable_t *values[kCount];
  // All or nothing: unless the reply holds exactly five variables and no error, the five texts
  // stay empty.
  if (result == 1 && takeReplyVariables(reply, values, kCount)) {
    for (uint32_t i = 0; i < kCount; ++i) copyValue(values[i], targets[i], max);
  }
  tarnPduCleanup(&reply);
  return result;
}
