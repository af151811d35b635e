// The delivered reader: large blocks, and the matcher only on the pieces
// that hold the literal every match needs; the others are only counted.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "literal_finder.h"
#include "reader.h"

namespace logmatch {

const Engine kReaderEngine = Engine::jit;

namespace {

// Small enough for the block to stay in the processor's cache between the
// read and the scans over it.
constexpr size_t kReadSize = 1 << 17;

// Reads the file in large blocks and cuts them into the pieces fgets with a
// limit of 4095 would return: up to and including a newline, at most 4094
// characters, the rest of the file at its end.
class BlockScanner {
 public:
  BlockScanner(char *block, const LiteralFinder &finder, Scan &scan)
      : block_(block), finder_(finder), scan_(scan) {}

  // 0 at the end of the file or the errno of a failed read. A piece cut short
  // by a failed read is not scanned, as fgets drops it.
  int scan(int fd) {
    size_t held = 0;
    for (;;) {
      const ssize_t n = read(fd, block_ + held, kReadSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      held += static_cast<size_t>(n);
      const bool atEnd = n == 0;
      const size_t used = atEnd || finder_.empty() ? scanAll(held, atEnd) : scanCandidates(held);
      if (atEnd) return 0;
      // What is left is the start of a piece whose end has not been read.
      memmove(block_, block_ + used, held - used);
      held -= used;
    }
  }

 private:
  // The end of the piece that starts at `at`, or null when it is not all here.
  const char *pieceEnd(const char *at, const char *end, bool atEnd) const {
    const size_t room = std::min<size_t>(end - at, kPieceMax);
    if (const void *newline = memchr(at, '\n', room)) return static_cast<const char *>(newline) + 1;
    if (room == kPieceMax || (atEnd && at < end)) return at + room;
    return nullptr;
  }

  size_t scanAll(size_t held, bool atEnd) {
    const char *at = block_;
    const char *end = block_ + held;
    while (const char *next = pieceEnd(at, end, atEnd)) {
      scanPiece(scan_, std::string_view(at, next - at));
      at = next;
    }
    return at - block_;
  }

  // Counts the pieces of whole lines in [at, to) (`to` just past a newline).
  void countLines(const char *at, const char *to) {
    while (at < to) {
      // Every newline in the next 4094 characters ends one piece: the first
      // piece starts at `at`, and the lines after it are shorter still.
      const size_t room = std::min<size_t>(to - at, kPieceMax);
      const auto newline = static_cast<const char *>(memrchr(at, '\n', room));
      if (newline == nullptr) {
        scan_.counts.line++;
        at += kPieceMax;
        continue;
      }
      scan_.counts.line += static_cast<long long>(countNewlines(at, newline + 1));
      at = newline + 1;
    }
  }

  // Scans only the pieces that hold the literal and counts the others.
  size_t scanCandidates(size_t held) {
    const char *at = block_;
    const char *end = block_ + held;
    for (;;) {
      const char *hit = finder_.find(at, end);
      const char *upTo = hit != nullptr ? hit : end;
      const auto newline = static_cast<const char *>(memrchr(at, '\n', upTo - at));
      const char *lineStart = newline != nullptr ? newline + 1 : at;
      countLines(at, lineStart);
      // Pieces of a long line before the one that holds `upTo` are full ones.
      const size_t fullPieces = (upTo - lineStart) / kPieceMax;
      scan_.counts.line += static_cast<long long>(fullPieces);
      at = lineStart + fullPieces * kPieceMax;
      if (hit == nullptr) return at - block_;
      const char *next = pieceEnd(at, end, false);
      if (next == nullptr) return at - block_;
      scanPiece(scan_, std::string_view(at, next - at));
      at = next;
    }
  }

  char *block_;
  const LiteralFinder &finder_;
  Scan &scan_;
};

// Room for one read after the unfinished piece kept from the last one.
char scanBlock[kPieceMax + kReadSize];

}  // namespace

int scanInput(int fd, const char *re, const pcre2_code *code, Scan &scan) {
  const LiteralFinder finder(requiredLiteral(re, code));
  BlockScanner scanner(scanBlock, finder, scan);
  return scanner.scan(fd);
}

}  // namespace logmatch
