#include "scan.h"

#include <algorithm>

namespace logmatch {

void scanPiece(Scan &scan, std::string_view piece) {
  scan.counts.line++;
  // The subject ends at the first NUL, whatever the read took in past it.
  const std::string_view subject = piece.substr(0, std::min(piece.find('\0'), piece.size()));
  const int ret = scan.matcher.match(subject);
  if (ret == PCRE2_ERROR_NOMATCH) return;
  reportMatch(scan.report, scan.counts.line, ret, subject, scan.matcher.matchData());
  scan.counts.match++;
}

}  // namespace logmatch
