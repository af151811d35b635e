/*
 * Turns the agents file, the graph template and the shard text into the list of agents to fetch.
 * readAgents trims and parses each line, nameGraphFiles then fills in the file names and looks for
 * clashes, and keepShard drops the agents of other shares. Bad lines and clashes are reported one
 * by one while the work goes on, so a single run shows them all.
 */
#include "fleet_plan.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "decimal.h"

namespace topofetch {

namespace {

constexpr int kMaxShards = 65536;

// On failure *why is set and the agent's port is left as it was. The upper bound keeps the cast to
// u_short from losing bits.
bool portInto(std::string_view text, AgentAddress *agent, std::string *why) {
  const auto port = decimal(text, 1, 65535);
  if (!port) {
    *why = "invalid port '" + std::string(text) + "'";
    return false;
  }
  agent->port = static_cast<u_short>(*port);
  return true;
}

// The byte is unsigned, so values from 0x80 up pass. A colon needs no test, since the parser has
// already cut the host at the first one.
bool isHostCharacter(unsigned char c) {
  return c > ' ' && c != 0x7f && c != '[' && c != ']' && c != '/';
}

// The result is a view into the caller's text. Removing '\r' as well lets files with CRLF line
// ends through.
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Bytes of a bad line are shown with anything unprintable escaped.
std::string printable(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c >= ' ' && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Backslash, x, two digits and the closing null make exactly five.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Reads lines into one buffer that getline grows as needed. A returned view points into that
// buffer and holds only until the next call, so whatever is kept must be copied. Copying the
// reader is ruled out because both copies would free the buffer.
struct LineReader {
  explicit LineReader(FILE *in) : in_(in) {}
  ~LineReader() { std::free(buf_); }
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;
  // The next line without its end; null at the end of the file.
  std::optional<std::string_view> next() {
    const ssize_t n = getline(&buf_, &size_, in_);
    // getline returns -1 for a read error too; readAgents tells the two apart with ferror.
    if (n < 0) return std::nullopt;
    std::string_view line(buf_, static_cast<size_t>(n));
    if (line.ends_with('\n')) line.remove_suffix(1);
    return line;
  }

 private:
  FILE *in_;
  char *buf_ = nullptr;  // getline's own, released with free
  size_t size_ = 0;
};

}  // namespace

std::optional<AgentAddress> parseAgentStrictly(std::string_view text, std::string *why) {
  AgentAddress agent;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
      *why = "no ']' after the IPv6 address";
      return std::nullopt;
    }
    // For "[::1]:80" the closing bracket is at 4, so three characters from index 1 give "::1". The
    // host is stored without its brackets and the flag remembers them.
    agent.host = text.substr(1, close - 1);
    agent.bracketed = true;
    in6_addr probe{};
    if (inet_pton(AF_INET6, agent.host.c_str(), &probe) != 1) {
      *why = "not an IPv6 address in brackets";
      return std::nullopt;
    }
    const std::string_view rest = text.substr(close + 1);
    // Without a port in the text, the agent keeps the default that Agent starts with.
    if (rest.empty()) return agent;
    if (rest[0] != ':') {
      *why = "text after the IPv6 address";
      return std::nullopt;
    }
    if (!portInto(rest.substr(1), &agent, why)) return std::nullopt;
    return agent;
  }
  // The first colon ends the host, so an IPv6 address has to be in brackets: a bare "::1" leaves
  // an empty host and is refused. With no colon, npos makes the whole text the host.
  const size_t colon = text.find(':');
  agent.host = text.substr(0, colon);
  if (agent.host.empty()) {
    *why = "no host";
    return std::nullopt;
  }
  for (const unsigned char c : agent.host) {
    if (!isHostCharacter(c)) {
      *why = "not one host[:port]";
      return std::nullopt;
    }
  }
  if (colon != std::string_view::npos && !portInto(text.substr(colon + 1), &agent, why)) {
    return std::nullopt;
  }
  return agent;
}

// Good lines are added to *agents even when others are bad, so the list is for use only after a
// true result.
bool readAgents(FILE *in, const std::string &name, std::vector<FleetAgent> *agents, FILE *err) {
  LineReader reader(in);
  bool good = true;
  int number = 0;
  while (const auto line = reader.next()) {
    ++number;
    const std::string_view text = trimmed(*line);
    if (text.empty() || text.starts_with('#')) continue;
    std::string why;
    auto address = parseAgentStrictly(text, &why);
    if (!address) {
      std::fprintf(err, "topofetch: %s:%d: %s: '%s'\n", name.c_str(), number, why.c_str(),
                   printable(text).c_str());
      good = false;
      continue;
    }
    // The text is copied, since the view would dangle once the reader moves on.
    agents->push_back(FleetAgent{std::string(text), number, std::move(*address), {}});
  }
  // A read error ends the loop just as the end of the file does; without this test a partly read
  // file would pass as complete.
  if (std::ferror(in) != 0) {
    std::fprintf(err, "topofetch: cannot read %s\n", name.c_str());
    return false;
  }
  return good;
}

// A single pass from left to right: inserted text is not scanned again, and braces that form
// neither placeholder are copied as they are. An IPv6 host goes in without brackets.
std::string expandTemplate(std::string_view graphTemplate, const AgentAddress &agent) {
  static constexpr std::string_view kHost = "{host}";
  static constexpr std::string_view kPort = "{port}";
  std::string out;
  for (size_t i = 0; i < graphTemplate.size();) {
    const std::string_view rest = graphTemplate.substr(i);
    if (rest.starts_with(kHost)) {
      out += agent.host;
      i += kHost.size();
    } else if (rest.starts_with(kPort)) {
      out += std::to_string(agent.port);
      i += kPort.size();
    } else {
      out += graphTemplate[i++];
    }
  }
  return out;
}

bool nameGraphFiles(std::string_view graphTemplate, std::vector<FleetAgent> *agents, FILE *err) {
  bool good = true;
  // Points at elements of *agents, which must not grow or shrink during the loop.
  std::map<std::string, const FleetAgent *> taken;
  for (FleetAgent &agent : *agents) {
    agent.graphFile = expandTemplate(graphTemplate, agent.address);
    // The comparison is by name alone: "./a" and "a" clash, while two links to one file go
    // unnoticed.
    const std::string key = std::filesystem::path(agent.graphFile).lexically_normal().string();
    const auto [at, fresh] = taken.emplace(key, &agent);
    if (fresh) continue;
    std::fprintf(err, "topofetch: agents on lines %d and %d would share the graph file %s\n",
                 at->second->line, agent.line, agent.graphFile.c_str());
    good = false;
  }
  return good;
}

std::optional<Shard> parseShard(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The count is parsed first because it is the upper bound of the index: "4/4" passes and "5/4"
  // does not.
  const auto count = decimal(text.substr(slash + 1), 1, kMaxShards);
  if (!count) return std::nullopt;
  const auto index = decimal(text.substr(0, slash), 1, *count);
  if (!index) return std::nullopt;
  return Shard{static_cast<uint32_t>(*index), static_cast<uint32_t>(*count)};
}

// Unsigned overflow wraps modulo 2^64, as the hash requires. Taking bytes as unsigned char keeps
// the result the same where plain char is signed.
uint64_t agentHash(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool inShard(std::string_view agentText, const Shard &shard) {
  // The remainder runs from 0 to count - 1 and shares from 1: a remainder of 5 with count 8 is
  // share 6. The count must not be zero.
  return agentHash(agentText) % shard.count + 1 == shard.index;
}

void keepShard(const Shard &shard, std::vector<FleetAgent> *agents) {
  // The text as written decides, so "a" and "a:80" may land in different shares even if they mean
  // the same agent.
  std::erase_if(*agents, [&](const FleetAgent &agent) { return !inShard(agent.text, shard); });
}

}  // namespace topofetch
