// The reference reader: fgets piece by piece and the interpreter on every
// piece. The tests hold the delivered reader to its output byte for byte.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "reader.h"

namespace logmatch {

const Engine kReaderEngine = Engine::interpreter;

namespace {

// The stream's source: the input from the range's start, at offsets of its
// own so that ranges read side by side do not move each other.
struct Source {
  const Input &input;
  off_t next;
};

ssize_t readSource(void *cookie, char *buffer, size_t size) {
  auto &source = *static_cast<Source *>(cookie);
  for (;;) {
    const ssize_t n = source.input.positional ? pread(source.input.fd, buffer, size, source.next)
                                              : read(source.input.fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) source.next += n;
    return n;
  }
}

// The length of what fgets read into `buffer`, NUL bytes included: the
// buffer is filled with non-NUL bytes first, so the terminating NUL is the
// last one in it.
size_t pieceLength(const char *buffer) {
  return static_cast<size_t>(static_cast<const char *>(memrchr(buffer, '\0', kReadLimit)) - buffer);
}

}  // namespace

int scanRange(const Input &input, const Range &range, const char *, const pcre2_code *,
              Scan &scan) {
  Source source{input, range.begin};
  cookie_io_functions_t functions{};
  functions.read = readSource;
  using FilePtr = std::unique_ptr<FILE, Deleter<&fclose>>;
  FilePtr file(fopencookie(&source, "r", functions));
  if (!file) return errno;
  off_t at = range.begin;
  char buffer[kBufferSize];
  for (long long pieces = 1;; pieces++) {
    if (scan.blockDone && pieces % 1024 == 0) scan.blockDone(scan);
    memset(buffer, 0xff, sizeof buffer);
    if (fgets(buffer, kReadLimit, file.get()) == nullptr) break;
    const size_t length = pieceLength(buffer);
    scanPiece(scan, std::string_view(buffer, length), at - input.base);
    at += static_cast<off_t>(length);
    scan.counts.bytes += static_cast<long long>(length);
    if (range.bounded && buffer[length - 1] == '\n' && at - 1 >= range.limit - 1) return 0;
  }
  return ferror(file.get()) ? errno : 0;
}

}  // namespace logmatch
