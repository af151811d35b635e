// Copy, release and dumps of message records.
#include <libxml/parser.h>
#include <tarn/tarn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag.h"
#include "handles.h"
#include "message_types.h"
#include "var_list.h"

namespace {

using tarn::detail::isTableRequest;

using tarn::detail::MallocPtr;

// Frees a whole list, each node together with its valueBuf. The next pointer is read before the
// node is freed, since it lives inside that node. A null list is simply no work. Both blocks must
// come from malloc, as they do in copyTarnVariable.
void releaseList(tarnVariable_t *var) {
  while (var != nullptr) {
    tarnVariable_t *next = var->next;
    std::free(var->valueBuf);
    std::free(var);
    var = next;
  }
}

// Field widths bound every %s below, so a hand-built record whose text
// fields lack a terminator is never read past its end.
constexpr int kNameWidth = TARN_NAME_LEN;
constexpr int kKeyWidth = TARN_KEY_LEN;
constexpr int kValueWidth = TARN_VALUE_STR_LEN;

// Prints one variable in one of two forms, chosen by valueStrLen. A length above
// TARN_VALUE_STR_LEN - 1 cannot fit in valueStr with a terminator, so the text is taken from
// valueBuf. Any other length prints valueStr.
void dumpVariable(const tarnVariable_t *var) {
  const tarnName_t &name = var->varName;
  if (var->valueStrLen > TARN_VALUE_STR_LEN - 1) {
    // Output waiting in stdout is pushed out before the line on stderr, so the two streams keep
    // their order when they share a terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "dumpInternalTarnMessage: valueBuf is 0x%lx\n",
                 reinterpret_cast<unsigned long>(var->valueBuf));
    const char *value =
        var->valueBuf != nullptr ? reinterpret_cast<const char *>(var->valueBuf) : "";
    // The precision is valueStrLen itself, so printing stops there even when valueBuf has no
    // terminator. With a null valueBuf it is 0.
    std::printf("\tVar Name:'%.*s,%.*s,%.*s' Syntax:%d Len:%d Value:'%.*s'\n", kNameWidth,
                name.mibName, kNameWidth, name.objName, kKeyWidth, name.key,
                static_cast<int>(var->varSyntax), var->valueStrLen,
                var->valueBuf != nullptr ? var->valueStrLen : 0, value);
  } else {
    std::printf("\tVar Name:'%.*s,%.*s,%.*s' Syntax:%d Value:'%.*s'\n", kNameWidth, name.mibName,
                kNameWidth, name.objName, kKeyWidth, name.key, static_cast<int>(var->varSyntax),
                kValueWidth, var->valueStr);
  }
}

}  // namespace

// Returns a detached deep copy that the caller must free, or null when v is null or the node
// cannot be allocated. The fixed fields, valueStr among them, come over with the memcpy.
tarnVariable_t *copyTarnVariable(const tarnVariable_t *v) {
  if (v == nullptr) return nullptr;
  MallocPtr<tarnVariable_t> copy(
      static_cast<tarnVariable_t *>(std::malloc(sizeof(tarnVariable_t))));
  if (!copy) return nullptr;
  std::memcpy(copy.get(), v, sizeof(tarnVariable_t));
  // The memcpy also brought over the source's pointers. They are cleared so that the copy neither
  // shares the source's buffer, which would then be freed twice, nor runs on into the source's
  // list.
  copy->valueBuf = nullptr;
  copy->next = nullptr;
  // A negative length would turn into a huge size_t, so it is kept out here. For a length of 5,
  // six bytes are copied and byte 5 is then set to the terminator, so valueBuf must hold at least
  // valueStrLen + 1 readable bytes.
  if (v->valueBuf != nullptr && v->valueStrLen >= 0) {
    // The value and its terminator.
    const size_t size = static_cast<size_t>(v->valueStrLen) + 1;
    auto *buf = static_cast<u_char *>(std::malloc(size));
    if (buf != nullptr) {
      std::memcpy(buf, v->valueBuf, size);
      // A source whose length understates its text has no terminator at
      // that point; the copy must still be a string of valueStrLen bytes.
      buf[size - 1] = '\0';
      copy->valueBuf = buf;
    }
  }
  return copy.release();
}

// Returns 1 on success and -1 on failure. The struct assignment overwrites any list dst held
// without freeing it, so a caller that owns such a list must release it first.
int copyTarnPdu(const tarnPdu_t *src, tarnPdu_t *dst) {
  if (src == nullptr || dst == nullptr) {
    std::fprintf(stderr, "copyTarnPdu: invalid args\n");
    return -1;
  }
  // Taken before dst is overwritten, in case the two are one record.
  const tarnVariable_t *var = src->varList;
  *dst = *src;
  // After the assignment dst points at the source's own nodes. Clearing both ends makes linkAtTail
  // start a new list, and means the failure path below releases copies only.
  dst->varList = nullptr;
  dst->varListTail = nullptr;
  for (; var != nullptr; var = var->next) {
    tarnVariable_t *copy = copyTarnVariable(var);
    if (copy == nullptr) {
      // Never leave dst with a list shorter than its count claims.
      std::fprintf(stderr, "copyTarnPdu: cannot copy variable\n");
      releaseList(dst->varList);
      dst->varList = nullptr;
      dst->varListTail = nullptr;
      dst->numberVariables = 0;
      return -1;
    }
    // Appending at the tail keeps the source order. The count is not touched here, as it came over
    // with the struct assignment.
    tarn::detail::linkAtTail(dst, copy);
  }
  return 1;
}

// Frees the variable list and returns how many nodes were released, 0 when there was nothing to
// do, or -1 for a null pdu. The pdu itself stays with the caller, and numberVariables keeps its
// value. A second call then finds a null varList and returns 0.
int tarnPduCleanup(tarnPdu_t *pdu) {
  using tarn::detail::verbose;
  if (pdu == nullptr) {
    verbose("tarnPduCleanup: null ptr, no cleanup\n");
    return -1;
  }
  // A count of 0 ends the call before the list is looked at, so code that links nodes with
  // linkAtTail must also raise the count.
  if (pdu->numberVariables == 0) {
    verbose("tarnPduCleanup: numvars is 0, no cleanup\n");
    return 0;
  }
  if (pdu->varList == nullptr) {
    verbose("tarnPduCleanup: no varlist, no cleanup\n");
    return 0;
  }
  int released = 0;
  // The walk follows the links and not the count, so a wrong count is reported afterwards but does
  // not change what is freed. The head moves on before its node is freed.
  while (pdu->varList != nullptr) {
    tarnVariable_t *var = pdu->varList;
    pdu->varList = var->next;
    std::free(var->valueBuf);
    std::free(var);
    ++released;
  }
  if (static_cast<uint32_t>(released) != pdu->numberVariables) {
    std::fprintf(stderr, "tarnPduCleanup: i=%d, numberVariables=%d\n", released,
                 static_cast<int>(pdu->numberVariables));
  }
  pdu->varListTail = nullptr;
  pdu->varList = nullptr;
  return released;
}

int dumpInternalTarnMessage(const tarnPdu_t *pdu) {
  if (pdu == nullptr) {
    std::fprintf(stderr, "dumpInternalTarnMessage: invalid arg(s)\n");
    return -1;
  }
  std::printf("Message: type:%x, id=%lld\n", static_cast<unsigned>(pdu->msgType),
              static_cast<long long>(pdu->messageID));
  std::printf("errorStatus:%d errorIndex:%d\n", static_cast<int>(pdu->errorStatus),
              static_cast<int>(pdu->errorIndex));
  if (isTableRequest(pdu->msgType)) {
    std::printf("TableInfo: mib:%.*s table:%.*s key:'%.*s' maxRows:%d\n", kNameWidth, pdu->tableMib,
                kNameWidth, pdu->tableName, kKeyWidth, pdu->tableKey, pdu->maxRows);
  }
  std::printf("Variables: %d\n", static_cast<int>(pdu->numberVariables));
  int walked = 0;
  for (const tarnVariable_t *var = pdu->varList; var != nullptr; var = var->next) {
    dumpVariable(var);
    ++walked;
  }
  // A mismatch is printed as part of the dump and the result is still 1.
  if (static_cast<uint32_t>(walked) != pdu->numberVariables) {
    std::printf("dumpInternalTarnMessage: numVars dont match %d %d\n", walked,
                static_cast<int>(pdu->numberVariables));
  }
  std::fflush(stdout);
  return 1;
}

// Parses the buffer and prints it again with indentation. Only a null or too short buffer gives
// -1. Text that does not parse prints nothing and still returns 1.
int printTarnMessage(const char *buffer, int bufsize) {
  if (buffer == nullptr || bufsize < 32) {
    std::fprintf(stderr, "printTarnMessage: invalid args\n");
    return -1;
  }
  // Entities stay references and nothing is fetched: printing a hostile
  // document must cost no more than reading it.
  tarn::detail::XmlDocPtr doc(xmlReadMemory(buffer, bufsize, nullptr, nullptr, XML_PARSE_NONET));
  if (!doc) return 1;
  xmlChar *text = nullptr;
  int size = 0;
  xmlDocDumpFormatMemory(doc.get(), &text, &size, 1);
  // libxml2 allocated the text, so it gets an owner at once. The pointer is null when the dump
  // failed, which the next line checks.
  tarn::detail::XmlTextPtr owned(text);
  if (owned && size > 0) std::fwrite(owned.get(), 1, static_cast<size_t>(size), stdout);
  std::fflush(stdout);
  return 1;
}
