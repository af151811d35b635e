// The reference reader: fgets piece by piece and the interpreter on every
// piece. The tests hold the delivered reader to its output byte for byte.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "reader.h"

namespace logmatch {

const Engine kReaderEngine = Engine::interpreter;

int scanInput(int fd, const char *, const pcre2_code *, Scan &scan) {
  // The stream reads through its own descriptor, so that closing it leaves
  // the caller's open.
  const int own = dup(fd);
  if (own < 0) return errno;
  using FilePtr = std::unique_ptr<FILE, Deleter<&fclose>>;
  FilePtr file(fdopen(own, "r"));
  if (!file) {
    const int error = errno;
    close(own);
    return error;
  }
  char buffer[kBufferSize];
  while (fgets(buffer, kReadLimit, file.get()) != nullptr) {
    scanPiece(scan, std::string_view(buffer, strlen(buffer)));
  }
  return ferror(file.get()) ? errno : 0;
}

}  // namespace logmatch
