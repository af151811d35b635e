// logmatch: runs a regular expression over every line of a log file and
// reports each matching line with its offsets and captured substrings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

const char *versionStr = "TeskVersion 1.0";

namespace {

template <auto Release>
struct Deleter {
  template <typename T>
  void operator()(T *handle) const {
    Release(handle);
  }
};
using CodePtr = std::unique_ptr<pcre2_code, Deleter<&pcre2_code_free>>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, Deleter<&pcre2_match_data_free>>;
using FilePtr = std::unique_ptr<FILE, Deleter<&fclose>>;

// The whole match and capture groups 1 to 9; a match in which a higher group
// takes part yields 0.
constexpr uint32_t kOffsetPairs = 10;
// One byte of each 4096-byte buffer stays spare: reads hold at most 4094
// characters plus the NUL, and a copied substring fits the same way.
constexpr int kBufferSize = 4096;
constexpr int kReadLimit = kBufferSize - 1;
constexpr PCRE2_SIZE kCopyLimit = kBufferSize - 1;
constexpr int kNoMatch = -1;

// Big stdio buffers set up once: the scan is dominated by reading the log and,
// when many lines match, by writing the report.
char logReadBuffer[1 << 20];
char reportWriteBuffer[1 << 18];

// Offsets print as the signed ints of the classic offset vector: an unset one is -1.
int classicOffset(PCRE2_SIZE offset) {
  return offset == PCRE2_UNSET ? -1 : static_cast<int>(offset);
}

CodePtr compilePattern(const char *re) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re), PCRE2_ZERO_TERMINATED, 0, &errorCode,
                             &errorOffset, nullptr));
  if (!code) {
    // 256 bytes hold every message the library has.
    PCRE2_UCHAR errorText[256];
    pcre2_get_error_message(errorCode, errorText, sizeof errorText);
    fprintf(stderr, "pcre_compile failed '%s'\n", reinterpret_cast<const char *>(errorText));
  }
  return code;
}

// Matches one subject, through the JIT code when the pattern has it.
class LineMatcher {
 public:
  explicit LineMatcher(pcre2_code *code)
      : code_(code), matchData_(pcre2_match_data_create(kOffsetPairs, nullptr)) {
#ifndef LOGMATCH_NO_JIT
    // Without JIT support (or when it fails) the interpreter gives the same results.
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
#endif
  }

  bool ready() const { return matchData_ != nullptr; }
  pcre2_match_data *matchData() const { return matchData_.get(); }

  int match(std::string_view subject) {
    const auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    if (jit_) return pcre2_jit_match(code_, text, subject.size(), 0, 0, matchData_.get(), nullptr);
    return pcre2_match(code_, text, subject.size(), 0, 0, matchData_.get(), nullptr);
  }

 private:
  pcre2_code *code_;
  MatchDataPtr matchData_;
  bool jit_ = false;
};

void reportMatch(int line, int ret, std::string_view subject, pcre2_match_data *matchData,
                 char (&substring)[kBufferSize]) {
  printf("\nLine %d matches %d '", line, ret);
  fwrite(subject.data(), 1, subject.size(), stdout);
  fputs("'\n", stdout);
  // A matcher error (match or stack limit hit) leaves the offsets of an
  // earlier line in the match data: nothing of them belongs to this line.
  if (ret < kNoMatch) return;

  const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(matchData);
  printf("Match is substring %d:%d\n", classicOffset(ovector[0]), classicOffset(ovector[1]));
  for (int i = 1; i < ret; i++) {
    // A group that did not take part copies nothing; it prints as empty text.
    substring[0] = '\0';
    PCRE2_SIZE length = kCopyLimit;
    pcre2_substring_copy_bynumber(matchData, static_cast<uint32_t>(i),
                                  reinterpret_cast<PCRE2_UCHAR *>(substring), &length);
    printf("Substring %d is '%s'\n", i, substring);
  }
}

}  // namespace

int scan_file(const char *filename, const char *re) {
  int line = 0;
  int match = 0;
  if (filename == nullptr || re == nullptr) {
    fprintf(stderr, "scan_file: invalid args\n");
    return -1;
  }

  CodePtr p = compilePattern(re);
  if (!p) return -1;
  LineMatcher matcher(p.get());
  if (!matcher.ready()) {
    fprintf(stderr, "scan_file: out of memory\n");
    return -1;
  }

  FilePtr file(fopen(filename, "r"));
  if (!file) {
    perror("fopen file failed");
    return -1;
  }
  setvbuf(file.get(), logReadBuffer, _IOFBF, sizeof logReadBuffer);

  char buffer[kBufferSize];
  char substring[kBufferSize];
  // A read error ends the loop like the end of the file: the counts so far are printed.
  while (fgets(buffer, kReadLimit, file.get()) != nullptr) {
    line++;
    // The subject ends at the first NUL, whatever fgets read past it.
    const std::string_view subject(buffer, strlen(buffer));
    const int ret = matcher.match(subject);
    if (ret == kNoMatch) continue;
    reportMatch(line, ret, subject, matcher.matchData(), substring);
    match++;
  }
  file.reset();
  printf("read %d lines, %d matches\n", line, match);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "Usage: %s filename regex\n\n", argc > 0 ? argv[0] : "logmatch");
    fprintf(stderr,
            "This program uses the same PCRE library, that Orrery uses, and will allow you to "
            "test regular expressions against logfiles\n");
    return 0;
  }

  struct stat info;
  if (stat(argv[1], &info) != 0) {
    fprintf(stderr, "failed to stat %s, %d\n", argv[1], errno);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    fprintf(stderr, "%s is not a regular file\n", argv[1]);
    return -1;
  }

  setvbuf(stdout, reportWriteBuffer, _IOFBF, sizeof reportWriteBuffer);
  scan_file(argv[1], argv[2]);
  return 0;
}
