// What a fleet run is asked to do, settled before anything connects: the
// agents file read and checked line by line, each agent's graph file named
// by the template, and this machine's share of the fleet.
#ifndef TARN_TOPOFETCH_FLEET_PLAN_H
#define TARN_TOPOFETCH_FLEET_PLAN_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_address.h"

namespace topofetch {

// An agent as the command line or a line of the agents file names it.
using AgentAddress = Agent;

// "host", "host:port", "[address]" or "[address]:port", strictly: a port is
// 1 to 65535 in decimal digits, a bracketed address is IPv6, a host is not
// empty and holds no blank, bracket, slash or control character. Null after
// setting *why ("invalid port '99999'").
std::optional<AgentAddress> parseAgentStrictly(std::string_view text, std::string *why);

struct FleetAgent {
  std::string text;  // the line as written, blanks around it removed
  int line = 0;      // physical line number in the agents file, from 1
  AgentAddress address;
  std::string graphFile;  // from the template
};

// Reads the agents file: one agent per line, blank lines and lines whose
// first non-blank character is '#' skipped. False after one line on `err`
// per bad line, each naming the file and the line number.
bool readAgents(FILE *in, const std::string &name, std::vector<FleetAgent> *agents, FILE *err);

// The template with every "{host}" and "{port}" replaced by the agent's.
std::string expandTemplate(std::string_view graphTemplate, const AgentAddress &agent);

// Names every agent's graph file. False after one line on `err` for each
// pair of agents that would share a file (the names compared after removing
// "." and repeated slashes).
bool nameGraphFiles(std::string_view graphTemplate, std::vector<FleetAgent> *agents, FILE *err);

// This machine's share: index (1 to count) of count.
struct Shard {
  uint32_t index = 1;
  uint32_t count = 1;
};

// "I/N" with 1 <= I <= N <= 65536.
std::optional<Shard> parseShard(std::string_view text);

// FNV-1a (64 bits) of the agent's text; an agent belongs to share
// hash % N + 1. The same text lands in the same share on every machine.
uint64_t agentHash(std::string_view text);
bool inShard(std::string_view agentText, const Shard &shard);

// Keeps the agents of the share, in file order.
void keepShard(const Shard &shard, std::vector<FleetAgent> *agents);

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_FLEET_PLAN_H
