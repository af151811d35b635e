#include <fcntl.h>
#include <signal.h>
#include <tarn/tarn.h>

#include <cerrno>

#include "run.h"

// The process-wide definitions that the protocol library expects of its
// program.
int tarn_session_verbose = 0;
tarnStats_t tarnStats = {};
char *versionStr = const_cast<char *>("TeskVersion 1.0001");

namespace {

// A descriptor 0, 1 or 2 left closed by whoever started us would be handed
// to the next open: the socket would become standard error and diagnostics
// would go into the TLS stream. /dev/null takes each free place first.
void occupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free descriptor, which is fd, since those
    // below it are open by now; it stays open for the whole run.
    if (open("/dev/null", O_RDWR) < 0) return;
  }
}

}  // namespace

int main(int argc, char **argv) {
  occupyStandardDescriptors();
  // Every write reports its own failure; a reader that went away must not
  // end the run before the graph is written.
  signal(SIGPIPE, SIG_IGN);
  return topofetchRun(argc, argv);
}
