#include "exchange.h"

#include <tarn/tarn_message_ext.h>
#include <tarn/tarn_session_ext.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "progress.h"
#include "say.h"
#include "subgraph.h"
#include "subgraph_outcome.h"

namespace topofetch {

namespace {

constexpr int kExitFailure = 255;
constexpr std::string_view kOwnPrefix = "topofetch: ";

// The request, its three variables and the reply live for the whole exchange.
struct Exchange {
  tarnPdu_t request;
  tarnVariable_t nodes;
  tarnVariable_t edges;
  tarnVariable_t graph;
  tarnPdu_t reply;
};

// A reason line said, and kept without its prefix and line end.
std::string sayReason(const std::string &line) {
  sayText(line);
  std::string_view reason = line;
  if (reason.starts_with(kOwnPrefix)) reason.remove_prefix(kOwnPrefix.size());
  if (reason.ends_with('\n')) reason.remove_suffix(1);
  return std::string(reason);
}

template <typename... Args>
std::string format(const char *fmt, Args... args) {
  char line[1024];
  std::snprintf(line, sizeof line, fmt, args...);
  return line;
}

// The transaction, its lines kept back until it is known whether the agent
// answered at all: an alert in place of the reply is its refusal of our
// certificate, reported as a refused connect.
struct Transaction {
  int result = -1;
  bool refused = false;
  bool said = false;  // the connected line and the lines so far are out already
  std::string lines;
};

// With connectedLine, that line and the lines kept back so far are printed
// as soon as the reply's header arrives, and the rest as they come, as they
// were before the request went out without waiting for the verdict.
Transaction runTransaction(tarnSession_t *session, Exchange *exchange, bool showProgress,
                           const std::string &connectedLine) {
  Transaction t;
  {
    LineCapture during;
    bool replyStarted = false;
    const auto startReply = [&] {
      replyStarted = true;
      during.release();
      sayText(connectedLine + during.text());
    };
    std::optional<ReplyProgress> progress;
    // The progress hook is process-wide: only a single run has one.
    if (showProgress)
      progress.emplace(connectedLine.empty() ? std::function<void()>() : startReply);
    // The graph's value is read whole, however the agent splits its text.
    tarnSetValuePiecesJoined(1);
    t.result = tarnTransaction(session, &exchange->request, &exchange->reply);
    tarnSetValuePiecesJoined(0);
    // Erased again before the counts lines.
    progress.reset();
    t.said = replyStarted;
    t.lines = replyStarted ? std::string() : during.text();
  }
  t.refused = t.result < 0 && tarnPeerVerdictDeferred() != 0 &&
              tarnAlertInPlaceOfReply(session, nullptr, 0) == 1;
  return t;
}

}  // namespace

AttemptOutcome exchangeGraph(tarnSession_t *session, const Agent &agent, const char *graphfile,
                             const FetchSettings &settings) {
  Exchange exchange{};
  composeSubgraphQuery(&exchange.request, &exchange.nodes, &exchange.edges, &exchange.graph,
                       &exchange.reply);
  const std::string connectedLine =
      settings.quiet ? std::string()
                     : format("topofetch: connected to %s,%u\n", agent.host.c_str(),
                              static_cast<unsigned>(agent.port));
  const Transaction t = runTransaction(session, &exchange, settings.progress, connectedLine);
  const bool timedOut = t.result < 0 && tarnLastIoTimedOut() != 0;
  const bool outOfTime = t.result < 0 && tarnThreadDeadlinePassed() != 0;
  // The reply is decoded: the session's receive buffer, as large as the
  // whole reply, goes before the graph is decoded and written.
  destroyTarnSession(session);
  AttemptOutcome out;
  if (t.refused) {
    out.status = FetchStatus::certificateRefused;
    out.exitStatus = kExitFailure;
    out.reason = sayReason("topofetch: the agent refused our certificate\n");
    say("Failed to connect to %s\n", agent.host.c_str());
    tarnPduCleanup(&exchange.reply);
    return out;
  }
  if (!t.said) sayText(connectedLine + t.lines);
  const SubgraphOutcome handled =
      judgeSubgraphReply(t.result, &exchange.reply, graphfile, !settings.quiet);
  out.exitStatus = handled.exitStatus;
  out.status = handled.status;
  out.reason = handled.reason;
  out.nodes = handled.nodes;
  out.edges = handled.edges;
  out.bytes = handled.bytes;
  if (outOfTime) {
    out.status = FetchStatus::maxTime;
    out.reason = sayReason(
        format("topofetch: no graph from %s within %d s\n", agent.host.c_str(), settings.maxTime));
  } else if (timedOut) {
    out.status = FetchStatus::noAnswer;
    out.reason = sayReason(
        format("topofetch: no answer from %s within %d s\n", agent.host.c_str(), settings.timeout));
  }
  // The decoded variables would last to the end of the process anyway;
  // releasing them here keeps leak checkers quiet.
  tarnPduCleanup(&exchange.reply);
  return out;
}

}  // namespace topofetch
