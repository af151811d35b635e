#include <tarn/tarn.h>

#include "topofetch.h"

// The process-wide definitions that the protocol library expects of its
// program.
int tarn_session_verbose = 0;
tarnStats_t tarnStats = {};
char *versionStr = const_cast<char *>("TeskVersion 1.0001");

int main(int argc, char **argv) { return topofetchRun(argc, argv); }
