/* A program that defines the process-wide variables itself, verbosity on:
 * the library must use these definitions, so the release of a null record
 * prints its verbose line on standard error. */
#include <stddef.h>
#include <tarn/tarn.h>

int tarn_session_verbose = 1;
tarnStats_t tarnStats;

int main(void) { return tarnPduCleanup(NULL) == -1 ? 0 : 1; }
