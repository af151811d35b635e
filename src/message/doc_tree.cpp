// Reading a document for the decoder: libxml2's parser with handlers of our
// own that build the small tree the message walk needs.
#include "doc_tree.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "buffers.h"
#include "diag_sink.h"
#include "handles.h"
#include "printable.h"
#include "value_pieces.h"

namespace tarn::detail {

TextBlock::~TextBlock() { std::free(data_); }

bool TextBlock::reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  auto *grown = static_cast<char *>(std::realloc(data_, capacity));
  if (grown == nullptr) return false;
  // Before the new part is first written. Only the whole huge pages inside
  // are advised, which splits the mapping: realloc can no longer move it
  // without copying, so a long text is given its room up front.
  adviseHugePages(grown, capacity);
  data_ = grown;
  capacity_ = capacity;
  return true;
}

bool TextBlock::append(const char *text, size_t len) {
  const size_t needed = size_ + len + 1;
  if (needed > capacity_ && !reserve(std::max({needed, 2 * capacity_, size_t{64}}))) return false;
  std::memcpy(data_ + size_, text, len);
  size_ += len;
  data_[size_] = '\0';
  return true;
}

void TextBlock::shrinkToFit() {
  const size_t wanted = size_ + 2;
  if (data_ == nullptr || capacity_ <= wanted) return;
  // Shrinking in place; should it fail, the larger block serves as well.
  auto *shrunk = static_cast<char *>(std::realloc(data_, wanted));
  if (shrunk == nullptr) return;
  data_ = shrunk;
  capacity_ = wanted;
}

u_char *TextBlock::release() {
  const size_t wanted = size_ + 2;
  if (data_ != nullptr && capacity_ < wanted) {
    auto *grown = static_cast<char *>(std::realloc(data_, wanted));
    if (grown == nullptr) {
      std::free(data_);
      data_ = nullptr;
    } else {
      data_ = grown;
    }
  }
  shrinkToFit();
  char *block = data_;
  if (block != nullptr) {
    block[size_] = '\0';
    block[size_ + 1] = '\0';
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return reinterpret_cast<u_char *>(block);
}

}  // namespace tarn::detail

namespace {

using tarn::detail::DocNode;
using tarn::detail::DocTree;
using tarn::detail::TextBlock;
using tarn::detail::XmlParserCtxtPtr;

// Huge: values have no size limit but memory. Nonet: a document never makes
// us fetch anything. Entity substitution, DTD loading, validation and
// XInclude stay off.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_HUGE;

// A message nests six elements deep; anything far deeper is hostile, and
// Huge would otherwise lift libxml2's own depth limit.
constexpr int kMaxElementDepth = 48;

constexpr const char *kDocTypeRefused = "document type declarations are not accepted";

// libxml2 copies a document it reads from memory (before 2.12 whole, later
// a piece at a time as from a file), so it is handed over through a reader
// of our own, a few kilobytes at a time. The reader also notes any byte
// outside ASCII as it goes, for documents that declare ASCII.
struct MemoryReader {
  const u_char *next;
  size_t left;
  bool sawHighByte = false;
};

bool hasHighByte(const u_char *bytes, size_t size) {
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  size_t i = 0;
  uint64_t any = 0;
  for (; i + sizeof any <= size; i += sizeof any) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    any |= word;
  }
  for (; i < size; ++i) any |= bytes[i];
  return (any & kHighBits) != 0;
}

int readFromMemory(void *context, char *buffer, int len) {
  auto *reader = static_cast<MemoryReader *>(context);
  const size_t n = std::min(reader->left, static_cast<size_t>(len));
  std::memcpy(buffer, reader->next, n);
  // Read while the bytes are at hand.
  if (!reader->sawHighByte) reader->sawHighByte = hasHighByte(reader->next, n);
  reader->next += n;
  reader->left -= n;
  return static_cast<int>(n);
}

// A text that grows past this size is given room for the rest of the
// document at once (the realloc of a large block moves its pages, no copy),
// and the room it does not use is given back when its run ends.
constexpr size_t kLongText = size_t{1} << 20;
// What the parser may hold beyond the reader's position.
constexpr size_t kParserLookahead = size_t{1} << 20;

struct Builder {
  xmlParserCtxt *ctxt = nullptr;
  const u_char *doc = nullptr;
  size_t size = 0;
  const MemoryReader *reader = nullptr;
  DocTree *tree = nullptr;
  DocNode *current = nullptr;
  // The text node that character data last went to, while its run lasts.
  DocNode *openText = nullptr;
  int depth = 0;
  // Refused, or out of memory: the parse is over and fails.
  bool failed = false;
  // Where the error reports last found a line: reports come in document
  // order, so each line start is looked for once.
  int reportedLine = 1;
  size_t reportedLineStart = 0;
};

// The handlers find the read in progress here rather than through the
// parser's user data: libxml2's default error reports take that user data
// for the parser context, and it must stay so for them to print as usual.
thread_local Builder *activeBuilder = nullptr;

class ActiveBuilder {
 public:
  explicit ActiveBuilder(Builder *b) : previous_(activeBuilder) { activeBuilder = b; }
  ~ActiveBuilder() { activeBuilder = previous_; }
  ActiveBuilder(const ActiveBuilder &) = delete;
  ActiveBuilder &operator=(const ActiveBuilder &) = delete;

 private:
  Builder *previous_;
};

void stop(Builder *b, const char *why) {
  if (why != nullptr) tarn::detail::diagPrintf(stderr, "parseTarnMessage: %s\n", why);
  b->failed = true;
  xmlStopParser(b->ctxt);
}

// Runs one handler's work on the read in progress; a failed allocation ends
// the parse instead of unwinding through libxml2.
template <typename Work>
void withBuilder(Work work) {
  Builder *b = activeBuilder;
  if (b == nullptr || b->failed) return;
  try {
    work(b);
  } catch (...) {
    stop(b, nullptr);
  }
}

const char *text(const xmlChar *s) { return reinterpret_cast<const char *>(s); }

// A name whose prefix no namespace declares keeps the prefix, as libxml2's
// own tree does.
std::string qualifiedName(const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri) {
  if (prefix == nullptr || uri != nullptr) return text(localname);
  return std::string(text(prefix)) + ":" + text(localname);
}

DocNode *newNode(Builder *b, DocNode::Kind kind) { return &b->tree->nodes.emplace_back(kind); }

void appendChild(DocNode *parent, DocNode *node) {
  node->parent = parent;
  if (parent->lastChild != nullptr) {
    parent->lastChild->next = node;
  } else {
    parent->firstChild = node;
  }
  parent->lastChild = node;
}

// Any event but character data ends the run of text in progress.
void endTextRun(Builder *b) {
  if (b->openText == nullptr) return;
  if (b->openText->text.capacity() > kLongText) b->openText->text.shrinkToFit();
  b->openText = nullptr;
}

// Comments, processing instructions and references inside an element; those
// outside the root are of no interest.
void addMarkup(Builder *b, DocNode::Kind kind, const xmlChar *name) {
  endTextRun(b);
  if (b->current == nullptr) return;
  DocNode *node = newNode(b, kind);
  if (name != nullptr) node->name = text(name);
  appendChild(b->current, node);
  b->current->hasNonBlank = true;
}

bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Character data joins the element's last child when that is text of the same
// kind, as in libxml2's tree.
void addText(Builder *b, DocNode::Kind kind, const xmlChar *ch, int len) {
  DocNode *parent = b->current;
  if (parent == nullptr || len < 0) return;
  DocNode *node = parent->lastChild;
  if (node == nullptr || node->kind != kind) {
    node = newNode(b, kind);
    // A value read whole needs the text of every piece.
    node->keepsText =
        !parent->hasNonBlank || (tarn::detail::valuePiecesJoined() && parent->name == "varvalue");
    appendChild(parent, node);
  }
  if (node != b->openText) {
    endTextRun(b);
    b->openText = node;
  }
  const std::string_view run(text(ch), static_cast<size_t>(len));
  if (node->blank && !std::all_of(run.begin(), run.end(), isBlankChar)) {
    node->blank = false;
    parent->hasNonBlank = true;
  }
  if (!node->keepsText) return;
  TextBlock &block = node->text;
  const size_t needed = block.size() + run.size() + 1;
  if (needed > block.capacity() && needed > kLongText) {
    // The run cannot outgrow the document, bar references and encodings
    // that lengthen it; append grows further should it do so.
    block.reserve(needed + b->reader->left + kParserLookahead);
  }
  if (!block.append(run.data(), run.size())) stop(b, nullptr);
}

void onStartElement(void *, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri,
                    int, const xmlChar **, int nbAttributes, int, const xmlChar **attributes) {
  withBuilder([&](Builder *b) {
    endTextRun(b);
    if (b->depth >= kMaxElementDepth) {
      stop(b, "elements nested too deeply");
      return;
    }
    DocNode *node = newNode(b, DocNode::Kind::element);
    node->name = qualifiedName(localname, prefix, uri);
    if (nbAttributes > 0) {
      // localname, prefix, URI, value and end of value. A '&' in the value
      // may arrive as "&#38;"; nothing read from these values tells the two
      // apart.
      node->hasAttribute = true;
      node->attributeName = qualifiedName(attributes[0], attributes[1], attributes[2]);
      node->attributeValue.assign(text(attributes[3]),
                                  static_cast<size_t>(attributes[4] - attributes[3]));
    }
    if (b->current != nullptr) {
      appendChild(b->current, node);
      b->current->hasNonBlank = true;
    } else if (b->tree->root == nullptr) {
      b->tree->root = node;
    }
    b->current = node;
    ++b->depth;
  });
}

void onEndElement(void *, const xmlChar *, const xmlChar *, const xmlChar *) {
  withBuilder([](Builder *b) {
    endTextRun(b);
    if (b->current == nullptr) return;
    b->current = b->current->parent;
    --b->depth;
  });
}

void onCharacters(void *, const xmlChar *ch, int len) {
  withBuilder([&](Builder *b) { addText(b, DocNode::Kind::text, ch, len); });
}

void onCData(void *, const xmlChar *value, int len) {
  withBuilder([&](Builder *b) { addText(b, DocNode::Kind::cdata, value, len); });
}

void onComment(void *, const xmlChar *) {
  withBuilder([](Builder *b) { addMarkup(b, DocNode::Kind::comment, nullptr); });
}

void onInstruction(void *, const xmlChar *target, const xmlChar *) {
  withBuilder([&](Builder *b) { addMarkup(b, DocNode::Kind::instruction, target); });
}

void onReference(void *, const xmlChar *name) {
  withBuilder([&](Builder *b) { addMarkup(b, DocNode::Kind::reference, name); });
}

// Whether the document's type declaration opens an internal subset: its
// prolog read as ASCII, past the XML declaration, comments and processing
// instructions. Documents in other encodings are left to the declaration
// hooks below.
bool opensInternalSubset(std::string_view doc) {
  size_t pos = doc.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (pos < doc.size()) {
    if (isBlankChar(doc[pos])) {
      ++pos;
    } else if (doc.compare(pos, 2, "<?") == 0) {
      pos = doc.find("?>", pos + 2);
      if (pos == std::string_view::npos) return false;
      pos += 2;
    } else if (doc.compare(pos, 4, "<!--") == 0) {
      pos = doc.find("-->", pos + 4);
      if (pos == std::string_view::npos) return false;
      pos += 3;
    } else if (doc.compare(pos, 9, "<!DOCTYPE") == 0) {
      for (pos += 9; pos < doc.size(); ++pos) {
        const char c = doc[pos];
        if (c == '[') return true;
        if (c == '>') return false;
        if (c == '"' || c == '\'') {
          pos = doc.find(c, pos + 1);
          if (pos == std::string_view::npos) return false;
        }
      }
      return false;
    } else {
      return false;
    }
  }
  return false;
}

// Messages carry a bare "<!DOCTYPE tarn>". Declarations and external
// identifiers are refused before libxml2 reads any of them, so entity
// amplification and external entities never come into play.
void onDocType(void *, const xmlChar *, const xmlChar *externalId, const xmlChar *systemId) {
  withBuilder([&](Builder *b) {
    const std::string_view doc(reinterpret_cast<const char *>(b->doc), b->size);
    if (externalId != nullptr || systemId != nullptr || opensInternalSubset(doc)) {
      stop(b, kDocTypeRefused);
    }
  });
}

void refuseDeclaration() {
  withBuilder([](Builder *b) { stop(b, kDocTypeRefused); });
}
void onEntityDecl(void *, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *) {
  refuseDeclaration();
}
void onNotationDecl(void *, const xmlChar *, const xmlChar *, const xmlChar *) {
  refuseDeclaration();
}
void onAttributeDecl(void *, const xmlChar *, const xmlChar *, int, int, const xmlChar *,
                     xmlEnumeration *values) {
  // The handler owns the list of enumerated values.
  xmlFreeEnumeration(values);
  refuseDeclaration();
}
void onElementDecl(void *, const xmlChar *, int, xmlElementContent *) { refuseDeclaration(); }
void onUnparsedEntityDecl(void *, const xmlChar *, const xmlChar *, const xmlChar *,
                          const xmlChar *) {
  refuseDeclaration();
}
xmlEntity *onParameterEntity(void *, const xmlChar *) {
  refuseDeclaration();
  return nullptr;
}

#if LIBXML_VERSION >= 21200
using XmlErrorArg = const xmlError *;
#else
using XmlErrorArg = xmlError *;
#endif

// The line of the document on which the parser stopped, as libxml2's own
// report shows it, at most kContextBytes around the place, and how many of
// its bytes come before the place.
constexpr size_t kContextBytes = 80;
std::string_view contextAround(Builder *b, int line, int column, size_t *before) {
  const std::string_view doc(reinterpret_cast<const char *>(b->doc), b->size);
  if (line < b->reportedLine) {
    b->reportedLine = 1;
    b->reportedLineStart = 0;
  }
  size_t start = b->reportedLineStart;
  for (int l = b->reportedLine; l < line && start < doc.size(); ++l) {
    const size_t end = doc.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
    b->reportedLine = l + 1;
    b->reportedLineStart = start;
  }
  // Only the bytes around the place are looked at: a document may be one
  // line of many megabytes.
  const size_t column0 = static_cast<size_t>(column > 1 ? column - 1 : 0);
  size_t at = std::min(start + std::min(column0, doc.size()), doc.size());
  if (at - start > kContextBytes / 2) start = at - kContextBytes / 2;
  std::string_view window = doc.substr(start, kContextBytes);
  window = window.substr(0, window.find_first_of("\r\n"));
  at = std::min(at, start + window.size());
  *before = at - start;
  return window;
}

// libxml2's report of a parse error, in its own words and layout, with the
// document's bytes and the message escaped: both may be the peer's.
void onParserError(void *, XmlErrorArg error) {
  if (error == nullptr) return;
  std::string message = error->message != nullptr ? error->message : "";
  while (!message.empty() && message.back() == '\n') message.pop_back();
  const char *domain = error->domain == XML_FROM_NAMESPACE ? "namespace " : "parser ";
  const char *level = error->level == XML_ERR_WARNING ? "warning" : "error";
  tarn::detail::diagPrintf(stderr, "Entity: line %d: %s%s : %s\n", error->line, domain, level,
                           tarn::detail::escapeControls(message).c_str());
  Builder *b = activeBuilder;
  if (b == nullptr || b->doc == nullptr) return;
  size_t before = 0;
  const std::string_view context = contextAround(b, error->line, error->int2, &before);
  const std::string shownBefore = tarn::detail::escapeControls(context.substr(0, before));
  tarn::detail::diagPrintf(stderr, "%s\n%*s^\n", tarn::detail::escapeControls(context).c_str(),
                           static_cast<int>(shownBefore.size()), "");
}

xmlSAXHandler decoderHandlers() {
  xmlSAXHandler defaults;
  std::memset(&defaults, 0, sizeof defaults);
  xmlSAXVersion(&defaults, 2);
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  // Parse errors are reported as libxml2's default handlers would, but
  // through a handler of ours that escapes the peer's bytes; it takes every
  // report of the parse.
  sax.warning = defaults.warning;
  sax.error = defaults.error;
  sax.fatalError = defaults.fatalError;
  sax.serror = onParserError;
  sax.internalSubset = onDocType;
  sax.entityDecl = onEntityDecl;
  sax.notationDecl = onNotationDecl;
  sax.attributeDecl = onAttributeDecl;
  sax.elementDecl = onElementDecl;
  sax.unparsedEntityDecl = onUnparsedEntityDecl;
  sax.getParameterEntity = onParameterEntity;
  sax.startElementNs = onStartElement;
  sax.endElementNs = onEndElement;
  sax.characters = onCharacters;
  // libxml2 tells blank runs apart from other text only when the two
  // handlers differ; keeping them equal keeps every run as text.
  sax.ignorableWhitespace = onCharacters;
  sax.cdataBlock = onCData;
  sax.comment = onComment;
  sax.processingInstruction = onInstruction;
  sax.reference = onReference;
  return sax;
}

// Whether the XML declaration names ASCII as the encoding, as our own
// messages do.
bool declaresAscii(std::string_view doc) {
  if (doc.substr(0, 6) != "<?xml " && doc.substr(0, 6) != "<?xml\t" &&
      doc.substr(0, 6) != "<?xml\n" && doc.substr(0, 6) != "<?xml\r") {
    return false;
  }
  const std::string_view decl = doc.substr(0, doc.find("?>"));
  size_t pos = decl.find("encoding");
  if (pos == std::string_view::npos) return false;
  pos += 8;
  while (pos < decl.size() && (isBlankChar(decl[pos]) || decl[pos] == '=')) ++pos;
  if (pos >= decl.size() || (decl[pos] != '"' && decl[pos] != '\'')) return false;
  const size_t end = decl.find(decl[pos], pos + 1);
  if (end == std::string_view::npos) return false;
  std::string name(decl.substr(pos + 1, end - pos - 1));
  for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name == "US-ASCII" || name == "ASCII";
}

// One pass of libxml2's parser over the document into tree.
bool parseInto(const u_char *membuf, size_t size, int options, DocTree *tree, bool *sawHighByte) {
  xmlSAXHandler sax = decoderHandlers();
  MemoryReader reader{membuf, size};
  tarn::detail::initXmlOnce();
  XmlParserCtxtPtr ctxt(xmlCreateIOParserCtxt(&sax, nullptr, readFromMemory, nullptr, &reader,
                                              XML_CHAR_ENCODING_NONE));
  if (ctxt == nullptr) return false;
  xmlCtxtUseOptions(ctxt.get(), options);
  Builder builder;
  builder.ctxt = ctxt.get();
  builder.doc = membuf;
  builder.size = size;
  builder.reader = &reader;
  builder.tree = tree;
  const ActiveBuilder active(&builder);
  const bool wellFormed = xmlParseDocument(ctxt.get()) == 0;
  *sawHighByte = reader.sawHighByte;
  return wellFormed && !builder.failed;
}

}  // namespace

namespace tarn::detail {

bool readDocTree(const u_char *membuf, int bufsize, DocTree *tree) {
  if (membuf == nullptr || bufsize <= 0 || tree == nullptr) return false;
  const auto size = static_cast<size_t>(bufsize);
  xmlInitParser();
  // Honouring a declared ASCII would make libxml2 convert the whole document
  // as it reads it, where reading it as UTF-8 gives the same text. A byte
  // outside ASCII breaks the declaration: should the document still have
  // read as UTF-8, it is read once more as declared, for libxml2 to report.
  const bool ascii = declaresAscii({reinterpret_cast<const char *>(membuf), size});
  bool sawHighByte = false;
  const int options = ascii ? kParseOptions | XML_PARSE_IGNORE_ENC : kParseOptions;
  if (!parseInto(membuf, size, options, tree, &sawHighByte)) return false;
  if (!ascii || !sawHighByte) return true;
  tree->root = nullptr;
  tree->nodes.clear();
  return parseInto(membuf, size, kParseOptions, tree, &sawHighByte);
}

}  // namespace tarn::detail
