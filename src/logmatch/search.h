// The whole input, scanned by one or more threads over ranges of whole lines,
// reported in order as if one thread had read it from start to end.
#ifndef LOGMATCH_SEARCH_H
#define LOGMATCH_SEARCH_H

#include "reader.h"
#include "report.h"
#include "scan.h"

namespace logmatch {

struct SearchResult {
  Totals totals;
  int readError = 0;  // the errno of the first failed read, in input order
};

// search scans `input` with `jobs` threads (one when the input can only be
// read in sequence) and writes the records to `report`, the first matcher
// errors to standard error. The JIT code of `code` must be prepared already.
SearchResult search(const Input &input, const char *re, const pcre2_code *code,
                    const ScanSettings &settings, unsigned jobs, Report &report);

}  // namespace logmatch

#endif  // LOGMATCH_SEARCH_H
