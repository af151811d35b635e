// The decoder against a bare libxml2 parse of the same document: a Response
// carrying one 16 MiB and one 64 MiB value. Time is measured in process;
// peak memory in a forked child per case, so that each figure is that
// child's own high-water mark.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tarn/tarn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t kMiB = 1024 * 1024;
// The options the decoder parses with; for a document that declares ASCII,
// as this one does, it also ignores the declaration, which spares libxml2 a
// converted copy.
constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_HUGE;
constexpr int kAsciiOptions = kOptions | XML_PARSE_IGNORE_ENC;

void appendVariable(std::string &doc, const char *object, size_t valueSize) {
  doc += "<variable>\n<varname><mib>orrery</mib><object>";
  doc += object;
  doc += "</object><key/></varname>\n<varvalue vartype=\"binaryString\">";
  doc.append(valueSize, 'Q');
  doc += "</varvalue>\n</variable>\n";
}

// Reserved up front so that building it never holds a second copy.
std::string bigDocument() {
  std::string doc;
  doc.reserve(80 * kMiB + 1024);
  doc +=
      "<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE tarn>\n"
      "<tarn message-id=\"1136073700\">\n<Response>\n"
      "<error-status>noError</error-status>\n<error-index>0</error-index>\n<variableList>\n";
  appendVariable(doc, "smallGraph", 16 * kMiB);
  appendVariable(doc, "subGraph", 64 * kMiB);
  doc += "</variableList>\n</Response>\n</tarn>\n";
  return doc;
}

const u_char *bytes(const std::string &doc) { return reinterpret_cast<const u_char *>(doc.data()); }

bool decodeOnce(const std::string &doc) {
  auto pdu = std::make_unique<tarnPdu_t>();
  std::memset(pdu.get(), 0, sizeof(tarnPdu_t));
  const bool ok = parseTarnMessage(bytes(doc), static_cast<int>(doc.size()), pdu.get()) == 1 &&
                  pdu->numberVariables == 2 &&
                  static_cast<size_t>(pdu->varListTail->valueStrLen) == 64 * kMiB;
  tarnPduCleanup(pdu.get());
  return ok;
}

bool bareParseOnce(const std::string &doc, int options) {
  xmlDocPtr tree =
      xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, options);
  const bool ok = tree != nullptr;
  xmlFreeDoc(tree);
  return ok;
}

void BM_ParseTarnMessage(benchmark::State &state) {
  const std::string doc = bigDocument();
  for (auto _ : state) {
    auto pdu = std::make_unique<tarnPdu_t>();
    std::memset(pdu.get(), 0, sizeof(tarnPdu_t));
    if (parseTarnMessage(bytes(doc), static_cast<int>(doc.size()), pdu.get()) != 1) {
      state.SkipWithError("decode failed");
      break;
    }
    state.PauseTiming();
    tarnPduCleanup(pdu.get());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_MiB"] = static_cast<double>(doc.size()) / kMiB;
}

// Argument 0: the decoder's base options; 1: with the declared encoding
// ignored as well, as the decoder parses this ASCII document.
void BM_BareXmlReadMemory(benchmark::State &state) {
  const std::string doc = bigDocument();
  const int options = state.range(0) == 0 ? kOptions : kAsciiOptions;
  for (auto _ : state) {
    xmlDocPtr tree =
        xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, options);
    if (tree == nullptr) {
      state.SkipWithError("parse failed");
      break;
    }
    xmlFreeDoc(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_MiB"] = static_cast<double>(doc.size()) / kMiB;
}

enum class Case { kNothing, kBuildOnly, kBare, kBareIgnoringEncoding, kDecode };

// Runs one case in a child and returns its peak resident set in KiB, or -1.
long childPeakKiB(Case what) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    bool ok = true;
    if (what != Case::kNothing) {
      const std::string doc = bigDocument();
      if (what == Case::kBare) ok = bareParseOnce(doc, kOptions);
      if (what == Case::kBareIgnoringEncoding) ok = bareParseOnce(doc, kAsciiOptions);
      if (what == Case::kDecode) ok = decodeOnce(doc);
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

// Peak memory of a child doing the case, less what a child doing nothing
// starts with (the benchmark process it was forked from).
void BM_PeakMemory(benchmark::State &state) {
  const auto what = static_cast<Case>(state.range(0));
  long peak = 0;
  long inherited = 0;
  for (auto _ : state) {
    inherited = childPeakKiB(Case::kNothing);
    peak = childPeakKiB(what);
    if (peak < 0 || inherited < 0) {
      state.SkipWithError("child failed");
      break;
    }
  }
  const double docMiB = static_cast<double>(bigDocument().size()) / kMiB;
  const double usedMiB = static_cast<double>(peak - inherited) / 1024;
  state.counters["doc_MiB"] = docMiB;
  state.counters["peak_MiB"] = usedMiB;
  state.counters["peak_per_doc"] = usedMiB / docMiB;
}

// Memory first, while this process still holds no large document.
BENCHMARK(BM_PeakMemory)
    ->ArgName("case")
    ->Arg(static_cast<int>(Case::kBuildOnly))
    ->Arg(static_cast<int>(Case::kBare))
    ->Arg(static_cast<int>(Case::kBareIgnoringEncoding))
    ->Arg(static_cast<int>(Case::kDecode))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareXmlReadMemory)
    ->ArgName("ignore_encoding")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(BM_ParseTarnMessage)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
