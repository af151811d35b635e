/* A station written in C against the installed library: it supplies what
 * the library expects of its program, then sends a record through the
 * encoder and decoder and a binary value through base64, and exits 0 only
 * when everything comes back unchanged. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarn/base64.h>
#include <tarn/socklib.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn.h>
#include <tarn/tarn_session.h>

int tarn_session_verbose = 0;
tarnStats_t tarnStats;

/* Exceeds the 1024 bytes main first offers the encoder, so the run also goes through the retry
   with a larger buffer. */
enum { LONG_VALUE_LEN = 6000 };

static int failures = 0;

/* Counts a mismatch and carries on, so one run can report several; main turns the count into the
   exit status. */
static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

/* A set valueBuf takes precedence over the inline valueStr. The result points into the record, so
   it must not be freed or used after the record is cleaned up. */
static const char *valueOf(const tarnVariable_t *v) {
  return v->valueBuf != NULL ? (const char *)v->valueBuf : v->valueStr;
}

static void name(tarnVariable_t *v, const char *mib, const char *obj, const char *key) {
  snprintf(v->varName.mibName, sizeof v->varName.mibName, "%s", mib);
  snprintf(v->varName.objName, sizeof v->varName.objName, "%s", obj);
  snprintf(v->varName.key, sizeof v->varName.key, "%s", key);
}

int main(void) {
  /* Every byte value, so that the codec cannot get away with text only. */
  u_char raw[256];
  /* Runs from 255 down to 0, so the zero byte comes last and the binary length has to be carried
     separately from the data. */
  for (int i = 0; i < 256; ++i) raw[i] = (u_char)(255 - i);
  int encodedLen = 0;
  char *encoded = base64_encode(raw, (int)sizeof raw, &encodedLen);
  if (encoded == NULL) {
    fprintf(stderr, "consumer: base64_encode failed\n");
    return 1;
  }

  tarnVariable_t vars[2];
  memset(vars, 0, sizeof vars);
  name(&vars[0], "orrery", "subGraph", "");
  vars[0].varSyntax = binaryString;
  /* The 256 bytes become 344 base64 characters (86 groups of four). They must fit valueStr,
     because snprintf would cut them silently while valueStrLen still took the full encodedLen. */
  snprintf(vars[0].valueStr, sizeof vars[0].valueStr, "%s", encoded);
  vars[0].valueStrLen = encodedLen;
  vars[0].next = &vars[1];

  /* Longer than the inline field: travels in valueBuf. */
  name(&vars[1], "core", "description", "row 7");
  vars[1].varSyntax = displayString;
  vars[1].valueBuf = malloc(LONG_VALUE_LEN + 1);
  if (vars[1].valueBuf == NULL) return 1;
  for (int i = 0; i < LONG_VALUE_LEN; ++i) vars[1].valueBuf[i] = (u_char)('a' + i % 26);
  /* The terminator lets strcmp compare the value later; valueStrLen leaves it out. */
  vars[1].valueBuf[LONG_VALUE_LEN] = '\0';
  vars[1].valueStrLen = LONG_VALUE_LEN;

  tarnPdu_t request;
  memset(&request, 0, sizeof request);
  request.msgType = GetRequest;
  request.messageID = 1234567890123LL;
  /* The count and the tail pointer are set by hand and must agree with the chain that starts at
     varList. */
  request.numberVariables = 2;
  request.varList = &vars[0];
  request.varListTail = &vars[1];

  int needed = 0;
  int size = 1024;
  u_char *doc = malloc((size_t)size);
  int len = doc != NULL ? buildTarnMessage(&request, doc, size, &needed) : -1;
  /* A needed size above the one offered marks a buffer that was too small, which is worth one
     retry. After a failed malloc needed is still 0, so no retry follows. */
  if (len < 0 && needed > size) {
    size = needed;
    free(doc);
    doc = malloc((size_t)size);
    len = doc != NULL ? buildTarnMessage(&request, doc, size, &needed) : -1;
  }
  expect(len > 0, "buildTarnMessage failed");

  tarnPdu_t reply;
  memset(&reply, 0, sizeof reply);
  if (len > 0) {
    expect(parseTarnMessage(doc, len, &reply) == 1, "parseTarnMessage failed");
    expect(reply.msgType == GetRequest, "message type changed");
    expect(reply.messageID == request.messageID, "message ID changed");
    expect(reply.numberVariables == 2, "variable count changed");
    const tarnVariable_t *first = reply.varList;
    const tarnVariable_t *second = first != NULL ? first->next : NULL;
    expect(first != NULL && second != NULL && second->next == NULL, "variable list changed");
    if (first != NULL && second != NULL) {
      expect(strcmp(first->varName.objName, "subGraph") == 0, "first name changed");
      expect(first->varSyntax == binaryString, "first syntax changed");
      expect(strcmp(second->varName.key, "row 7") == 0, "second key changed");
      expect(strcmp(valueOf(second), (const char *)vars[1].valueBuf) == 0, "long value changed");

      int decodedLen = 0;
      const char *text = valueOf(first);
      u_char *decoded = base64_decode((const u_char *)text, (int)strlen(text), &decodedLen);
      expect(
          decoded != NULL && decodedLen == (int)sizeof raw && memcmp(decoded, raw, sizeof raw) == 0,
          "base64 value changed");
      free(decoded);
    }
    /* Comes after the last use of first and second, which point into the reply's list. The
       request's variables live on the stack, so its heap buffer is freed separately below. */
    tarnPduCleanup(&reply);
  }

  free(doc);
  free(vars[1].valueBuf);
  free(encoded);
  if (failures == 0) printf("consumer: round trip ok\n");
  return failures == 0 ? 0 : 1;
}
