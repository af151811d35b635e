/*
 * Runs the fetch for a list of agents on a pool of threads and reports each result as it comes.
 * Each worker takes the next index, lets fetchWithRetries repeat the attempt with growing pauses,
 * and hands the result to report, which writes it and adds it to the summary under one lock.
 * runFleet starts the workers, joins them and then prints the totals. Results appear in the order
 * the agents finish, not in file order.
 */
#include "fleet_run.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

#include "say.h"

namespace topofetch {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstBackoff{1000};
constexpr int kMaxDoublings = 10;

// What the workers share: the queue is the index of the next agent; the
// summary and both streams are written under the lock, one agent at a time.
struct Fleet {
  // Holds references only, so the arguments of runFleet must outlive the workers; the joins there
  // see to that.
  Fleet(const std::vector<FleetAgent> &a, const FleetOptions &o, const AttemptFn &f, FILE *e,
        FILE *w)
      : agents(a), options(o), attempt(f), err(e), out(w) {}
  const std::vector<FleetAgent> &agents;
  const FleetOptions &options;
  const AttemptFn &attempt;
  FILE *err;
  FILE *out;
  // Goes past the number of agents at the end, since each worker draws one index too many before
  // it stops.
  std::atomic<size_t> next{0};
  std::mutex outputLock;
  FleetSummary summary;
};

double jitter() {
  // One engine per thread, so drawing a number needs no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Every line of text, the agent's name in front; a last line without its
// end gets one.
std::string namedLines(const std::string &agent, std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    out += agent + ": ";
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    // When the text ends with '\n' nothing is left after this, and the loop stops without adding
    // an empty named line.
    text.remove_prefix(end + 1);
  }
  return out;
}

int64_t millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Leaves attempts and ms at their defaults; fetchWithRetries fills them in, as it alone knows
// them.
AgentResult resultOf(const FleetAgent &agent, const AttemptOutcome &outcome) {
  AgentResult r;
  r.agent = agent.text;
  r.host = agent.address.host;
  r.port = agent.address.port;
  r.graphFile = agent.graphFile;
  r.status = outcome.status;
  r.exitStatus = outcome.exitStatus;
  r.nodes = outcome.nodes;
  r.edges = outcome.edges;
  r.bytes = outcome.bytes;
  r.reason = outcome.reason;
  return r;
}

void report(Fleet &fleet, const AgentResult &result, const std::string &lines) {
  // The lines of a failed agent are shown in any case, those of a written one only with allLines.
  const bool withLines = fleet.options.allLines || result.status != FetchStatus::written;
  const std::string text =
      (withLines ? namedLines(result.agent, lines) : std::string()) + resultLine(result) + "\n";
  // The text is built before the lock is taken, so other workers wait only for the writing.
  // Holding it to the end of the function keeps an agent's lines together and guards the summary.
  const std::lock_guard<std::mutex> hold(fleet.outputLock);
  std::fwrite(text.data(), 1, text.size(), fleet.err);
  std::fflush(fleet.err);
  if (fleet.options.json) {
    const std::string json = resultJson(result) + "\n";
    std::fwrite(json.data(), 1, json.size(), fleet.out);
    std::fflush(fleet.out);
  }
  fleet.summary.add(result);
}

void work(Fleet &fleet) {
  for (;;) {
    // The atomic step gives each index to exactly one worker.
    const size_t i = fleet.next.fetch_add(1);
    if (i >= fleet.agents.size()) return;
    std::string lines;
    const AgentResult result =
        fetchWithRetries(fleet.agents[i], fleet.options, fleet.attempt, &lines);
    report(fleet, result, lines);
  }
}

}  // namespace

// One deadline, counted from the start, covers all attempts and the pauses between them. With
// lines set, the output of the attempts is collected there for the caller; with null it is written
// as it arises.
AgentResult fetchWithRetries(const FleetAgent &agent, const FleetOptions &options,
                             const AttemptFn &attempt, std::string *lines) {
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (options.maxTimeSeconds > 0) deadline = start + std::chrono::seconds(options.maxTimeSeconds);
  // Lines of the program's own between attempts go where the attempts' go.
  const auto note = [lines](const std::string &line) {
    if (lines != nullptr) {
      *lines += line;
    } else {
      sayText(line);
    }
  };
  AttemptOutcome outcome;
  int attempts = 0;
  for (;;) {
    ++attempts;
    if (lines != nullptr) {
      // Lives for a single attempt, so each attempt's text is added once and before the note about
      // the retry.
      LineCapture capture;
      outcome = attempt(agent, deadline);
      *lines += capture.text();
    } else {
      outcome = attempt(agent, deadline);
    }
    // Attempts counts the one just made: with retries at 2, the third attempt is the last.
    if (outcome.status == FetchStatus::written || !outcome.retryable ||
        attempts > options.retries) {
      break;
    }
    const milliseconds pause = retryBackoff(attempts, jitter());
    // A pause that would reach the deadline is not begun, and the outcome of the last attempt
    // stands.
    if (deadline && Clock::now() + pause >= *deadline) {
      note("topofetch: no retry within the time of --max-time\n");
      break;
    }
    note("topofetch: attempt " + std::to_string(attempts) + " failed: " + outcome.reason +
         "; retrying in " + std::to_string(pause.count()) + " ms\n");
    std::this_thread::sleep_for(pause);
  }
  AgentResult result = resultOf(agent, outcome);
  result.attempts = attempts;
  // Includes the pauses as well as the attempts.
  result.ms = millisecondsSince(start);
  return result;
}

// The base doubles with each failed attempt and jitter spreads it from half to one and a half
// times: n = 3 with jitter 0.25 gives 1000 * 4 * 0.75 = 3000 ms. From n = 11 on, the base stays at
// 1024000 ms.
milliseconds retryBackoff(int n, double jitter) {
  const int doublings = std::clamp(n - 1, 0, kMaxDoublings);
  const double base = static_cast<double>(kFirstBackoff.count()) * std::ldexp(1.0, doublings);
  return milliseconds(static_cast<int64_t>(base * (0.5 + jitter)));
}

int runFleet(const std::vector<FleetAgent> &agents, const FleetOptions &options,
             const AttemptFn &attempt, FILE *err, FILE *out) {
  const auto start = Clock::now();
  Fleet fleet{agents, options, attempt, err, out};
  // No more threads than agents, and at least one if there are agents, even with parallel at 0. An
  // empty list starts none and ends with status 0.
  const size_t workers =
      std::min(agents.size(), static_cast<size_t>(std::max(options.parallel, 1)));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads.emplace_back([&fleet] { work(fleet); });
  for (std::thread &t : threads) t.join();

  // Read without the lock, which is sound only after the joins above.
  const FleetSummary &summary = fleet.summary;
  std::fprintf(err, "topofetch: %d agents, %d written, %d failed\n", summary.agents(),
               summary.written(), summary.failed());
  if (options.json) {
    std::fprintf(out, "%s\n", summary.json(millisecondsSince(start)).c_str());
    std::fflush(out);
  }
  return summary.failed() == 0 ? 0 : 1;
}

}  // namespace topofetch
