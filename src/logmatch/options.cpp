/*
 * Fills an Options value from argv and prints the help text, both from the one table kOptions.
 * parseOptions first decides by the number of arguments; only when there are neither one nor two
 * does it walk argv, handing dash arguments to parseOption and collecting the rest as operands.
 * parseOption finds the table row, settles where the value comes from and lets apply store it.
 * Fields are set as the walk goes, so after ParseResult::usage the Options may be half filled and
 * should not be used.
 */
#include "options.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace logmatch {

namespace {

enum class OptionId { all, json, jobs, help, version };

// A non-null valueName does two jobs: parseOption then demands a value, and printHelp shows the
// text after the long name.
struct OptionSpec {
  char shortName;  // 0: none
  const char *longName;
  const char *valueName;  // null: takes no value
  const char *help;
  OptionId id;
};

// A new row also needs its OptionId and a case in apply; without the case apply returns false and
// the option ends in the usage text.
constexpr OptionSpec kOptions[] = {
    {'g', "all", nullptr, "report every match of a line, not only the first", OptionId::all},
    {0, "json", nullptr, "write JSON Lines instead of the text report (see the manual)",
     OptionId::json},
    {'j', "jobs", "N", "scan the file with N threads (default: one per processor)", OptionId::jobs},
    {0, "help", nullptr, "print this help and exit", OptionId::help},
    {0, "version", nullptr, "print the version and the PCRE2 version in use, and exit",
     OptionId::version},
};

// More threads than this buy nothing: the output is written by one.
constexpr unsigned kJobsMax = 256;

// Zero is refused because Options::jobs uses 0 for "one per processor". On failure the message is
// printed here and options.jobs keeps its old value.
bool setJobs(std::string_view value, Options &options) {
  unsigned jobs = 0;
  const auto result = std::from_chars(value.data(), value.data() + value.size(), jobs);
  // from_chars stops at the first character that is not a digit, so the end pointer must be
  // compared too: "4x" parses as 4 but stops before the x. An empty value, a sign or an
  // overflowing number already sets ec.
  if (result.ec != std::errc() || result.ptr != value.data() + value.size() || jobs == 0 ||
      jobs > kJobsMax) {
    fprintf(stderr, "logmatch: -j wants a number of threads from 1 to %u, not '%.*s'\n", kJobsMax,
            static_cast<int>(value.size()), value.data());
    return false;
  }
  options.jobs = jobs;
  return true;
}

bool apply(const OptionSpec &spec, std::string_view value, Options &options) {
  switch (spec.id) {
    case OptionId::all:
      options.allMatches = true;
      return true;
    case OptionId::json:
      options.json = true;
      return true;
    case OptionId::jobs:
      return setJobs(value, options);
    case OptionId::help:
      options.help = true;
      return true;
    case OptionId::version:
      options.version = true;
      return true;
  }
  // Reached only by an id without a case above.
  return false;
}

const OptionSpec *findLong(std::string_view name) {
  for (const auto &spec : kOptions) {
    if (name == spec.longName) return &spec;
  }
  return nullptr;
}

const OptionSpec *findShort(char name) {
  for (const auto &spec : kOptions) {
    if (spec.shortName != 0 && spec.shortName == name) return &spec;
  }
  return nullptr;
}

// One argument that starts with "-": a long option (with "=value" or the
// value in the next argument) or a cluster of short ones ("-gj2").
bool parseOption(int argc, char **argv, int &i, Options &options) {
  const std::string_view arg = argv[i];
  if (arg.starts_with("--")) {
    const std::string_view body = arg.substr(2);
    const size_t equals = body.find('=');
    // Without "=" the position is npos and substr takes the whole body. "--jobs=4" gives the name
    // "jobs" here and the value "4" below; names must match in full, so "--job" is unknown.
    const OptionSpec *spec = findLong(body.substr(0, equals));
    if (spec == nullptr) {
      fprintf(stderr, "logmatch: unknown option '%s'\n", argv[i]);
      return false;
    }
    if (spec->valueName == nullptr) {
      if (equals != std::string_view::npos) {
        fprintf(stderr, "logmatch: option '--%s' takes no value\n", spec->longName);
        return false;
      }
      return apply(*spec, {}, options);
    }
    if (equals != std::string_view::npos) return apply(*spec, body.substr(equals + 1), options);
    if (i + 1 >= argc) {
      fprintf(stderr, "logmatch: option '--%s' needs a value\n", spec->longName);
      return false;
    }
    // Moving i, which belongs to the loop in parseOptions, keeps the value from being read again
    // as an operand. The next argument is taken even when it starts with a dash.
    return apply(*spec, argv[++i], options);
  }
  // Flags are applied one by one until a letter that takes a value, which ends the cluster: "-gj2"
  // sets allMatches, then passes "2" to setJobs, while "-jg" passes "g" and fails.
  for (size_t k = 1; k < arg.size(); k++) {
    const OptionSpec *spec = findShort(arg[k]);
    if (spec == nullptr) {
      fprintf(stderr, "logmatch: unknown option '-%c'\n", arg[k]);
      return false;
    }
    if (spec->valueName == nullptr) {
      if (!apply(*spec, {}, options)) return false;
      continue;
    }
    if (k + 1 < arg.size()) return apply(*spec, arg.substr(k + 1), options);
    if (i + 1 >= argc) {
      fprintf(stderr, "logmatch: option '-%c' needs a value\n", spec->shortName);
      return false;
    }
    return apply(*spec, argv[++i], options);
  }
  return true;
}

}  // namespace

ParseResult parseOptions(int argc, char **argv, Options &options) {
  // Must come before any look at the dashes: with two arguments, "-g" and "--json" are a file name
  // and a pattern.
  if (argc == 3) {
    options.file = argv[1];
    options.pattern = argv[2];
    return ParseResult::ok;
  }
  if (argc == 2) {
    if (strcmp(argv[1], "--help") == 0) options.help = true;
    if (strcmp(argv[1], "--version") == 0) options.version = true;
    return options.help || options.version ? ParseResult::ok : ParseResult::usage;
  }
  const char *operands[2] = {};
  int operandCount = 0;
  bool optionsEnded = false;
  for (int i = 1; i < argc; i++) {
    const std::string_view arg = argv[i];
    // The order of these tests matters: "--" is caught before parseOption could see it as a long
    // option with an empty name, and a lone "-" fails the size test and becomes an operand, which
    // main reads as standard input.
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      if (!parseOption(argc, argv, i, options)) return ParseResult::usage;
    } else {
      // Extra operands are counted but not stored, so a third one leads to the usage result below
      // without writing past the array.
      if (operandCount < 2) operands[operandCount] = argv[i];
      operandCount++;
    }
  }
  // Help and version need no operands, so they are settled before the count is checked. A bad
  // option anywhere in the walk has already returned usage.
  if (options.help || options.version) return ParseResult::ok;
  if (operandCount != 2) return ParseResult::usage;
  options.file = operands[0];
  options.pattern = operands[1];
  return ParseResult::ok;
}

void printHelp(Report &report, const char *program) {
  report.put("Usage: ");
  report.put(program);
  report.put(" filename regex\n       ");
  report.put(program);
  report.put(" [options] filename|- regex [options]\n       ");
  report.put(program);
  report.put(
      " --help | --version\n\n"
      "This program uses the same PCRE library, that Orrery uses, and will allow you to test "
      "regular expressions against logfiles\n\n"
      "Each line of the file (pieces of at most 4094 characters) that the regex matches is\n"
      "printed with its match offsets and captured substrings, then the line and match counts.\n"
      "A filename of - reads standard input.\n\n"
      "Options (with exactly two arguments, they are always filename and regex):\n");
  for (const auto &spec : kOptions) {
    std::string line = "  ";
    if (spec.shortName != 0) {
      line += '-';
      line += spec.shortName;
      line += ", ";
    }
    line += "--";
    line += spec.longName;
    if (spec.valueName != nullptr) {
      line += ' ';
      line += spec.valueName;
    }
    // Pads to column 18, or by one space when the option text is longer, so the resize never cuts
    // text: "  -j, --jobs N" has 14 characters and gets 4 spaces.
    line.resize(std::max<size_t>(line.size() + 1, 18), ' ');
    line += spec.help;
    line += '\n';
    report.put(line);
  }
  report.put(
      "  --              ends the options\n\n"
      "Exit status: 0 when the whole file was scanned and reported, 1 when it was but the\n"
      "matcher failed on a line (reported on standard error), 255 on any other failure.\n");
}

}  // namespace logmatch
