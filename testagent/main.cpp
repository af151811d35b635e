// tarn_test_agent: command line and modes.
#include <signal.h>
#include <tarn/tarn.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "agent.h"
#include "replies.h"

// The process-wide definitions that the protocol library expects of its
// program.
int tarn_session_verbose = 0;
tarnStats_t tarnStats = {};

namespace {

using tarn::agent::GraphReplySpec;
using tarn::agent::Options;
using tarn::agent::Reply;

constexpr const char *kUsage =
    "usage: tarn_test_agent --make-ca DIR\n"
    "       tarn_test_agent --bare-receive PORT --bytes N\n"
    "       tarn_test_agent --ca FILE [--issuer FILE] [--connections N] [--requests N]\n"
    "                       [--idle-timeout S] [--record FILE] [--user NAME] [--chunk N]\n"
    "                       [--chunk-pause MS] [--record-peers FILE]\n"
    "                       [--tls12-only] [--no-tickets] [--ipv6] [--port N]\n"
    "                       [--fleet FILE] [--trickle-handshake MS] [reply]\n"
    "reply: [--graph FILE | --large-graph MIB] [--nodes N] [--edges M]\n"
    "       [--error-status NAME] [--vars 2|4] [--misnamed] [--version2]\n"
    "       [--reply-type NAME] [--mib NAME [--mib-of 1|2|3]]\n"
    "       | --close | --drop-after N | --reset-after N | --silent | --not-xml\n"
    "       | --raw FILE | --bare-bytes N\n"
    "       | --core [--core-value NAME=VALUE]... [--plugin DESCRIPTION]...\n";

constexpr size_t kMiB = size_t{1} << 20;

// Accepts a whole non-negative decimal number and nothing else: "12x", "-1", "+5", an empty text
// and a value beyond long long all give nullopt.
std::optional<long long> number(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// An empty file gives an empty string, while nullopt means that the file could not be opened.
std::optional<std::string> slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everything the command line says, before the reply is built.
struct CommandLine {
  Options options;
  tarn::agent::TlsOptions tls;
  // Input to buildGraphReply, used by the graph and cut bodies; the other bodies ignore it.
  GraphReplySpec graph;
  std::string makeCaDir;
  std::string fleetFile;  // a fleet of agents on loopback addresses
  // Optional rather than zero by default, so that giving port 0 still selects the bare-receive
  // mode.
  std::optional<long long> bareReceivePort;
  long long bareReceiveBytes = 0;
  // Which document prepareReply makes. cut stands for both --drop-after and --reset-after, which
  // differ in the reply's kind. When several body flags are given, the last one sets this field.
  enum class Body { graph, close, cut, silent, notXml, raw, bare, core } body = Body::graph;
};

// A cursor over argv that moves forward only, starting past the program name. flag() reads without
// a bounds check, so more() must be true before it is called.
class ArgReader {
 public:
  ArgReader(int argc, char **argv) : argc_(argc), argv_(argv) {}
  bool more() const { return next_ < argc_; }
  std::string_view flag() { return argv_[next_++]; }
  // Takes the next argument whatever it looks like: in "--user --close" the user name becomes
  // "--close".
  std::optional<std::string> value() {
    if (next_ >= argc_) return std::nullopt;
    return std::string(argv_[next_++]);
  }
  std::optional<long long> count() {
    const auto text = value();
    return text ? number(*text) : std::nullopt;
  }

 private:
  int argc_;
  char **argv_;
  int next_ = 1;
};

bool takeString(ArgReader &args, std::string *into) {
  auto v = args.value();
  if (!v) return false;
  *into = *v;
  return true;
}

// The target's type selects T, so the same code fills size_t, int and long long variables;
// number() has already refused negative values.
template <typename T>
bool takeCount(ArgReader &args, T *into) {
  auto v = args.count();
  if (!v) return false;
  *into = static_cast<T>(*v);
  return true;
}

// The core MIB an agent answers from unless told otherwise.
std::vector<std::pair<std::string, std::string>> defaultCoreScalars() {
  return {{"sysDescr", "tarn test agent on loopback"},
          {"tarndVersion", "1.0001"},
          {"sysUpTimeStr", "0 days, 00:00:01"},
          {"tarndHomeDir", "/opt/orrery"},
          {"tarndPort", "5270"}};
}

// NAME=VALUE sets one core scalar, replacing its default.
bool setCoreValue(std::string_view assignment, Reply *reply) {
  // Splits at the first '=', so "sysDescr=a=b" sets the value "a=b" and "sysDescr=" sets an empty
  // one; "=x" has no name and is refused.
  const size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string name(assignment.substr(0, eq));
  const std::string value(assignment.substr(eq + 1));
  // Replacing in place keeps each name once in the list. findScalar returns the first match, so a
  // second entry appended under the same name would never be seen.
  for (auto &[known, current] : reply->coreScalars) {
    if (known == name) {
      current = value;
      return true;
    }
  }
  reply->coreScalars.emplace_back(name, value);
  return true;
}

// Walks the arguments once, from left to right, and stops at the first bad one after printing the
// usage. Each branch reports through ok. A value given again overwrites the earlier one, except
// that --plugin entries and differently named --core-value settings accumulate.
bool parseArguments(int argc, char **argv, CommandLine *cl) {
  ArgReader args(argc, argv);
  Options &o = cl->options;
  // Set before the loop, so that --core-value edits the defaults instead of being overwritten by
  // them.
  o.reply.coreScalars = defaultCoreScalars();
  while (args.more()) {
    const std::string_view flag = args.flag();
    bool ok = true;
    if (flag == "--make-ca") {
      ok = takeString(args, &cl->makeCaDir);
    } else if (flag == "--bare-receive") {
      cl->bareReceivePort = args.count();
      ok = cl->bareReceivePort.has_value();
    } else if (flag == "--bytes") {
      ok = takeCount(args, &cl->bareReceiveBytes);
    } else if (flag == "--fleet") {
      ok = takeString(args, &cl->fleetFile);
    } else if (flag == "--ca") {
      ok = takeString(args, &o.caFile);
    } else if (flag == "--issuer") {
      ok = takeString(args, &o.issuerFile);
    } else if (flag == "--connections") {
      ok = takeCount(args, &o.connections);
    } else if (flag == "--requests") {
      ok = takeCount(args, &o.requestsPerConnection);
    } else if (flag == "--idle-timeout") {
      ok = takeCount(args, &o.idleTimeout);
    } else if (flag == "--record") {
      ok = takeString(args, &o.recordFile);
    } else if (flag == "--record-peers") {
      ok = takeString(args, &o.peersFile);
    } else if (flag == "--user") {
      ok = takeString(args, &o.reply.user);
    } else if (flag == "--chunk") {
      ok = takeCount(args, &o.reply.chunk);
    } else if (flag == "--chunk-pause") {
      ok = takeCount(args, &o.reply.chunkPauseMs);
    } else if (flag == "--graph") {
      std::string path;
      ok = takeString(args, &path);
      // slurp runs only when a path was given; a missing path and an unreadable file both end in
      // ok being false.
      auto bytes = ok ? slurp(path) : std::nullopt;
      ok = bytes.has_value();
      if (ok) cl->graph.graph = std::move(*bytes);
    } else if (flag == "--large-graph") {
      size_t mib = 0;
      ok = takeCount(args, &mib);
      // The count is in MiB: "--large-graph 3" makes 3 * 1048576 = 3145728 bytes. This flag and
      // --graph fill the same field, so the later one wins.
      if (ok) cl->graph.graph = tarn::agent::patternBytes(mib * kMiB);
    } else if (flag == "--nodes") {
      ok = takeString(args, &cl->graph.nodes);
    } else if (flag == "--edges") {
      ok = takeString(args, &cl->graph.edges);
    } else if (flag == "--error-status") {
      std::string name;
      ok = takeString(args, &name);
      cl->graph.status = stringToErrorStatus(name.c_str());
    } else if (flag == "--vars") {
      ok = takeCount(args, &cl->graph.variables);
    } else if (flag == "--reply-type") {
      std::string name;
      ok = takeString(args, &name);
      cl->graph.type = stringToMessageType(name.c_str());
      // An unknown name shows up as invalidMsgType and is refused like a missing one.
      ok = ok && cl->graph.type != invalidMsgType;
    } else if (flag == "--mib") {
      ok = takeString(args, &cl->graph.mib);
    } else if (flag == "--mib-of") {
      ok = takeCount(args, &cl->graph.mibOf);
    } else if (flag == "--misnamed") {
      cl->graph.misnamed = true;
    } else if (flag == "--version2") {
      o.reply.version = 2;
    } else if (flag == "--ipv6") {
      o.ipv6 = true;
    } else if (flag == "--port") {
      ok = takeCount(args, &o.port);
    } else if (flag == "--trickle-handshake") {
      // Zero is refused because serve() takes a trickleMs above zero as the sign that the trickle
      // mode is on.
      ok = takeCount(args, &o.trickleMs) && o.trickleMs > 0;
    } else if (flag == "--tls12-only") {
      cl->tls.tls12Only = true;
    } else if (flag == "--no-tickets") {
      cl->tls.noTickets = true;
    } else if (flag == "--close") {
      cl->body = CommandLine::Body::close;
    } else if (flag == "--drop-after" || flag == "--reset-after") {
      ok = takeCount(args, &o.reply.cutAfter);
      // The kind is fixed here, where the two flags can still be told apart; prepareReply sees
      // just Body::cut and leaves the kind alone.
      o.reply.kind = flag == "--drop-after" ? Reply::Kind::drop : Reply::Kind::reset;
      cl->body = CommandLine::Body::cut;
    } else if (flag == "--silent") {
      cl->body = CommandLine::Body::silent;
    } else if (flag == "--not-xml") {
      cl->body = CommandLine::Body::notXml;
    } else if (flag == "--raw") {
      std::string path;
      ok = takeString(args, &path);
      auto bytes = ok ? slurp(path) : std::nullopt;
      ok = bytes.has_value();
      if (ok) o.reply.body = std::move(*bytes);
      cl->body = CommandLine::Body::raw;
    } else if (flag == "--core") {
      cl->body = CommandLine::Body::core;
    } else if (flag == "--core-value") {
      std::string assignment;
      ok = takeString(args, &assignment) && setCoreValue(assignment, &o.reply);
    } else if (flag == "--plugin") {
      // Appends an empty entry and fills it in place. If the value is missing, parsing fails as a
      // whole, so the empty entry is never served.
      ok = takeString(args, &o.reply.plugins.emplace_back());
    } else if (flag == "--bare-bytes") {
      ok = takeCount(args, &o.reply.bareBytes);
      cl->body = CommandLine::Body::bare;
    } else {
      ok = false;
    }
    if (!ok) {
      // The message names the flag, also when its value was at fault. The precision is passed
      // because a string_view need not end in a NUL.
      std::fprintf(stderr, "tarn_test_agent: bad argument near '%.*s'\n%s",
                   static_cast<int>(flag.size()), flag.data(), kUsage);
      return false;
    }
  }
  // Done after the loop, so that --ca and --issuer may come in either order.
  if (o.issuerFile.empty()) o.issuerFile = o.caFile;
  return true;
}

// Turns the chosen body into the reply that every request gets.
bool prepareReply(CommandLine *cl) {
  Reply &reply = cl->options.reply;
  switch (cl->body) {
    case CommandLine::Body::close:
      reply.kind = Reply::Kind::close;
      return true;
    case CommandLine::Body::raw:
      reply.kind = Reply::Kind::raw;
      return true;
    case CommandLine::Body::cut:
      // The graph reply, cut short; the kind was set with the count.
      reply.body = tarn::agent::buildGraphReply(cl->graph);
      // buildGraphReply returns an empty string when encoding failed and has already printed a
      // message, so main just exits with 1.
      return !reply.body.empty();
    case CommandLine::Body::silent:
      reply.kind = Reply::Kind::silent;
      return true;
    case CommandLine::Body::bare:
      reply.kind = Reply::Kind::bare;
      return true;
    case CommandLine::Body::core:
      reply.kind = Reply::Kind::core;
      return true;
    case CommandLine::Body::notXml:
      reply.body = "this reply is not an XML document";
      return true;
    case CommandLine::Body::graph:
      reply.body = tarn::agent::buildGraphReply(cl->graph);
      return !reply.body.empty();
  }
  return false;
}

}  // namespace

// Runs one mode and exits: 64 for a command line error, 1 when preparation fails, otherwise the
// mode's own result. The order of the tests matters: --make-ca beats every other mode, then comes
// --bare-receive, and neither needs --ca, which is why caFile is checked after them.
int main(int argc, char **argv) {
  // A client that goes away mid-reply must not kill the agent.
  signal(SIGPIPE, SIG_IGN);
  CommandLine cl;
  if (!parseArguments(argc, argv, &cl)) return 64;
  if (!cl.makeCaDir.empty()) return tarn::agent::makeCaFile(cl.makeCaDir) ? 0 : 1;
  if (cl.bareReceivePort) {
    return tarn::agent::bareReceive(static_cast<unsigned short>(*cl.bareReceivePort),
                                    static_cast<size_t>(cl.bareReceiveBytes));
  }
  if (cl.options.caFile.empty()) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  if (!prepareReply(&cl)) return 1;
  auto serverCtx = tarn::agent::makeServerContext(cl.options.caFile, cl.options.issuerFile, cl.tls);
  if (!serverCtx) return 1;
  if (!cl.fleetFile.empty()) {
    // The fleet gets a second context that differs in sending no session tickets.
    // makeServerContext issues a fresh identity on each call, so the two contexts present
    // different certificates.
    tarn::agent::TlsOptions noTickets = cl.tls;
    noTickets.noTickets = true;
    auto noTicketsCtx =
        tarn::agent::makeServerContext(cl.options.caFile, cl.options.issuerFile, noTickets);
    if (!noTicketsCtx) return 1;
    // Each agent of the fleet serves its own graph unless --graph names one.
    if (cl.body == CommandLine::Body::graph && cl.graph.graph.empty())
      cl.options.reply.body.clear();
    // main owns both contexts and hands over plain pointers, so they live until the call returns.
    return tarn::agent::serveFleet(cl.fleetFile, cl.options, serverCtx.get(), noTicketsCtx.get());
  }
  return tarn::agent::serve(cl.options, serverCtx.get());
}
