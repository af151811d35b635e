/*
 * Turns the argument list into an Options record, and prints the usage, help and version texts.
 * parseCommandLine walks argv from left to right and passes dash arguments to longOption or
 * shortOptions, which look up a row of kOptionTable and call its apply function. The Action that
 * comes back steers the walk: fetch goes on to the next argument, anything else ends the parse at
 * once. Setters write into Options as they are met, so a repeated option keeps its last value and
 * a refused line leaves the earlier ones set.
 */
#include "options.h"

#include <libxml/parser.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_address.h"
#include "decimal.h"
#include "fleet_main.h"

namespace topofetch {

namespace {

// Seconds of a time-out stay countable in int milliseconds.
constexpr int kMaxTimeout = 2147483;
constexpr int kMaxRetries = 100;

using Apply = Action (*)(std::string_view value, Options *options);

// valueName decides how both parsers treat a row: null means that apply gets an empty view, and
// valueNeed may then be null too, since only missingValue prints it.
struct OptionSpec {
  char shortName;         // '\0': the long form only
  const char *longName;   // without the leading "--"
  const char *valueName;  // the value's name in --help; null: the option takes none
  const char *valueNeed;  // what a missing value is, in the line that says so
  const char *help;       // one or more lines, '\n' between them
  Apply apply;
};

// The ceiling is 2147483 seconds because 2147483000 ms still fits a 32-bit int, while one second
// more would pass 2147483647.
Action setTimeout(std::string_view text, Options *options) {
  const auto seconds = decimal(text, 0, kMaxTimeout);
  if (!seconds) {
    std::fprintf(stderr, "topofetch: invalid time-out '%.*s'\n", static_cast<int>(text.size()),
                 text.data());
    return Action::refuse;
  }
  options->timeout = *seconds;
  return Action::fetch;
}

// A count within [min, max], or the line that says what it may be.
Action setCount(std::string_view text, int min, int max, const char *what, int *into) {
  // *into is written only after the check, so a refused count leaves the default or the earlier
  // value.
  const auto value = decimal(text, min, max);
  if (!value) {
    std::fprintf(stderr, "topofetch: invalid %s '%.*s' (%d to %d)\n", what,
                 static_cast<int>(text.size()), text.data(), min, max);
    return Action::refuse;
  }
  *into = *value;
  return Action::fetch;
}

Action setMaxTime(std::string_view text, Options *options) {
  return setCount(text, 0, kMaxTimeout, "--max-time", &options->maxTime);
}

Action setRetries(std::string_view text, Options *options) {
  return setCount(text, 0, kMaxRetries, "number of retries", &options->retries);
}

Action setAgentsFile(std::string_view text, Options *options) {
  // The optional holds a value from here on, even for the empty name of "--agents="; "-" is stored
  // as it stands.
  options->agentsFile = std::string(text);
  return Action::fetch;
}

Action setParallel(std::string_view text, Options *options) {
  // Set even for a value equal to the default, so that a given 16 can be told from no option at
  // all.
  options->parallelGiven = true;
  return setCount(text, 1, kMaxParallel, "number in flight", &options->parallel);
}

Action setShard(std::string_view text, Options *options) {
  options->shard = parseShard(text);
  if (options->shard) return Action::fetch;
  std::fprintf(stderr, "topofetch: invalid share '%.*s' (I/N, 1 <= I <= N)\n",
               static_cast<int>(text.size()), text.data());
  return Action::refuse;
}

Action setJson(std::string_view, Options *options) {
  options->json = true;
  return Action::fetch;
}

Action setVerbose(std::string_view, Options *options) {
  options->verbose = true;
  return Action::fetch;
}

Action setNewIdentity(std::string_view, Options *options) {
  options->newIdentity = true;
  return Action::fetch;
}

// Any Action but fetch stops the walk, so "--help --bogus" prints the help while "--bogus --help"
// is refused.
Action askForHelp(std::string_view, Options *) { return Action::help; }
Action askForVersion(std::string_view, Options *) { return Action::version; }

// The help texts name kDefaultTimeout's value.
static_assert(kDefaultTimeout == 300);
// Row order is the order in --help. Defaults and limits inside the help strings are plain text: a
// new default for parallel in Options, say, needs its string changed by hand. Only the time-out
// has an assertion to catch that.
constexpr OptionSpec kOptionTable[] = {
    {'t', "timeout", "SECONDS", "a number of seconds",
     "the longest wait for the agent at each step: the whole\n"
     "connect, the whole handshake, each read of the reply\n"
     "(default 300; 0 waits without end)",
     &setTimeout},
    {'\0', "max-time", "SEC", "a number of seconds",
     "the longest time in seconds for an agent's whole\n"
     "fetch, retries included (default 0: no bound)",
     &setMaxTime},
    {'\0', "retry", "N", "a number of retries",
     "retry a connect refused, reset, unreachable or timed\n"
     "out up to N times, after about 1, 2, 4 ... s (default 0)",
     &setRetries},
    {'a', "agents", "FILE", "a file name",
     "fetch every agent of FILE (- for standard input), one\n"
     "host[:port] a line, each into the file that TEMPLATE\n"
     "names with {host} and {port}",
     &setAgentsFile},
    {'P', "parallel", "N", "a number",
     "with -a: at most N agents at a time (1 to 1024,\n"
     "default 16)",
     &setParallel},
    {'\0', "shard", "I/N", "a share I/N", "with -a: only share I of N of the agents", &setShard},
    {'\0', "json", nullptr, nullptr,
     "with -a: a JSON object per agent and a summary on\n"
     "standard output",
     &setJson},
    {'v', "verbose", nullptr, nullptr, "print the protocol library's verbose lines", &setVerbose},
    {'\0', "new-identity", nullptr, nullptr,
     "issue a new topofetch.pem and topofetch.csr, keeping\n"
     "the old ones as topofetch.pem.old and topofetch.csr.old",
     &setNewIdentity},
    {'\0', "help", nullptr, nullptr, "print this help and exit", &askForHelp},
    {'\0', "version", nullptr, nullptr, "print the versions of topofetch, OpenSSL and libxml2",
     &askForVersion},
};

// The column at which --help starts each option's text.
constexpr size_t kHelpColumn = 25;

// Rows without a short form hold '\0', which must not count as a letter. The pointer leads into
// the static table and stays valid.
const OptionSpec *findShort(char name) {
  for (const OptionSpec &spec : kOptionTable) {
    if (spec.shortName != '\0' && spec.shortName == name) return &spec;
  }
  return nullptr;
}

// Only the whole name matches: "--time" is unknown, not short for "--timeout".
const OptionSpec *findLong(std::string_view name) {
  for (const OptionSpec &spec : kOptionTable) {
    if (name == spec.longName) return &spec;
  }
  return nullptr;
}

Action refuseWithUsage(const char *self) {
  printUsage(self);
  return Action::refuse;
}

// written is the option as the user typed it, without a value: "option '-t' needs a number of
// seconds".
Action missingValue(const char *self, std::string_view written, const OptionSpec &spec) {
  std::fprintf(stderr, "topofetch: option '%.*s' needs %s\n", static_cast<int>(written.size()),
               written.data(), spec.valueNeed);
  return refuseWithUsage(self);
}

// "--name", "--name=value" or "--name value"; *at is the index of the
// argument, moved on past a value taken from the next one.
Action longOption(int argc, char **argv, int *at, Options *options) {
  const std::string_view arg = argv[*at];
  const size_t eq = arg.find('=');
  // For "--retry=3" eq is 7, so five characters from index 2 give "retry"; without '=' npos takes
  // the rest. eq is at least 2, as the caller has seen both dashes, so the subtraction cannot
  // wrap.
  const std::string_view name = arg.substr(2, eq == std::string_view::npos ? eq : eq - 2);
  const OptionSpec *spec = findLong(name);
  if (spec == nullptr) {
    std::fprintf(stderr, "topofetch: unknown option '%s'\n", argv[*at]);
    return refuseWithUsage(argv[0]);
  }
  if (spec->valueName == nullptr) {
    if (eq != std::string_view::npos) {
      std::fprintf(stderr, "topofetch: option '--%s' takes no value\n", spec->longName);
      return refuseWithUsage(argv[0]);
    }
    return spec->apply({}, options);
  }
  // An empty value after '=' still counts as given: apply judges it, and the next argument is not
  // taken in its place.
  if (eq != std::string_view::npos) return spec->apply(arg.substr(eq + 1), options);
  if (*at + 1 >= argc) return missingValue(argv[0], arg, *spec);
  // The next argument is taken whatever it looks like, so "--agents --json" names a file "--json".
  // Moving *at keeps the caller's loop from reading the value again as an argument.
  return spec->apply(argv[++*at], options);
}

// One or more letters after a single "-": "-v", "-vt 2", "-t2".
Action shortOptions(int argc, char **argv, int *at, Options *options) {
  const std::string_view arg = argv[*at];
  // Flags let the loop go on to the next letter; the first letter that takes a value ends it. In
  // "-vt 2" v is applied, then t has nothing behind it and takes "2". No '=' is skipped here:
  // "-t=2" hands "=2" to setTimeout.
  for (size_t i = 1; i < arg.size(); ++i) {
    const OptionSpec *spec = findShort(arg[i]);
    if (spec == nullptr) {
      std::fprintf(stderr, "topofetch: unknown option '-%c'\n", arg[i]);
      return refuseWithUsage(argv[0]);
    }
    if (spec->valueName == nullptr) {
      if (const Action action = spec->apply({}, options); action != Action::fetch) return action;
      continue;
    }
    // The rest of the argument is the value, or else the next argument.
    if (i + 1 < arg.size()) return spec->apply(arg.substr(i + 1), options);
    // The temporary string lives until missingValue returns, so the view made of it stays valid.
    if (*at + 1 >= argc) return missingValue(argv[0], std::string("-") + arg[i], *spec);
    return spec->apply(argv[++*at], options);
  }
  return Action::fetch;
}

// Long-only options start with six blanks, the width of "  -t, ", so that the long names line up.
void printOptionHelp(const OptionSpec &spec) {
  std::string names =
      spec.shortName != '\0' ? std::string("  -") + spec.shortName + ", " : "      ";
  names += std::string("--") + spec.longName;
  if (spec.valueName != nullptr) names += std::string(" ") + spec.valueName;
  // At least two blanks follow the names. "  -t, --timeout SECONDS" has 23 characters and so just
  // reaches column 25; a longer row would push its own first line to the right and leave the
  // others in place.
  names.resize(std::max(names.size() + 2, kHelpColumn), ' ');
  std::string_view text = spec.help;
  for (bool first = true; !text.empty(); first = false) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const std::string &lead = first ? names : std::string(kHelpColumn, ' ');
    std::printf("%s%.*s\n", lead.c_str(), static_cast<int>(line.size()), line.data());
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

}  // namespace

Action parseCommandLine(int argc, char **argv, Options *options) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" is an operand, as is everything after "--".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      // The pointer is kept, not a copy, so argv must outlive options. How many operands there are
      // is not checked here.
      options->operands.push_back(argv[i]);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // i goes by address because either function may step over a value; the loop's own increment
    // then moves past it.
    const Action action = arg.starts_with("--") ? longOption(argc, argv, &i, options)
                                                : shortOptions(argc, argv, &i, options);
    if (action != Action::fetch) return action;
  }
  return Action::fetch;
}

void printUsage(const char *self) {
  std::fprintf(stderr, "usage: %s host[:port] authenUser graphfile\n", self);
}

void printFleetUsage(const char *self) {
  std::fprintf(stderr, "usage: %s [options] -a FILE authenUser TEMPLATE\n", self);
}

// Help that was asked for goes to standard output, whereas the usage lines printed after a mistake
// go to standard error.
void printHelp(const char *self) {
  std::printf("usage: %s [options] host[:port] authenUser graphfile\n", self);
  std::printf("       %s [options] -a FILE authenUser TEMPLATE\n", self);
  std::printf(
      "host: an IPv4 address, a host name or an IPv6 address in brackets ([::1]:5270);\n"
      "port: 1 to 65535, %u when left out; graphfile: - for standard output\n"
      "options (anywhere on the line; \"--\" ends them):\n",
      static_cast<unsigned>(kDefaultPort));
  for (const OptionSpec &spec : kOptionTable) printOptionHelp(spec);
  std::printf(
      "exit status:\n"
      "  0    the graph file was written\n"
      "  1    agent reached, but no graph file written (the last line says why)\n"
      "  255  bad command line, unknown host, or no connection to the agent\n"
      "with -a: 0 every graph written, 1 one or more not (its line says why),\n"
      "  255 nothing asked (bad command line, agents file or template)\n");
}

// libxml2 reports the version it runs as as one number: 20914 for 2.9.14.
void printVersion() {
  std::printf("topofetch %s\n%s\n", TARN_VERSION, OpenSSL_version(OPENSSL_VERSION));
  // atoi stops at the first character that is no digit, so a suffix does no harm. 20914 splits
  // into 20914 / 10000 = 2, 209 % 100 = 9 and 20914 % 100 = 14.
  const int xml = std::atoi(xmlParserVersion);
  std::printf("libxml2 %d.%d.%d\n", xml / 10000, xml / 100 % 100, xml % 100);
}

}  // namespace topofetch
