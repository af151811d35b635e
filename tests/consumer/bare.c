/* A program that defines none of the process-wide variables: the library's
 * own stand-ins serve, with verbosity off and the counters at zero. Exits 0
 * when they do and the library works. */
#include <stdio.h>
#include <string.h>
#include <tarn/tarn.h>

int main(void) {
  static const tarnStats_t zero;
  char text[32];
  int failures = 0;
  if (tarn_session_verbose != 0) {
    fputs("bare: tarn_session_verbose is not 0\n", stderr);
    ++failures;
  }
  if (memcmp(&tarnStats, &zero, sizeof zero) != 0) {
    fputs("bare: tarnStats does not start at zero\n", stderr);
    ++failures;
  }
  /* Verbose lines stay off: this prints nothing. */
  tarnPduCleanup(NULL);
  if (messageTypeToString(GetRequest, text, (int)sizeof text) < 0 ||
      strcmp(text, "GetRequest") != 0) {
    fputs("bare: the vocabulary does not work\n", stderr);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
