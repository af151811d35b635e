// The message decoder: a TARN document in memory (or in a file) into a
// tarnPdu_t record with a heap list of variables.
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <tarn/tarn.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "detail/buffers.h"
#include "detail/diag.h"
#include "detail/handles.h"
#include "detail/message_types.h"
#include "detail/numparse.h"
#include "detail/var_list.h"

namespace {

using tarn::detail::isTableRequest;

using tarn::detail::MallocPtr;
using tarn::detail::XmlDocPtr;
using tarn::detail::XmlParserCtxtPtr;

constexpr int kMinDocumentSize = 25;
constexpr int kDumpedBytes = 32;

// Huge: values have no size limit but memory, and libxml2 otherwise refuses a
// text node over 10,000,000 bytes. Nonet: a document never makes us fetch
// anything. Entity substitution, DTD loading, validation and XInclude stay off.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_HUGE;

// A message nests six elements deep; anything far deeper is hostile, and
// Huge would otherwise lift libxml2's own depth limit.
constexpr int kMaxElementDepth = 48;

// What the parser hooks decided about the document being read.
struct ParseGuard {
  bool refused = false;
  // The text node whose content block the hooks grow (see keepText), the
  // length of its text and the size of the block.
  xmlNode *ownText = nullptr;
  size_t ownLength = 0;
  size_t ownCapacity = 0;
};

void refuseDocument(xmlParserCtxtPtr ctxt, const char *why) {
  std::fprintf(stderr, "parseTarnMessage: %s\n", why);
  static_cast<ParseGuard *>(ctxt->_private)->refused = true;
  // Stopping alone leaves the document marked well formed.
  ctxt->wellFormed = 0;
  xmlStopParser(ctxt);
}

// Messages carry a bare "<!DOCTYPE tarn>". Declarations and external
// identifiers are refused before libxml2 reads any of them, so entity
// amplification and external entities never come into play.
void guardDocType(void *ctx, const xmlChar *name, const xmlChar *externalId,
                  const xmlChar *systemId) {
  auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  // libxml2 calls this hook with the input positioned after the name and any
  // external identifier, so a '[' there opens an internal subset.
  const bool internalSubset =
      ctxt->input != nullptr && ctxt->input->cur != nullptr && *ctxt->input->cur == '[';
  if (externalId != nullptr || systemId != nullptr || internalSubset) {
    refuseDocument(ctxt, "document type declarations are not accepted");
    return;
  }
  xmlSAX2InternalSubset(ctx, name, externalId, systemId);
}

void guardDepth(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri,
                int nbNamespaces, const xmlChar **namespaces, int nbAttributes, int nbDefaulted,
                const xmlChar **attributes) {
  auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (ctxt->nodeNr >= kMaxElementDepth) {
    refuseDocument(ctxt, "elements nested too deeply");
    return;
  }
  xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                        nbDefaulted, attributes);
}

// libxml2's allocators are the C library's own (nobody installed others with
// xmlMemSetup or xmlGcMemSetup), so a block can pass between the tree and our
// records and be reallocated or released on either side.
bool libxmlAllocatesWithMalloc() {
  xmlFreeFunc freeFn = nullptr;
  xmlMallocFunc mallocFn = nullptr;
  xmlMallocFunc atomicFn = nullptr;
  xmlReallocFunc reallocFn = nullptr;
  xmlStrdupFunc strdupFn = nullptr;
  if (xmlGcMemGet(&freeFn, &mallocFn, &atomicFn, &reallocFn, &strdupFn) != 0) return false;
  return freeFn == &std::free && mallocFn == &std::malloc && atomicFn == &std::malloc &&
         reallocFn == &std::realloc;
}

// A text node whose text grows past this size gets its content block grown
// by the hooks: libxml2 would fault a fresh block in 4 KiB at a time, ours
// asks for huge pages before the text is copied in.
constexpr size_t kOwnTextSize = size_t{1} << 20;
constexpr size_t kMinOwnCapacity = size_t{8} << 20;

// Makes the block of guard->ownText hold at least `needed` bytes, doubling,
// within the int sizes libxml2 keeps. A fresh block rather than realloc:
// realloc would copy into pages it has not been told to make huge.
bool reserveOwnText(ParseGuard *guard, size_t needed) {
  if (needed <= guard->ownCapacity) return true;
  if (needed > static_cast<size_t>(INT_MAX)) return false;
  const size_t capacity =
      std::min(std::max(2 * needed, kMinOwnCapacity), static_cast<size_t>(INT_MAX));
  auto *block = static_cast<xmlChar *>(std::malloc(capacity));
  if (block == nullptr) return false;
  tarn::detail::adviseHugePages(block, capacity);
  xmlChar *old = guard->ownText->content;
  std::memcpy(block, old, guard->ownLength + 1);
  std::free(old);
  guard->ownText->content = block;
  guard->ownCapacity = capacity;
  return true;
}

// Appends a run to the text node the hooks grow, as libxml2 would, and keeps
// libxml2's own record of that node's length and block size in step, so
// that it could go on appending itself.
bool appendOwnText(xmlParserCtxtPtr ctxt, ParseGuard *guard, const xmlChar *ch, int len) {
  const size_t length = guard->ownLength + static_cast<size_t>(len);
  if (!reserveOwnText(guard, length + 1)) return false;
  xmlChar *content = guard->ownText->content;
  std::memcpy(content + guard->ownLength, ch, static_cast<size_t>(len));
  content[length] = '\0';
  guard->ownLength = length;
  ctxt->nodelen = static_cast<int>(length);
  ctxt->nodemem = static_cast<int>(guard->ownCapacity);
  return true;
}

// Whether libxml2 would append this run to the element's last child, a text
// node in a heap block of its own whose text would then reach kOwnTextSize.
bool growsLongText(xmlParserCtxtPtr ctxt, const xmlNode *last, int len) {
  if (last == nullptr || last->type != XML_TEXT_NODE || last->name != xmlStringText) return false;
  if (ctxt->nodemem <= 0 || ctxt->nodelen < 0) return false;
  if (static_cast<size_t>(ctxt->nodelen) + static_cast<size_t>(len) < kOwnTextSize) return false;
  const xmlChar *content = last->content;
  return content != nullptr && content != reinterpret_cast<const xmlChar *>(&last->properties) &&
         (ctxt->dict == nullptr || xmlDictOwns(ctxt->dict, content) == 0);
}

// Character data. Text reaches us in runs of a few kilobytes; a text node
// that grows long is grown here from then on, everything else goes to
// libxml2's own handler.
void keepText(void *ctx, const xmlChar *ch, int len) {
  auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto *guard = static_cast<ParseGuard *>(ctxt->_private);
  xmlNode *last = ctxt->node != nullptr ? ctxt->node->last : nullptr;
  const bool ours = last != nullptr && last == guard->ownText &&
                    ctxt->nodelen == static_cast<int>(guard->ownLength);
  if (!ours && growsLongText(ctxt, last, len) && libxmlAllocatesWithMalloc()) {
    guard->ownText = last;
    guard->ownLength = static_cast<size_t>(ctxt->nodelen);
    guard->ownCapacity = static_cast<size_t>(ctxt->nodemem);
  } else if (!ours) {
    xmlSAX2Characters(ctx, ch, len);
    return;
  }
  if (!appendOwnText(ctxt, guard, ch, len)) {
    // libxml2 takes over, from the length and size recorded above.
    guard->ownText = nullptr;
    xmlSAX2Characters(ctx, ch, len);
  }
}

void installHooks(xmlParserCtxtPtr ctxt, ParseGuard *guard) {
  ctxt->_private = guard;
  xmlSAXHandler *sax = ctxt->sax;
  sax->internalSubset = guardDocType;
  sax->startElementNs = guardDepth;
  // libxml2 tells blank runs apart from other text only when the two
  // handlers differ; keeping them equal keeps its reading of the document.
  if (sax->ignorableWhitespace == sax->characters) sax->ignorableWhitespace = keepText;
  sax->characters = keepText;
}

bool isAllAscii(const u_char *bytes, int size) {
  // Or-ing whole blocks lets the compiler vectorise the scan.
  constexpr int kBlock = 4096;
  for (int start = 0; start < size; start += kBlock) {
    const int end = size - start < kBlock ? size : start + kBlock;
    u_char any = 0;
    for (int i = start; i < end; ++i) any |= bytes[i];
    if ((any & 0x80) != 0) return false;
  }
  return true;
}

// libxml2 2.9 copies a document it reads from memory (and its static
// buffers lose their place once it drops input already read), so the
// document is handed over a few kilobytes at a time through a reader
// instead, as from a file.
struct MemoryReader {
  const u_char *next;
  size_t left;
};

int readFromMemory(void *context, char *buffer, int len) {
  auto *reader = static_cast<MemoryReader *>(context);
  const size_t n = std::min(reader->left, static_cast<size_t>(len));
  std::memcpy(buffer, reader->next, n);
  reader->next += n;
  reader->left -= n;
  return static_cast<int>(n);
}

// Parses with a context of our own so that the hooks stay local to this call
// and libxml2's global handlers are left as they are; parse errors still go
// to libxml2's default error handler.
XmlDocPtr readDocument(const u_char *membuf, int bufsize) {
  int options = kParseOptions;
  // Every ASCII-compatible encoding reads ASCII bytes as UTF-8 does. Honouring
  // the declared "US-ASCII" would make libxml2 convert the whole document as
  // it reads it, so the declaration is ignored for documents made of ASCII
  // bytes only.
  if (isAllAscii(membuf, bufsize)) options |= XML_PARSE_IGNORE_ENC;
  xmlInitParser();
  XmlParserCtxtPtr ctxt(xmlNewParserCtxt());
  if (ctxt == nullptr || ctxt->sax == nullptr) return nullptr;
  ParseGuard guard;
  installHooks(ctxt.get(), &guard);
  MemoryReader reader{membuf, static_cast<size_t>(bufsize)};
  XmlDocPtr doc(
      xmlCtxtReadIO(ctxt.get(), readFromMemory, nullptr, &reader, nullptr, nullptr, options));
  if (guard.refused) doc.reset();
  return doc;
}

void printErroneousBuffer(const u_char *membuf, int bufsize) {
  const int shown = bufsize < kDumpedBytes ? bufsize : kDumpedBytes;
  std::fprintf(stderr, "parseTarnMessage: erroneous buffer is: ");
  for (int i = 0; i < shown; ++i) {
    const u_char c = membuf[i];
    const bool printable = c >= 0x20 && c < 0x7f;
    std::fputc(printable ? c : 'X', stderr);
  }
  std::fputc('\n', stderr);
}

// libxml2 gives CDATA nodes no name.
const char *nodeName(const xmlNode *node) {
  return node->name != nullptr ? reinterpret_cast<const char *>(node->name) : "(null)";
}

bool isElementNamed(const xmlNode *node, const char *name) {
  return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

xmlNode *skipBlanks(xmlNode *node) {
  while (node != nullptr && xmlIsBlankNode(node) != 0) node = node->next;
  return node;
}
xmlNode *firstNonBlankChild(const xmlNode *node) { return skipBlanks(node->children); }
xmlNode *nextNonBlankSibling(const xmlNode *node) { return skipBlanks(node->next); }

// The text a node carries: its own content when it is a text or CDATA node,
// otherwise none. An element's or entity reference's content is never asked
// for: libxml2 would expand nested entities for it without bound.
const char *ownText(const xmlNode *node) {
  if (node == nullptr) return nullptr;
  if (node->type != XML_TEXT_NODE && node->type != XML_CDATA_SECTION_NODE) return nullptr;
  return reinterpret_cast<const char *>(node->content);
}

// An element's (or attribute's) value: the text of its first child node.
const char *valueOf(const xmlNode *node) { return ownText(node->children); }
const char *valueOf(const xmlAttr *attr) { return ownText(attr->children); }

// Copies at most width - 1 characters and terminates; never reads past the
// part it keeps.
void copyField(char *field, size_t width, const char *text) {
  const size_t n = strnlen(text, width - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// Checks that node is the element expected at this place, printing why not:
// missingLine when there is no node, wrongNameFormat (with the node's name)
// when it is another node.
bool expectElement(const xmlNode *node, const char *name, const char *missingLine,
                   const char *wrongNameFormat) {
  if (node == nullptr) {
    std::fprintf(stderr, "%s\n", missingLine);
    return false;
  }
  if (!isElementNamed(node, name)) {
    std::fprintf(stderr, wrongNameFormat, nodeName(node));
    std::fputc('\n', stderr);
    return false;
  }
  return true;
}

// The value of an element that must carry one; null after noValueLine.
const char *requireValue(const xmlNode *element, const char *noValueLine, FILE *stream = stderr) {
  const char *text = valueOf(element);
  if (text == nullptr) std::fprintf(stream, "%s\n", noValueLine);
  return text;
}

// --- the header of a message ---

bool readMessageId(const xmlNode *root, tarnPdu_t *pdu) {
  // Only the first attribute counts.
  const xmlAttr *attr = root->properties;
  const char *text = nullptr;
  if (attr != nullptr &&
      std::strcmp(reinterpret_cast<const char *>(attr->name), "message-id") == 0) {
    text = valueOf(attr);
  }
  if (text == nullptr) {
    std::fprintf(stderr, "parseTarnMessage: TARN message has no id\n");
    return false;
  }
  // Read the way atoll does, except that out-of-range digits saturate.
  pdu->messageID = tarn::detail::atollSaturating(text);
  return true;
}

xmlNode *readMessageType(const xmlNode *root, tarnPdu_t *pdu) {
  xmlNode *typeNode = firstNonBlankChild(root);
  if (typeNode == nullptr) {
    std::fprintf(stderr, "parseTarnMessage: TARN message has no type\n");
    return nullptr;
  }
  pdu->msgType = typeNode->type == XML_ELEMENT_NODE
                     ? stringToMessageType(reinterpret_cast<const char *>(typeNode->name))
                     : invalidMsgType;
  if (pdu->msgType == invalidMsgType) {
    std::fprintf(stderr, "parseTarnMessage: invalid TARN message type '%s'\n", nodeName(typeNode));
    return nullptr;
  }
  return typeNode;
}

xmlNode *readErrorStatus(const xmlNode *typeNode, tarnPdu_t *pdu) {
  xmlNode *node = firstNonBlankChild(typeNode);
  if (!expectElement(node, "error-status", "No error-status",
                     "parseTarnMessage: no error-status tag '%s'")) {
    return nullptr;
  }
  const char *text = requireValue(node, "No error-status content/value", stdout);
  if (text == nullptr) return nullptr;
  pdu->errorStatus = stringToErrorStatus(text);
  return node;
}

xmlNode *readErrorIndex(const xmlNode *statusNode, tarnPdu_t *pdu) {
  xmlNode *node = nextNonBlankSibling(statusNode);
  if (!expectElement(node, "error-index", "No error-index",
                     "parseTarnMessage: no error-index tag '%s'")) {
    return nullptr;
  }
  const char *text = requireValue(node, "No error-index content/value");
  if (text == nullptr) return nullptr;
  // atoi's reading, saturating; a negative index keeps its 32 bits.
  pdu->errorIndex = static_cast<uint32_t>(tarn::detail::atoiSaturating(text));
  return node;
}

// The table block of a table request; returns the node read, or null.
xmlNode *readTableBlock(const xmlNode *indexNode, tarnPdu_t *pdu) {
  xmlNode *node = nextNonBlankSibling(indexNode);
  if (node == nullptr) {
    std::fprintf(stderr, "No tableInfo\n");
    return nullptr;
  }
  if (parseTarnTableInfo(node, pdu) != 1) {
    std::fprintf(stderr, "Failed to parse tableInfo\n");
    return nullptr;
  }
  return node;
}

xmlNode *findVariableList(const xmlNode *previous) {
  xmlNode *node = nextNonBlankSibling(previous);
  if (!expectElement(node, "variableList", "No variableList",
                     "parseTarnMessage: no variableList tag '%s'")) {
    return nullptr;
  }
  if (node->children == nullptr) {
    std::fprintf(stderr, "parseTarnMessage: no variables\n");
    return nullptr;
  }
  return node;
}

// Who owns the tree a variable is read from: the decoder may take text out of
// a tree of its own, which nobody reads after it.
enum class TreeOwner { caller, decoder };

int readVariable(xmlNode *varNode, tarnPdu_t *pdu, TreeOwner owner);

int readVariables(const xmlNode *listNode, tarnPdu_t *pdu) {
  pdu->numberVariables = 0;
  pdu->varList = nullptr;
  pdu->varListTail = nullptr;
  for (xmlNode *node = firstNonBlankChild(listNode); node != nullptr;
       node = nextNonBlankSibling(node)) {
    if (!isElementNamed(node, "variable")) {
      // The variables read so far stay listed in the record.
      std::fprintf(stderr, "parseTarnMessage: did not find variable '%s'\n", nodeName(node));
      return -1;
    }
    if (readVariable(node, pdu, TreeOwner::decoder) != 1) {
      std::fprintf(stderr, "parseTarnMessage: parse variable failed\n");
      // numberVariables keeps counting the released variables.
      tarnPduCleanup(pdu);
      return -1;
    }
  }
  return 1;
}

int decodeDocument(xmlDoc *doc, tarnPdu_t *pdu) {
  const xmlNode *root = xmlDocGetRootElement(doc);
  if (root == nullptr) {
    std::fprintf(stderr, "parseTarnMessage: empty document\n");
    return -1;
  }
  if (!isElementNamed(root, "tarn")) {
    std::fprintf(stderr, "parseTarnMessage: document is not an TARN message, %s\n", nodeName(root));
    return -1;
  }
  if (!readMessageId(root, pdu)) return -1;
  const xmlNode *typeNode = readMessageType(root, pdu);
  if (typeNode == nullptr) return -1;
  const xmlNode *statusNode = readErrorStatus(typeNode, pdu);
  if (statusNode == nullptr) return -1;
  const xmlNode *previous = readErrorIndex(statusNode, pdu);
  if (previous == nullptr) return -1;
  if (isTableRequest(pdu->msgType)) {
    previous = readTableBlock(previous, pdu);
    if (previous == nullptr) return -1;
  }
  const xmlNode *listNode = findVariableList(previous);
  if (listNode == nullptr) return -1;
  if (readVariables(listNode, pdu) != 1) return -1;
  tarn::detail::verboseTo(stdout, "Done parsing TARN message, %d variables\n",
                          static_cast<int>(pdu->numberVariables));
  return 1;
}

// --- one variable ---

bool readVariableName(const xmlNode *varNode, tarnName_t *name, const xmlNode **nameNode) {
  const xmlNode *node = firstNonBlankChild(varNode);
  if (!expectElement(node, "varname", "No varname", "%s should be varname")) return false;
  *nameNode = node;

  const xmlNode *mib = firstNonBlankChild(node);
  if (!expectElement(mib, "mib", "No mib/object tags", "%s should be mib")) return false;
  const char *text = requireValue(mib, "No mib value");
  if (text == nullptr) return false;
  copyField(name->mibName, sizeof name->mibName, text);

  const xmlNode *object = nextNonBlankSibling(mib);
  if (!expectElement(object, "object", "missing object tag", "%s should be object")) return false;
  text = requireValue(object, "No object value");
  if (text == nullptr) return false;
  copyField(name->objName, sizeof name->objName, text);
  name->key[0] = '\0';

  const xmlNode *key = nextNonBlankSibling(object);
  if (!expectElement(key, "key", "missing key tag", "%s should be key")) return false;
  text = valueOf(key);
  if (text != nullptr) copyField(name->key, sizeof name->key, text);
  return true;
}

bool readSyntax(const xmlNode *valueNode, tarnVariable_t *var) {
  const xmlAttr *attr = valueNode->properties;
  if (attr == nullptr) {
    std::fprintf(stderr, "No vartype present\n");
    return false;
  }
  if (std::strcmp(reinterpret_cast<const char *>(attr->name), "vartype") != 0) {
    std::fprintf(stderr, "%s should be vartype\n", reinterpret_cast<const char *>(attr->name));
    return false;
  }
  const char *text = valueOf(attr);
  if (text == nullptr) {
    std::fprintf(stderr, "vartype has no value\n");
    return false;
  }
  var->varSyntax = stringToSyntax(text);
  return true;
}

// The node's own content block, resized to length + 2 bytes and given a
// spare NUL, taken out of the tree to become a value buffer; null when that
// is not safe. libxml2 keeps short text inside the node itself or in the
// document's dictionary, and only a block that free() releases can be
// handed on.
u_char *takeContent(xmlNode *node, size_t len) {
  xmlChar *content = node->content;
  if (content == nullptr || content == reinterpret_cast<xmlChar *>(&node->properties)) {
    return nullptr;
  }
  const xmlDict *dict = node->doc != nullptr ? node->doc->dict : nullptr;
  if (dict != nullptr && xmlDictOwns(const_cast<xmlDict *>(dict), content) != 0) return nullptr;
  if (!libxmlAllocatesWithMalloc()) return nullptr;
  // Usually a no-op: the block already has its size, or room to spare.
  auto *buf = static_cast<u_char *>(std::realloc(content, len + 2));
  if (buf == nullptr) return nullptr;
  // The tree no longer releases it.
  node->content = nullptr;
  buf[len + 1] = '\0';
  return buf;
}

// A copy of the text in a buffer of length + 2 bytes: the text, its
// terminator and one spare NUL.
u_char *copyText(const char *text, size_t len) {
  auto *buf = static_cast<u_char *>(std::malloc(len + 2));
  if (buf == nullptr) return nullptr;
  tarn::detail::adviseHugePages(buf, len + 2);
  std::memcpy(buf, text, len + 1);
  buf[len + 1] = '\0';
  return buf;
}

// Stores the text of textNode (a text or CDATA node, else no value): short
// values inline, long ones in a buffer of their own, taken from a tree the
// decoder owns when it can, else copied. A long value whose buffer cannot be
// had is dropped.
void storeValue(xmlNode *textNode, TreeOwner owner, tarnVariable_t *var) {
  var->valueStr[0] = '\0';
  var->valueStrLen = 0;
  const char *text = ownText(textNode);
  if (text == nullptr) return;
  const size_t len = std::strlen(text);
  if (len < sizeof var->valueStr) {
    std::memcpy(var->valueStr, text, len + 1);
    var->valueStrLen = static_cast<int>(len);
    return;
  }
  // Text nodes come from a document of at most INT_MAX bytes, so this only
  // guards the size arithmetic.
  if (len > static_cast<size_t>(INT_MAX) - 2) return;
  u_char *buf = owner == TreeOwner::decoder ? takeContent(textNode, len) : nullptr;
  if (buf == nullptr) buf = copyText(text, len);
  if (buf == nullptr) return;
  var->valueBuf = buf;
  var->valueStrLen = static_cast<int>(len);
}

int readVariable(xmlNode *varNode, tarnPdu_t *pdu, TreeOwner owner) {
  if (varNode == nullptr || pdu == nullptr) {
    std::fprintf(stderr, "parseTarnVariable: invalid arg(s)\n");
    return -1;
  }
  if (!isElementNamed(varNode, "variable")) {
    std::fprintf(stderr, "%s is not a variable\n", nodeName(varNode));
    return -1;
  }
  // Zeroed: valueBuf, next and entryPtr start null.
  MallocPtr<tarnVariable_t> var(
      static_cast<tarnVariable_t *>(std::calloc(1, sizeof(tarnVariable_t))));
  if (var == nullptr) {
    std::perror("Malloc of variable failed");
    return -1;
  }
  if (varNode->children == nullptr) {
    std::fprintf(stderr, "variable does not have name,value\n");
    return -1;
  }
  const xmlNode *nameNode = nullptr;
  if (!readVariableName(varNode, &var->varName, &nameNode)) return -1;
  const xmlNode *valueNode = nextNonBlankSibling(nameNode);
  if (!expectElement(valueNode, "varvalue", "missing varvalue tag", "%s should be varvalue")) {
    return -1;
  }
  if (!readSyntax(valueNode, var.get())) return -1;
  storeValue(firstNonBlankChild(valueNode), owner, var.get());
  // The record owns the variable from here on.
  ++pdu->numberVariables;
  tarn::detail::linkAtTail(pdu, var.release());
  return 1;
}

}  // namespace

int parseTarnMessage(const u_char *membuf, int bufsize, tarnPdu_t *pdu) {
  if (membuf == nullptr || pdu == nullptr) {
    std::fprintf(stderr, "parseTarnMessage: invalid arg(s) membuf/pdu\n");
    return -1;
  }
  if (bufsize < kMinDocumentSize) {
    std::fprintf(stderr, "parseTarnMessage: invalid bufsize, %d\n", bufsize);
    return -1;
  }
  XmlDocPtr doc = readDocument(membuf, bufsize);
  if (doc == nullptr) {
    std::fprintf(stderr, "parseTarnMessage: xml parse error\n");
    printErroneousBuffer(membuf, bufsize);
    return -1;
  }
  return decodeDocument(doc.get(), pdu);
}

int parseTarnTableInfo(xmlNode *node, tarnPdu_t *pdu) {
  if (node == nullptr || pdu == nullptr) {
    std::fprintf(stderr, "parseTarnTableInfo: invalid arg(s)\n");
    return -1;
  }
  if (!isElementNamed(node, "tableInfo")) {
    std::fprintf(stderr, "%s is not tableInfo\n", nodeName(node));
    return -1;
  }
  if (node->children == nullptr) {
    std::fprintf(stderr, "tableInfo does not have mib, object, key, etc.\n");
    return -1;
  }
  const xmlNode *mib = firstNonBlankChild(node);
  if (!expectElement(mib, "mib", "tableInfo does not contain mib . . .", "'%s' is not mib")) {
    return -1;
  }
  const char *text = requireValue(mib, "No mib value");
  if (text == nullptr) return -1;
  copyField(pdu->tableMib, sizeof pdu->tableMib, text);

  const xmlNode *object = nextNonBlankSibling(mib);
  if (!expectElement(object, "object", "tableInfo does not contain object . . .",
                     "'%s' is not table object")) {
    return -1;
  }
  text = requireValue(object, "No table object value");
  if (text == nullptr) return -1;
  copyField(pdu->tableName, sizeof pdu->tableName, text);

  const xmlNode *key = nextNonBlankSibling(object);
  if (!expectElement(key, "key", "tableInfo does not contain table key . . .",
                     "'%s' is not table key")) {
    return -1;
  }
  text = requireValue(key, "No table key value");
  if (text == nullptr) return -1;
  copyField(pdu->tableKey, sizeof pdu->tableKey, text);

  const xmlNode *maxRows = nextNonBlankSibling(key);
  if (!expectElement(maxRows, "max-rows", "tableInfo does not contain max-rows . . .",
                     "'%s' is not table max-rows")) {
    return -1;
  }
  text = requireValue(maxRows, "No table max-rows value");
  if (text == nullptr) return -1;
  // atoi's reading, saturating at the int limits.
  pdu->maxRows = tarn::detail::atoiSaturating(text);
  return 1;
}

int parseTarnVariable(xmlNode *varNode, tarnPdu_t *pdu) {
  return readVariable(varNode, pdu, TreeOwner::caller);
}

int parseTarnMessageByFilename(const char *filename, tarnPdu_t *pdu) {
  if (filename == nullptr || pdu == nullptr) {
    std::fprintf(stderr, "parseTarnMessageByFilename: invalid args\n");
    return -1;
  }
  struct stat st {};
  if (stat(filename, &st) != 0) {
    std::perror("stat failed");
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "%s is not regular\n", filename);
    return -1;
  }
  const long size = static_cast<long>(st.st_size);
  // The decoder takes an int size; a larger file could never be decoded.
  if (st.st_size > static_cast<off_t>(INT_MAX) - 5) {
    errno = EFBIG;
    std::perror("malloc failed");
    return -1;
  }
  MallocPtr<u_char> buf(static_cast<u_char *>(std::malloc(static_cast<size_t>(size) + 5)));
  if (buf == nullptr) {
    std::perror("malloc failed");
    return -1;
  }
  tarn::detail::FilePtr file(std::fopen(filename, "r"));
  if (file == nullptr) {
    std::perror("fopen file failed");
    return -1;
  }
  const size_t got = std::fread(buf.get(), 1, static_cast<size_t>(size), file.get());
  if (got != static_cast<size_t>(size)) {
    std::fprintf(stderr, "Read %d rather than %ld\n", static_cast<int>(got), size);
    return -1;
  }
  file.reset();
  return parseTarnMessage(buf.get(), static_cast<int>(size), pdu);
}
