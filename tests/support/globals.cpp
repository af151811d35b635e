// The process-wide definitions that a program linking the protocol library
// supplies; each test binary is such a program.
#include <tarn/tarn.h>

int tarn_session_verbose = 0;
tarnStats_t tarnStats = {};
