// The delivered reader: large blocks, and the matcher only on the pieces
// that hold the literal every match needs; the others are only counted.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "literal_finder.h"
#include "reader.h"

namespace logmatch {

const Engine kReaderEngine = Engine::jit;

namespace {

constexpr size_t kReadSize = 1 << 17;

// Reads the file in large blocks and cuts them into the pieces fgets with a
// limit of 4095 would return: up to and including a newline, at most 4094
// characters, the rest of the file at its end.
class BlockScanner {
 public:
  BlockScanner(char *block, const LiteralFinder &finder, Scan &scan)
      : block_(block), finder_(finder), scan_(scan) {}

  int scan(const Input &input, const Range &range) {
    size_t held = 0;
    off_t next = range.begin;  // where the next read starts
    blockAt_ = range.begin - input.base;
    for (;;) {
      size_t want = kReadSize;
      // Reads stop at the limit, so that the range after this one is not read
      // twice, and go on in small steps to the newline that ends the range.
      if (range.bounded)
        want = next < range.limit ? std::min<off_t>(want, range.limit - next) : 4096;
      const ssize_t n = input.positional ? pread(input.fd, block_ + held, want, next)
                                         : read(input.fd, block_ + held, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      size_t got = static_cast<size_t>(n);
      bool atEnd = n == 0;
      if (range.bounded && !atEnd && next + n > range.limit - 1) {
        const off_t from = std::max<off_t>(next, range.limit - 1);
        const char *at = block_ + held + (from - next);
        if (const void *newline = memchr(at, '\n', next + n - from)) {
          got = static_cast<size_t>(static_cast<const char *>(newline) + 1 - (block_ + held));
          atEnd = true;
        }
      }
      next += static_cast<off_t>(got);
      held += got;
      scan_.counts.bytes += static_cast<long long>(got);
      // A range cut at a newline ends with a whole piece, as the input's end
      // does not always.
      const bool endsUnfinished = n == 0;
      const size_t used =
          endsUnfinished || finder_.empty() ? scanAll(held, atEnd) : scanCandidates(held);
      if (atEnd) return 0;
      // What is left is the start of a piece whose end has not been read.
      memmove(block_, block_ + used, held - used);
      held -= used;
      blockAt_ += static_cast<long long>(used);
      if (scan_.blockDone) scan_.blockDone(scan_);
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

  void scanOne(const char *at, const char *next) {
    scanPiece(scan_, std::string_view(at, next - at), blockAt_ + (at - block_));
  }

  size_t scanAll(size_t held, bool atEnd) {
    const char *at = block_;
    const char *end = block_ + held;
    while (const char *next = pieceEnd(at, end, atEnd)) {
      scanOne(at, next);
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
        skipPieces(scan_, 1);
        at += kPieceMax;
        continue;
      }
      skipPieces(scan_, static_cast<long long>(countNewlines(at, newline + 1)));
      at = newline + 1;
    }
  }

  // Scans only the pieces that hold the literal and counts the others; the
  // unfinished piece at the end is left, which is none when the data ends
  // with a newline.
  size_t scanCandidates(size_t held) {
    const char *at = block_;
    const char *end = block_ + held;
    for (;;) {
      LiteralFinder::Passed passed;
      const char *hit = finder_.findCounting(at, end, kPieceMax - 1, passed);
      const char *upTo = hit != nullptr ? hit : end;
      const char *lineStart = passed.lineStart;
      // Lines of at most one piece each count as their newlines.
      if (passed.longLine) {
        countLines(at, lineStart);
      } else {
        skipPieces(scan_, static_cast<long long>(passed.newlines));
      }
      // Pieces of a long line before the one that holds `upTo` are full ones.
      const size_t fullPieces = (upTo - lineStart) / kPieceMax;
      skipPieces(scan_, static_cast<long long>(fullPieces));
      at = lineStart + fullPieces * kPieceMax;
      if (hit == nullptr) return at - block_;
      const char *next = pieceEnd(at, end, false);
      if (next == nullptr) return at - block_;
      scanOne(at, next);
      at = next;
    }
  }

  char *block_;
  const LiteralFinder &finder_;
  Scan &scan_;
  long long blockAt_ = 0;  // the offset of the block's first byte in the input
};

// Small enough for the block to stay in the processor's cache between the
// read and the scans over it; room for one read after the unfinished piece
// kept from the last one.
constexpr size_t kBlockSize = kPieceMax + kReadSize;

}  // namespace

int scanRange(const Input &input, const Range &range, const char *re, const pcre2_code *code,
              Scan &scan) {
  const LiteralFinder finder(requiredLiteral(re, code));
  // One block per thread for all the ranges it scans: a block allocated per
  // range would be mapped and faulted in afresh each time.
  thread_local const auto block = std::make_unique_for_overwrite<char[]>(kBlockSize);
  BlockScanner scanner(block.get(), finder, scan);
  return scanner.scan(input, range);
}

}  // namespace logmatch
