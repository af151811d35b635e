/* Loads the shared library named on the command line with dlopen, as a
 * plug-in host or an interpreter would, and calls into it. Exits 0 when the
 * library loads, its C API is there and its variables hold their defaults. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: load libtarnproto.so\n", stderr);
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "load: %s\n", dlerror());
    return 1;
  }
  int (*ioTimeout)(void) = NULL;
  /* POSIX's way from dlsym's object pointer to a function pointer. */
  *(void **)(&ioTimeout) = dlsym(library, "tarnSessionIoTimeout");
  const int *verbose = (const int *)dlsym(library, "tarn_session_verbose");
  int failures = 0;
  if (ioTimeout == NULL || ioTimeout() != 0) {
    fputs("load: tarnSessionIoTimeout missing or not 0\n", stderr);
    ++failures;
  }
  if (verbose == NULL || *verbose != 0) {
    fputs("load: tarn_session_verbose missing or not 0\n", stderr);
    ++failures;
  }
  if (dlsym(library, "_ZN4tarn6detail7verboseEPKcz") != NULL) {
    fputs("load: an internal function is exported\n", stderr);
    ++failures;
  }
  dlclose(library);
  return failures == 0 ? 0 : 1;
}
