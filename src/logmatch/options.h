// The command line: one table of options drives both the parsing and --help.
#ifndef LOGMATCH_OPTIONS_H
#define LOGMATCH_OPTIONS_H

#include <string>

#include "report.h"

namespace logmatch {

struct Options {
  bool help = false;
  bool version = false;
  bool json = false;
  bool allMatches = false;
  unsigned jobs = 0;  // 0: one per processor
  const char *file = nullptr;
  const char *pattern = nullptr;
};

enum class ParseResult { ok, usage };

// parseOptions reads argv. Exactly two arguments are the file and the pattern,
// whatever they look like, as they always were; one is --help or --version;
// with more, options may stand anywhere and "--" ends them. On a bad option it
// prints a line saying why on standard error and returns ParseResult::usage.
ParseResult parseOptions(int argc, char **argv, Options &options);

// printHelp writes the usage lines and the option list.
void printHelp(Report &report, const char *program);

}  // namespace logmatch

#endif  // LOGMATCH_OPTIONS_H
