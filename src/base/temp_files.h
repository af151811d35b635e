// The temporary files that the library has on disk right now (the pending
// identity files and the identity lock), so that a program's signal handler
// can remove them before the process ends. The library installs no handler
// of its own: that is the program's decision.
#ifndef TARN_BASE_TEMP_FILES_H
#define TARN_BASE_TEMP_FILES_H

namespace tarn::detail {

// registerTemporaryFile remembers path (relative names stay relative to the
// working directory of the moment of removal). False when the path is too
// long or every place is taken; the file is then simply not cleaned up.
// Safe from any thread; programs may register their own files too.
bool registerTemporaryFile(const char *path);
// createTemporaryFile opens path with O_CREAT | O_EXCL added to flags and
// registers it, with SIGINT, SIGTERM and SIGHUP held back in the calling
// thread meanwhile, so that a handler never finds the file made and not yet
// registered. The descriptor, or -1 with errno set.
int createTemporaryFile(const char *path, int flags, unsigned mode);
// forgetTemporaryFile drops path after it was renamed into place or removed.
void forgetTemporaryFile(const char *path);
// removeTemporaryFiles unlinks every registered path and forgets it. Only
// async-signal-safe calls: made for signal handlers.
void removeTemporaryFiles();

}  // namespace tarn::detail

#endif  // TARN_BASE_TEMP_FILES_H
