// The temporary files on disk right now (the library's pending identity files
// and identity lock, and any that the program adds), so that a program's
// signal handler can remove them before the process ends. The library
// installs no handler of its own: that is the program's decision.
#ifndef TARN_TARN_TEMP_FILES_H
#define TARN_TARN_TEMP_FILES_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

// tarnRegisterTemporaryFile remembers a copy of path (relative names stay
// relative to the working directory of the moment of removal). Returns 1, or
// 0 when path is null, too long or every place is taken: the file is then
// simply not cleaned up. Safe from any thread.
int tarnRegisterTemporaryFile(const char *path);
// tarnCreateTemporaryFile opens path with O_CREAT | O_EXCL added to flags and
// mode for a new file, and registers it, with SIGINT, SIGTERM and SIGHUP held
// back in the calling thread meanwhile, so that a handler never finds the
// file made and not yet registered. Returns the descriptor, which the caller
// owns, or -1 with errno set.
int tarnCreateTemporaryFile(const char *path, int flags, unsigned mode);
// tarnForgetTemporaryFile drops path after it was renamed into place or
// removed; a null or unknown path is ignored.
void tarnForgetTemporaryFile(const char *path);
// tarnRemoveTemporaryFiles unlinks every registered path and forgets it.
// Only async-signal-safe calls: made for signal handlers.
void tarnRemoveTemporaryFiles(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif  // TARN_TARN_TEMP_FILES_H
