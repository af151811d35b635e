/*
 * Makes one attempt at one agent and turns each ending into an AttemptOutcome. fetchAgentOnce sets
 * the calling thread's deadline, resolves the host, connects, and leaves the open session to
 * exchangeGraph. An unknown host is settled on the spot; a failed connect goes through
 * failedConnect, which picks the status, the reason and whether a retry makes sense. The deadline
 * belongs to the thread, so the whole attempt has to run on the thread that set it.
 */
#include "fetch_agent.h"

#include <tarn/tarn_session.h>
#include <tarn/tarn_session_ext.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent_connect.h"
#include "exchange.h"
#include "say.h"

namespace topofetch {

namespace {

constexpr int kExitFailure = 255;
constexpr std::string_view kOwnPrefix = "topofetch: ";

// A connect time-out shares the fallback after the switch, so it is reported as handshakeFailed
// and not as connectFailed.
FetchStatus connectStatus(tarnConnectStage_t stage) {
  switch (stage) {
    case tarnConnectNoContext:
      return FetchStatus::noContext;
    case tarnConnectTcp:
      return FetchStatus::connectFailed;
    case tarnConnectPeerCertificate:
    case tarnConnectRefusedByPeer:
      return FetchStatus::certificateRefused;
    case tarnConnectHandshake:
    case tarnConnectTimeout:
    case tarnConnectOk:
      break;
  }
  return FetchStatus::handshakeFailed;
}

bool isTransientErrno(int err) {
  return err == ECONNREFUSED || err == ECONNRESET || err == EHOSTUNREACH || err == ENETUNREACH ||
         err == ETIMEDOUT || err == EHOSTDOWN || err == ENETDOWN || err == ECONNABORTED;
}

// A failure that a later connect may not meet: refused, reset, unreachable,
// or a TCP connect or TLS handshake that timed out.
bool isRetryable(const tarnConnectFailure_t &why) {
  switch (why.stage) {
    case tarnConnectTcp:
      return isTransientErrno(why.sysErrno);
    case tarnConnectTimeout:
      return true;
    case tarnConnectHandshake:
      return isTransientErrno(why.sysErrno);
    // Certificate refusals and a missing context land here: another connect would present the same
    // identity to the same agent.
    default:
      return false;
  }
}

// A reason line, without the program's name and the line end.
std::string reasonOf(std::string_view line) {
  if (line.starts_with(kOwnPrefix)) line.remove_prefix(kOwnPrefix.size());
  if (line.ends_with('\n')) line.remove_suffix(1);
  return std::string(line);
}

AttemptOutcome failedConnect(const Agent &agent, const std::string &reasons,
                             const tarnConnectFailure_t &last, const FetchSettings &settings) {
  AttemptOutcome out;
  out.exitStatus = kExitFailure;
  // Once the deadline has passed, the reasons of the single addresses are dropped for one line
  // about the time limit.
  if (tarnThreadDeadlinePassed() != 0) {
    out.status = FetchStatus::maxTime;
    char line[512];
    std::snprintf(line, sizeof line, "topofetch: no graph from %s within %d s\n",
                  agent.host.c_str(), settings.maxTime);
    sayText(line);
    out.reason = reasonOf(line);
  } else {
    sayText(reasons);
    out.status = connectStatus(last.stage);
    out.retryable = isRetryable(last);
    // The last address's line: the reason the run ends with.
    const size_t lastLine = reasons.rfind('\n', reasons.size() >= 2 ? reasons.size() - 2 : 0);
    std::string_view reason = reasons;
    if (lastLine != std::string::npos && lastLine + 1 < reasons.size()) {
      reason.remove_prefix(lastLine + 1);
    }
    out.reason = reasonOf(reason);
  }
  say("Failed to connect to %s\n", agent.host.c_str());
  return out;
}

// Rounded up, so that the library's deadline never comes before ours.
int64_t millisecondsUntil(Clock::time_point deadline) {
  // A deadline already past gives zero or a negative count.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// The deadline for the calling thread while it lives.
class ThreadDeadline {
 public:
  explicit ThreadDeadline(std::optional<Clock::time_point> deadline) {
    if (deadline) {
      tarnSetThreadDeadline(millisecondsUntil(*deadline));
    } else {
      // Without a deadline the thread's setting is still cleared, so nothing set earlier on this
      // thread can bound the attempt.
      tarnClearThreadDeadline();
    }
  }
  // Clears and does not restore: a second ThreadDeadline nested on the same thread would end the
  // outer one's limit too.
  ~ThreadDeadline() { tarnClearThreadDeadline(); }
  ThreadDeadline(const ThreadDeadline &) = delete;
  ThreadDeadline &operator=(const ThreadDeadline &) = delete;
};

}  // namespace

AttemptOutcome fetchAgentOnce(const Agent &agent, const char *graphfile,
                              const FetchSettings &settings,
                              std::optional<Clock::time_point> deadline) {
  // Declared before resolve so that it covers every step, and alive until the return value is
  // built, because failedConnect still asks whether the deadline passed.
  const ThreadDeadline bounded(deadline);
  const std::vector<Address> addresses = resolve(agent);
  if (addresses.empty()) {
    AttemptOutcome out;
    out.status = FetchStatus::unknownHost;
    out.exitStatus = kExitFailure;
    say("Unknown host '%s'\n", agent.host.c_str());
    out.reason = "unknown host '" + agent.host + "'";
    return out;
  }
  // Why each address failed; worth telling only when none is left.
  std::string reasons;
  tarnSession_t *session =
      connectToAgent(agent, addresses, settings.user, settings.timeout, &reasons);
  if (session == nullptr) {
    tarnConnectFailure_t last{};
    tarnLastConnectFailure(&last);
    return failedConnect(agent, reasons, last, settings);
  }
  return exchangeGraph(session, agent, graphfile, settings);
}

}  // namespace topofetch
