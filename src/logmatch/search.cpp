#include "search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace logmatch {

namespace {

// Writes the scanned output of ranges in input order, adding the line numbers
// of the ranges before, and prints the first matcher errors.
class InOrderWriter {
 public:
  explicit InOrderWriter(Report &report) : report_(report) {}

  // Output of the range that follows everything written so far.
  void write(RangeOutput &out) {
    for (const MatchError &error : out.errors()) {
      if (errorsShown_ < kErrorLinesMax) reportMatchError(linesBefore_ + error.line, error.code);
      errorsShown_++;
    }
    out.clearErrors();
    out.writeTo(report_, linesBefore_);
  }
  // The range's lines are all written: the next range's numbers follow them.
  void finishRange(long long lines) { linesBefore_ += lines; }

 private:
  Report &report_;
  long long linesBefore_ = 0;
  long long errorsShown_ = 0;
};

uint32_t offsetPairs(const ScanSettings &settings) {
  // The text report keeps the classic ten pairs (a match in which group 10
  // takes part reports 0); JSON gives every group.
  return settings.format == Format::json ? settings.pattern->captureCount + 1 : kOffsetPairs;
}

SearchResult searchInSequence(const Input &input, off_t begin, const char *re,
                              const pcre2_code *code, const ScanSettings &settings,
                              Report &report) {
  InOrderWriter writer(report);
  RangeOutput out(true);
  SearchResult result;
  LineMatcher matcher(code, kReaderEngine, offsetPairs(settings));
  if (!matcher.ready()) {
    result.readError = ENOMEM;
    return result;
  }
  // Output is written between blocks once it has grown, so memory stays
  // bounded by one block's report.
  Scan scan{settings, matcher, out, {}, [&writer](Scan &s) {
              if (s.out.size() >= (1 << 18) || !s.out.errors().empty()) writer.write(s.out);
            }};
  result.readError = scanRange(input, {begin, 0, false}, re, code, scan);
  writer.write(out);
  result.totals = scan.counts;
  return result;
}

// The start of the first line that begins at or after `at` (the byte before
// it is a newline), or -1 when no line begins there before the input's end.
off_t lineStartFrom(int fd, off_t at, int &readError) {
  char buffer[4096];
  off_t from = at - 1;
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, from);
    if (n < 0) {
      if (errno == EINTR) continue;
      readError = errno;
      return -1;
    }
    if (n == 0) return -1;
    if (const void *newline = memchr(buffer, '\n', static_cast<size_t>(n))) {
      return from + (static_cast<const char *>(newline) - buffer) + 1;
    }
    from += n;
  }
}

struct RangeResult {
  explicit RangeResult(bool first) : out(first) {}
  void reset(bool first) {
    out.reset(first);
    counts = {};
    readError = 0;
    done = false;
  }
  RangeOutput out;
  Totals counts;
  int readError = 0;
  bool done = false;
};

class ParallelSearch {
 public:
  ParallelSearch(const Input &input, off_t size, off_t rangeSize, const char *re,
                 const pcre2_code *code, const ScanSettings &settings, unsigned jobs)
      : input_(input),
        rangeSize_(rangeSize),
        ranges_((size - input.base + rangeSize - 1) / rangeSize),
        re_(re),
        code_(code),
        settings_(settings),
        jobs_(jobs),
        // Ranges in flight: each thread's, and as many again done and waiting
        // for the ones before them.
        window_(2 * jobs) {}

  SearchResult run(Report &report) {
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < jobs_; i++) threads.emplace_back([this] { work(); });
    SearchResult result;
    InOrderWriter writer(report);
    for (long long k = 0; k < ranges_; k++) {
      std::unique_ptr<RangeResult> done;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !results_.empty() && results_.front()->done; });
        done = std::move(results_.front());
        results_.pop_front();
        written_++;
      }
      changed_.notify_all();
      writer.write(done->out);
      writer.finishRange(done->counts.lines);
      result.totals.add(done->counts);
      if (done->readError != 0) {
        result.readError = done->readError;
        break;
      }
      std::lock_guard lock(mutex_);
      spare_.push_back(std::move(done));
    }
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto &thread : threads) thread.join();
    return result;
  }

 private:
  void work() {
    LineMatcher matcher(code_, kReaderEngine, offsetPairs(settings_));
    for (;;) {
      long long k = 0;
      RangeResult *result = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock,
                      [&] { return stop_ || next_ >= ranges_ || next_ < written_ + window_; });
        if (stop_ || next_ >= ranges_) return;
        k = next_++;
        // Outputs written out are taken again, so that their memory, grown
        // to a range's report, is not allocated and touched anew each time.
        if (spare_.empty()) {
          results_.push_back(std::make_unique<RangeResult>(k == 0));
        } else {
          results_.push_back(std::move(spare_.back()));
          spare_.pop_back();
          results_.back()->reset(k == 0);
        }
        result = results_.back().get();
      }
      scanOne(k, matcher, *result);
      {
        std::lock_guard lock(mutex_);
        result->done = true;
      }
      changed_.notify_all();
    }
  }

  void scanOne(long long k, LineMatcher &matcher, RangeResult &result) {
    if (!matcher.ready()) {
      result.readError = ENOMEM;
      return;
    }
    const off_t nominal = input_.base + k * rangeSize_;
    const bool last = k == ranges_ - 1;
    const off_t limit = nominal + rangeSize_;
    const off_t begin = k == 0 ? nominal : lineStartFrom(input_.fd, nominal, result.readError);
    // No line starts in this range: the one before reads on to its end.
    if (begin < 0 || (!last && begin >= limit)) return;
    Scan scan{settings_, matcher, result.out, {}, {}};
    result.readError = scanRange(input_, {begin, limit, !last}, re_, code_, scan);
    result.counts = scan.counts;
  }

  const Input &input_;
  const off_t rangeSize_;
  const long long ranges_;
  const char *re_;
  const pcre2_code *code_;
  const ScanSettings &settings_;
  const unsigned jobs_;
  const long long window_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<RangeResult>> results_;  // from the next to write, in order
  std::vector<std::unique_ptr<RangeResult>> spare_;   // written out, to be used again
  long long next_ = 0;                                // the next range to claim
  long long written_ = 0;
  bool stop_ = false;
};

}  // namespace

SearchResult search(const Input &input, const char *re, const pcre2_code *code,
                    const ScanSettings &settings, unsigned jobs, Report &report) {
  struct stat info;
  if (jobs > 1 && input.positional && fstat(input.fd, &info) == 0 && info.st_size > input.base) {
    const off_t size = info.st_size;
    // Enough ranges to keep every thread busy to the end, each large enough
    // that finding its first line costs nothing beside scanning it, and small
    // enough that the reports held for the ranges in flight stay in memory
    // already touched (fresh pages cost more than the scan saves).
    const off_t rangeSize =
        std::clamp<off_t>((size - input.base) / (static_cast<off_t>(jobs) * 8), 1 << 16, 1 << 20);
    if (size - input.base > rangeSize) {
      ParallelSearch parallel(input, size, rangeSize, re, code, settings, jobs);
      return parallel.run(report);
    }
  }
  return searchInSequence(input, input.base, re, code, settings, report);
}

}  // namespace logmatch
