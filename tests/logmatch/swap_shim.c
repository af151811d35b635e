// Loaded into logmatch with LD_PRELOAD: the first time the program looks at
// the path in LOGMATCH_SWAP_PATH by name, the file LOGMATCH_SWAP_WITH is
// renamed over it, as another process could do between two system calls.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

typedef int (*StatFunction)(const char *, struct stat *);

static void swapAfterLook(const char *path) {
  static int swapped = 0;
  const char *target = getenv("LOGMATCH_SWAP_PATH");
  const char *with = getenv("LOGMATCH_SWAP_WITH");
  if (swapped || target == NULL || with == NULL || strcmp(path, target) != 0) return;
  swapped = 1;
  rename(with, target);
}

int stat(const char *path, struct stat *info) {
  const StatFunction next = (StatFunction)dlsym(RTLD_NEXT, "stat");
  const int result = next(path, info);
  swapAfterLook(path);
  return result;
}
