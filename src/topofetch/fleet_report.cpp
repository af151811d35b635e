/*
 * Formats agent results as a text line or a JSON object and keeps the tally for the summary. The
 * JSON is put together by hand, so strings pass through jsonString, and counts that came as text
 * from the reply pass through jsonCount before they may stand as numbers. FetchStatus values serve
 * as indexes into both the name table and the tally.
 */
#include "fleet_report.h"

#include <cstdio>

namespace topofetch {

namespace {

// The order must match FetchStatus, whose value is the index. A name left out would not fail to
// compile but leave an empty string at the end.
constexpr std::array<std::string_view, kFetchStatusCount> kStatusNames = {
    "written",      "unknown_host", "connect_failed", "handshake_failed", "certificate_refused",
    "no_context",   "agent_error",  "bad_reply",      "no_answer",        "transaction_failed",
    "write_failed", "max_time"};

std::string jsonCount(const std::optional<std::string> &text) {
  // Eighteen digits always fit a signed 64-bit integer. The length is tested with leading zeros
  // included.
  if (!text || text->empty() || text->size() > 18 ||
      text->find_first_not_of("0123456789") != std::string::npos) {
    return "null";
  }
  // Leading zeros are not JSON.
  const size_t first = text->find_first_not_of('0');
  // "007" becomes "7"; "000" has no other digit and becomes "0".
  return first == std::string::npos ? "0" : text->substr(first);
}

// Unlike jsonCount, this shows the reply's text unchanged.
std::string countText(const std::optional<std::string> &text) { return text ? *text : "?"; }

}  // namespace

std::string_view statusName(FetchStatus status) {
  return kStatusNames[static_cast<size_t>(status)];
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= ' ' && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
  }
  return out + "\"";
}

std::string resultLine(const AgentResult &r) {
  const std::string ms = std::to_string(r.ms) + " ms";
  if (r.status == FetchStatus::written) {
    return r.agent + ": written " + r.graphFile + " (nodes " + countText(r.nodes) + ", edges " +
           countText(r.edges) + ", " + std::to_string(r.bytes) + " bytes, " + ms + ")";
  }
  const std::string attempts =
      std::to_string(r.attempts) + (r.attempts == 1 ? " attempt" : " attempts");
  return r.agent + ": failed: " + r.reason + " (" + std::string(statusName(r.status)) + ", exit " +
         std::to_string(r.exitStatus) + ", " + attempts + ", " + ms + ")";
}

std::string resultJson(const AgentResult &r) {
  std::string out = "{\"type\":\"agent\",\"agent\":" + jsonString(r.agent);
  out += ",\"host\":" + jsonString(r.host);
  out += ",\"port\":" + std::to_string(r.port);
  out += ",\"file\":" + jsonString(r.graphFile);
  out += ",\"status\":" + jsonString(statusName(r.status));
  out += ",\"exit\":" + std::to_string(r.exitStatus);
  out += ",\"nodes\":" + jsonCount(r.nodes);
  out += ",\"edges\":" + jsonCount(r.edges);
  out += ",\"bytes\":" + std::to_string(r.bytes);
  out += ",\"ms\":" + std::to_string(r.ms);
  out += ",\"attempts\":" + std::to_string(r.attempts);
  out += ",\"reason\":" + (r.reason.empty() ? std::string("null") : jsonString(r.reason));
  return out + "}";
}

// Takes no lock of its own; callers on several threads must hold one around it, as report does.
void FleetSummary::add(const AgentResult &result) {
  ++agents_;
  ++counts_[static_cast<size_t>(result.status)];
}

std::string FleetSummary::json(int64_t ms) const {
  std::string out = "{\"type\":\"summary\",\"agents\":" + std::to_string(agents_);
  // written() reads slot 0 of the tally, so FetchStatus::written has to stay the first value.
  out += ",\"written\":" + std::to_string(written());
  out += ",\"failed\":" + std::to_string(failed());
  out += ",\"ms\":" + std::to_string(ms);
  out += ",\"statuses\":{";
  // Every status is listed, zeros included, so the object has the same keys in each run.
  for (size_t i = 0; i < kFetchStatusCount; ++i) {
    if (i > 0) out += ',';
    out += jsonString(kStatusNames[i]) + ":" + std::to_string(counts_[i]);
  }
  return out + "}}";
}

}  // namespace topofetch
