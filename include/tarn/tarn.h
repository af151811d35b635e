// TARN message records, the protocol's vocabularies, the wire header, the
// protocol counters, and the XML encoder and decoder.
//
// Plain C-compatible records and free functions: results are int codes (1 on
// success, -1 on failure unless a function says otherwise) and nothing throws.
#ifndef TARN_PROTOCOL_TARN_H
#define TARN_PROTOCOL_TARN_H

#include <stdint.h>

#include "tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

// libxml2's node type, declared here so that this header does not pull in
// libxml2's headers.
struct _xmlNode;

typedef enum tarnMessageType {
  invalidMsgType = 0,
  Response = 1,
  GetRequest = 2,
  SetRequest = 4,
  SelectTableRequest = 8,
  InsertTableRequest = 16,
  DeleteTableRequest = 32,
  UpdateTableRequest = 64,
  Trap = 128,
  Information = 256
} tarnMessageType_t;

typedef enum tarnErrorStatus {
  invalidErrorType = -1,
  noError = 0,
  noErrorMoreData = 1,
  tooBig = 2,
  noSuchName = 3,
  badValue = 4,
  readOnly = 5,
  genError = 6,
  noAccess = 7,
  notTabular = 8,
  wrongType = 9,
  wrongLength = 10,
  wrongEncoding = 11,
  wrongValue = 12,
  noCreation = 13,
  inconsistentValue = 14,
  resourceUnavailable = 15,
  commitFailed = 16,
  undoFailed = 17,
  authorizationError = 18,
  notWritable = 19,
  inconsistentName = 20,
  parseError = 21
} tarnErrorStatus_t;

// The boolean syntax travels as "bool" (and "boolean" on input); its
// enumerator is spelled `boolean` because `bool` is a keyword in C++ and C23.
typedef enum tarnSyntax {
  invalidSyntax = 0,
  counter = 1,
  ipV4Address = 2,
  ipV6Address = 3,
  dateTime = 4,
  gauge = 5,
  integer = 6,
  unsignedInteger = 7,
  boolean = 8,
  macAddress = 9,
  physAddress = 10,
  displayString = 11,
  binaryString = 12,
  nullSyntax = 13,
  table = 14,
  floatingPoint = 15,
  unsupportedVariable = 16,
  extendedBoolean = 17
} tarnSyntax_t;

enum {
  TARN_NAME_LEN = 128,        // mibName, objName, tableMib, tableName
  TARN_KEY_LEN = 2048,        // key, tableKey
  TARN_VALUE_STR_LEN = 4096,  // inline values shorter than this
  TARN_TYPE_NAME_LEN = 256    // buffers handed to the to-string functions
};

typedef struct tarnName {
  char mibName[TARN_NAME_LEN];
  char objName[TARN_NAME_LEN];
  char key[TARN_KEY_LEN];
} tarnName_t;

typedef struct tarnVariable {
  tarnName_t varName;
  tarnSyntax_t varSyntax;
  char valueStr[TARN_VALUE_STR_LEN];
  int valueStrLen;
  // Values of 4096 characters or more; malloc'ed, owned by the variable.
  u_char *valueBuf;
  struct tarnVariable *next;
  // Opaque to the message code; copies share it.
  void *entryPtr;
} tarnVariable_t;

typedef struct tarnPdu {
  tarnMessageType_t msgType;
  int64_t messageID;
  tarnErrorStatus_t errorStatus;
  uint32_t errorIndex;
  char tableMib[TARN_NAME_LEN];
  char tableName[TARN_NAME_LEN];
  char tableKey[TARN_KEY_LEN];
  int maxRows;
  uint32_t numberVariables;
  tarnVariable_t *varList;
  tarnVariable_t *varListTail;
} tarnPdu_t;

// The 32-byte ASCII header in front of every message body.
typedef struct tarnWireHdr {
  char tarnVersion[4];
  char msgLenStr[12];
  char authenUser[16];
} tarnWireHdr_t;

// Process-wide protocol counters; the program that links the library
// defines the one instance, `tarnStats`.
typedef struct tarnStats {
  u_int64_t inMessages;
  u_int64_t inXmlParseErrs;
  u_int64_t inErrors;
  u_int64_t inNoSuchNames;
  u_int64_t inBadValues;
  u_int64_t inTotalReqVars;
  u_int64_t inSessions;
  u_int64_t inBytes;
  u_int64_t inAuthenErrors;
  u_int64_t inGets;
  u_int64_t inSets;
  u_int64_t inResponses;
  u_int64_t inTraps;
  u_int64_t inSelects;
  u_int64_t inInserts;
  u_int64_t inDeletes;
  u_int64_t inUpdates;
  u_int64_t inInformation;
  u_int64_t outMessages;
  u_int64_t outSessions;
  u_int64_t outBytes;
  u_int64_t outErrors;
  u_int64_t outAuthenErrors;
  u_int64_t outTotalReqVars;
  u_int64_t outGets;
  u_int64_t outSets;
  u_int64_t outResponses;
  u_int64_t outTraps;
  u_int64_t outSelects;
  u_int64_t outInserts;
  u_int64_t outDeletes;
  u_int64_t outUpdates;
  u_int64_t outInformation;
} tarnStats_t;

// Supplied by the program that links the library.
extern int tarn_session_verbose;
extern tarnStats_t tarnStats;

// Vocabularies. The to-string functions write at most maxlen - 1 characters
// plus a terminator; the from-string functions match whole and case-sensitive.
int messageTypeToString(tarnMessageType_t mt, char *str, int maxlen);
tarnMessageType_t stringToMessageType(const char *str);
int syntaxToString(tarnSyntax_t syn, char *str, int maxlen);
tarnSyntax_t stringToSyntax(const char *str);
int errorStatusToString(tarnErrorStatus_t e, char *str, int maxlen);
tarnErrorStatus_t stringToErrorStatus(const char *str);

// copyTarnPdu makes dst a deep copy of src (dst's old list is not released):
// 1, or -1 for a null argument or a variable that cannot be copied.
int copyTarnPdu(const tarnPdu_t *src, tarnPdu_t *dst);
// copyTarnVariable returns a malloc'ed copy detached from any list, or null.
tarnVariable_t *copyTarnVariable(const tarnVariable_t *v);
// tarnPduCleanup releases the listed variables: their number, 0, or -1.
int tarnPduCleanup(tarnPdu_t *pdu);
int dumpInternalTarnMessage(const tarnPdu_t *pdu);
int printTarnMessage(const char *buffer, int bufsize);

// buildTarnMessage renders pdu as a document into buffer: its length, or -1.
// When the buffer is too small, *needed (if given) receives the size to retry
// with.
int buildTarnMessage(const tarnPdu_t *pdu, u_char *buffer, int buflen, int *needed);

// parseTarnMessage decodes bufsize bytes at membuf into pdu: 1 or -1. The
// decoded variables belong to pdu and are released with tarnPduCleanup.
int parseTarnMessage(const u_char *membuf, int bufsize, tarnPdu_t *pdu);
int parseTarnMessageByFilename(const char *filename, tarnPdu_t *pdu);
int parseTarnTableInfo(struct _xmlNode *node, tarnPdu_t *pdu);
int parseTarnVariable(struct _xmlNode *varNode, tarnPdu_t *pdu);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

// C++ owner of a message record whose variables the record owns (a decoded
// reply, a copy): the record lives inside, and tarnPduCleanup releases its
// variables when the owner goes. Define TARN_NO_CXX_OWNERS to leave it out.
#if defined(__cplusplus) && !defined(TARN_NO_CXX_OWNERS)
namespace tarn {

class PduOwner {
 public:
  PduOwner() noexcept : pdu_() {}
  ~PduOwner() { tarnPduCleanup(&pdu_); }
  PduOwner(const PduOwner &) = delete;
  PduOwner &operator=(const PduOwner &) = delete;

  tarnPdu_t *get() noexcept { return &pdu_; }
  const tarnPdu_t *get() const noexcept { return &pdu_; }
  tarnPdu_t &operator*() noexcept { return pdu_; }
  const tarnPdu_t &operator*() const noexcept { return pdu_; }
  tarnPdu_t *operator->() noexcept { return &pdu_; }
  const tarnPdu_t *operator->() const noexcept { return &pdu_; }

 private:
  tarnPdu_t pdu_;
};

}  // namespace tarn
#endif

#endif  // TARN_PROTOCOL_TARN_H
