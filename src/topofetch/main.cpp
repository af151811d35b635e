#include <fcntl.h>
#include <signal.h>
#include <tarn/tarn.h>
#include <tarn/tarn_temp_files.h>

#include <cerrno>
#include <initializer_list>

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

// The pending identity files, the identity lock and a graph file being
// written go with the run; then the signal ends the process as it would
// have without us, so that the caller sees the same status.
void removeTemporariesAndEnd(int signal) {
  tarnRemoveTemporaryFiles();
  // SA_RESETHAND has restored the default action; the signal stays blocked
  // until this handler returns, and then ends the process.
  raise(signal);
}

void removeTemporariesOnSignals() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    // A signal ignored by whoever started us (nohup, a shell's background
    // job) stays ignored.
    if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndEnd;
    sigemptyset(&action.sa_mask);
    // One cleanup at a time: the other two wait for the first to end us.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

int main(int argc, char **argv) {
  occupyStandardDescriptors();
  // Every write reports its own failure; a reader that went away must not
  // end the run before the graph is written.
  signal(SIGPIPE, SIG_IGN);
  removeTemporariesOnSignals();
  return topofetchRun(argc, argv);
}
