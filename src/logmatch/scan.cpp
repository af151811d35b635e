#include "scan.h"

#include <algorithm>
#include <cstdio>

namespace logmatch {

namespace {

// The next attempt after a match, as pcre2demo and pcre2grep make it: after an
// empty match the same place is tried again for a non-empty match anchored
// there, and only when that fails does the scan move on by one character.
class NextMatch {
 public:
  NextMatch(Scan &scan, std::string_view subject) : scan_(scan), subject_(subject) {}

  // The result of the next attempt after the match now in the match data.
  int operator()() {
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(scan_.matcher.matchData());
    PCRE2_SIZE start = ovector[1];
    if (ovector[0] == ovector[1]) {
      if (ovector[0] >= subject_.size()) return PCRE2_ERROR_NOMATCH;
      const int ret = scan_.matcher.match(subject_, start, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (ret != PCRE2_ERROR_NOMATCH) return ret;
      // Nothing non-empty where the empty match was: one character on.
      return scan_.matcher.match(subject_, skipCharacter(start), 0);
    }
    const PCRE2_SIZE startChar = pcre2_get_startchar(scan_.matcher.matchData());
    if (start <= startChar) {
      // \K can end a match where the search for it started.
      if (startChar >= subject_.size()) return PCRE2_ERROR_NOMATCH;
      start = skipCharacter(startChar);
    }
    return scan_.matcher.match(subject_, start, 0);
  }

 private:
  // The offset just past the character at `at`: a CRLF pair where CRLF ends a
  // line, a whole UTF-8 character in UTF mode.
  PCRE2_SIZE skipCharacter(PCRE2_SIZE at) const {
    PCRE2_SIZE next = at + 1;
    const PatternInfo &pattern = *scan_.settings.pattern;
    if (pattern.crlfIsNewline && next < subject_.size() && subject_[at] == '\r' &&
        subject_[next] == '\n') {
      return next + 1;
    }
    if (pattern.utf) {
      while (next < subject_.size() &&
             (static_cast<unsigned char>(subject_[next]) & 0xC0) == 0x80) {
        next++;
      }
    }
    return next;
  }

  Scan &scan_;
  std::string_view subject_;
};

void recordError(Scan &scan, long long line, int code) {
  scan.counts.errors++;
  if (static_cast<long long>(scan.out.errors().size()) < kErrorLinesMax) {
    scan.out.addError(line, code);
  }
}

void scanText(Scan &scan, std::string_view subject, int ret) {
  const long long line = scan.counts.lines;
  textRecordStart(scan.out, line, ret, subject);
  scan.counts.reported++;
  if (ret < PCRE2_ERROR_NOMATCH) {
    recordError(scan, line, ret);
    return;
  }
  const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(scan.matcher.matchData());
  scan.counts.matchingLines++;
  NextMatch next(scan, subject);
  for (;;) {
    scan.counts.matches++;
    textRecordMatch(scan.out, ret, subject, ovector);
    if (!scan.settings.allMatches) return;
    ret = next();
    if (ret == PCRE2_ERROR_NOMATCH) return;
    if (ret < PCRE2_ERROR_NOMATCH) {
      recordError(scan, line, ret);
      return;
    }
  }
}

void scanJson(Scan &scan, std::string_view subject, long long offset, int ret) {
  const long long line = scan.counts.lines;
  if (ret < PCRE2_ERROR_NOMATCH) {
    jsonRecordError(scan.out, line, ret);
    recordError(scan, line, ret);
    return;
  }
  const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(scan.matcher.matchData());
  scan.counts.matchingLines++;
  scan.counts.reported++;
  jsonRecordStart(scan.out, line, offset, subject);
  NextMatch next(scan, subject);
  for (bool first = true;; first = false) {
    scan.counts.matches++;
    jsonRecordMatch(scan.out, first, subject, ovector, *scan.settings.pattern);
    if (!scan.settings.allMatches) break;
    ret = next();
    if (ret < PCRE2_ERROR_NOMATCH) {
      jsonRecordEnd(scan.out);
      jsonRecordError(scan.out, line, ret);
      recordError(scan, line, ret);
      return;
    }
    if (ret == PCRE2_ERROR_NOMATCH) break;
  }
  jsonRecordEnd(scan.out);
}

}  // namespace

void scanPiece(Scan &scan, std::string_view piece, long long offset) {
  scan.counts.lines++;
  // The subject ends at the first NUL, whatever the read took in past it.
  const std::string_view subject = piece.substr(0, std::min(piece.find('\0'), piece.size()));
  const int ret = scan.matcher.match(subject, 0, 0);
  if (ret == PCRE2_ERROR_NOMATCH) return;
  if (scan.settings.format == Format::json) {
    scanJson(scan, subject, offset, ret);
  } else {
    scanText(scan, subject, ret);
  }
}

void reportMatchError(long long line, int code) {
  fprintf(stderr, "logmatch: line %lld: match error %d: %s\n", line, code,
          errorMessage(code).c_str());
}

void reportMatchErrorCount(long long errors) {
  if (errors > kErrorLinesMax) {
    fprintf(stderr, "logmatch: %lld lines met a match error, the first %lld shown\n", errors,
            kErrorLinesMax);
  }
}

}  // namespace logmatch
