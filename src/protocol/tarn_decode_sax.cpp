// Reading a document for the decoder: libxml2's push parser with handlers of
// our own that build the small tree the message walk needs.
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "detail/buffers.h"
#include "detail/doc_tree.h"
#include "detail/handles.h"

namespace tarn::detail {

TextBlock::~TextBlock() { std::free(data_); }

bool TextBlock::append(const char *text, size_t len) {
  const size_t needed = size_ + len + 1;
  if (needed > capacity_) {
    // Doubling keeps the copies of a long value to a few; realloc moves the
    // pages of a large block rather than copying them.
    const size_t capacity = std::max({needed, 2 * capacity_, size_t{64}});
    auto *grown = static_cast<char *>(std::realloc(data_, capacity));
    if (grown == nullptr) return false;
    adviseHugePages(grown, capacity);
    data_ = grown;
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, text, len);
  size_ += len;
  data_[size_] = '\0';
  return true;
}

u_char *TextBlock::release() {
  const size_t wanted = size_ + 2;
  char *block = data_;
  if (block != nullptr && capacity_ != wanted) {
    // Shrinking can fail only to leave the block as it was, which is still
    // large enough; growing by the one spare byte can fail outright.
    char *resized = static_cast<char *>(std::realloc(block, wanted));
    if (resized != nullptr) {
      block = resized;
    } else if (capacity_ < wanted) {
      std::free(block);
      block = nullptr;
    }
  }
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

// Huge: values have no size limit but memory. Nonet: a document never makes
// us fetch anything. Entity substitution, DTD loading, validation and
// XInclude stay off.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_HUGE;

// A message nests six elements deep; anything far deeper is hostile, and
// Huge would otherwise lift libxml2's own depth limit.
constexpr int kMaxElementDepth = 48;

// The document goes to the parser in pieces of this size, so that it never
// holds a copy of the whole.
constexpr size_t kChunkSize = size_t{256} << 10;

constexpr const char *kDocTypeRefused = "document type declarations are not accepted";

struct Builder {
  xmlParserCtxt *ctxt = nullptr;
  const u_char *doc = nullptr;
  size_t size = 0;
  DocTree *tree = nullptr;
  DocNode *current = nullptr;
  int depth = 0;
  // Refused, or out of memory: the parse is over and fails.
  bool failed = false;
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
  if (why != nullptr) std::fprintf(stderr, "parseTarnMessage: %s\n", why);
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

// Comments, processing instructions and references inside an element; those
// outside the root are of no interest.
void addMarkup(Builder *b, DocNode::Kind kind, const xmlChar *name) {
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
    node->keepsText = !parent->hasNonBlank;
    appendChild(parent, node);
  }
  const std::string_view run(text(ch), static_cast<size_t>(len));
  if (node->blank && !std::all_of(run.begin(), run.end(), isBlankChar)) {
    node->blank = false;
    parent->hasNonBlank = true;
  }
  if (node->keepsText && !node->text.append(run.data(), run.size())) stop(b, nullptr);
}

void onStartElement(void *, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri,
                    int, const xmlChar **, int nbAttributes, int, const xmlChar **attributes) {
  withBuilder([&](Builder *b) {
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

xmlSAXHandler decoderHandlers() {
  xmlSAXHandler defaults;
  std::memset(&defaults, 0, sizeof defaults);
  xmlSAXVersion(&defaults, 2);
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  // Parse errors are reported by libxml2's default handlers.
  sax.warning = defaults.warning;
  sax.error = defaults.error;
  sax.fatalError = defaults.fatalError;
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

bool isAllAscii(const u_char *bytes, size_t size) {
  // Or-ing whole blocks lets the compiler vectorise the scan.
  constexpr size_t kBlock = 4096;
  for (size_t start = 0; start < size; start += kBlock) {
    const size_t end = std::min(size, start + kBlock);
    u_char any = 0;
    for (size_t i = start; i < end; ++i) any |= bytes[i];
    if ((any & 0x80) != 0) return false;
  }
  return true;
}

}  // namespace

namespace tarn::detail {

bool readDocTree(const u_char *membuf, int bufsize, DocTree *tree) {
  if (membuf == nullptr || bufsize <= 0 || tree == nullptr) return false;
  const auto size = static_cast<size_t>(bufsize);
  int options = kParseOptions;
  // Every ASCII-compatible encoding reads ASCII bytes as UTF-8 does. Honouring
  // the declared "US-ASCII" would make libxml2 convert the whole document as
  // it reads it, so the declaration is ignored for documents made of ASCII
  // bytes only.
  if (isAllAscii(membuf, size)) options |= XML_PARSE_IGNORE_ENC;
  xmlInitParser();
  xmlSAXHandler sax = decoderHandlers();
  XmlParserCtxtPtr ctxt(xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr));
  if (ctxt == nullptr) return false;
  xmlCtxtUseOptions(ctxt.get(), options);
  Builder builder;
  builder.ctxt = ctxt.get();
  builder.doc = membuf;
  builder.size = size;
  builder.tree = tree;
  const ActiveBuilder active(&builder);
  int rc = 0;
  for (size_t offset = 0; rc == 0 && !builder.failed && offset < size;) {
    const size_t n = std::min(kChunkSize, size - offset);
    const bool last = offset + n == size;
    rc = xmlParseChunk(ctxt.get(), reinterpret_cast<const char *>(membuf + offset),
                       static_cast<int>(n), last ? 1 : 0);
    offset += n;
  }
  return rc == 0 && !builder.failed;
}

}  // namespace tarn::detail
