// The result of each agent of a fleet run and the summary: one line per
// agent on standard error, and with --json one JSON object per agent and a
// summary object on standard output.
#ifndef TARN_TOPOFETCH_FLEET_REPORT_H
#define TARN_TOPOFETCH_FLEET_REPORT_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace topofetch {

// What became of one agent; each status has the exit status that a single
// run would have ended with.
enum class FetchStatus {
  written,             // 0: the graph file was written
  unknownHost,         // 255: the host does not resolve
  connectFailed,       // 255: no TCP connection (refused, unreachable, timed out)
  handshakeFailed,     // 255: no TLS session (handshake failed, reset or timed out)
  certificateRefused,  // 255: the agent's certificate refused, or ours by the agent
  noContext,           // 255: no TLS context (no identity)
  agentError,          // 1: the agent answered with an error status
  badReply,            // 1: the reply is not the three graph variables
  noAnswer,            // 1: no reply within the time-out of a step
  transactionFailed,   // 1: the exchange failed otherwise
  writeFailed,         // 1: the graph file could not be written
  maxTime,             // 1 or 255: --max-time passed (255 before a connection)
};
constexpr size_t kFetchStatusCount = 12;

// "written", "unknown_host", ...: the names of the JSON output.
std::string_view statusName(FetchStatus status);

struct AgentResult {
  std::string agent;  // the agent's text as the file gives it
  std::string host;
  unsigned port = 0;
  std::string graphFile;
  FetchStatus status = FetchStatus::transactionFailed;
  int exitStatus = 1;                       // the single run's
  std::optional<std::string> nodes, edges;  // as the reply gave them
  int64_t bytes = 0;                        // of the graph as written
  int64_t ms = 0;
  int attempts = 0;
  std::string reason;  // why, in a single run's words; empty when written
};

// The line on standard error, without the line end: "AGENT: written FILE
// (nodes N, edges M, B bytes, T ms)" or "AGENT: failed: REASON (STATUS, exit
// E, A attempts, T ms)".
std::string resultLine(const AgentResult &result);

// One JSON object on one line, without the line end.
std::string resultJson(const AgentResult &result);

// Counts the results as they come.
class FleetSummary {
 public:
  void add(const AgentResult &result);
  int agents() const { return agents_; }
  int written() const { return counts_[0]; }
  int failed() const { return agents_ - written(); }
  std::string json(int64_t ms) const;

 private:
  int agents_ = 0;
  std::array<int, kFetchStatusCount> counts_{};
};

// text as a JSON string, quotes included; bytes that are not printable
// ASCII are escaped, so whatever a peer sent stays harmless.
std::string jsonString(std::string_view text);

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_FLEET_REPORT_H
