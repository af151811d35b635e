// Stand-ins for the process-wide definitions that a program linking the
// library may supply itself. They are weak: a program's own definitions take
// their place, in a static link (this object is then never pulled in for
// them, or loses to them) and in a shared one (the program's symbols come
// first in the lookup), so a program that defines neither still links and
// runs with verbosity off and counters from zero.
#include <tarn/tarn.h>

[[gnu::weak]] int tarn_session_verbose = 0;
[[gnu::weak]] tarnStats_t tarnStats = {};
