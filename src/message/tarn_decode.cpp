// The message decoder: a TARN document in memory (or in a file) into a
// tarnPdu_t record with a heap list of variables.
//
// A document is read into the decoder's own small tree (tarn_decode_sax.cpp);
// the table block and variable readers also serve trees that callers built
// with libxml2. One walk, written once, runs over either kind of node.
#include <libxml/tree.h>
#include <sys/stat.h>
#include <tarn/tarn.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "buffers.h"
#include "diag.h"
#include "diag_sink.h"
#include "doc_tree.h"
#include "handles.h"
#include "message_types.h"
#include "numparse.h"
#include "value_pieces.h"
#include "var_list.h"

namespace {

using tarn::detail::DocNode;
using tarn::detail::DocTree;
using tarn::detail::isTableRequest;
using tarn::detail::MallocPtr;

constexpr int kMinDocumentSize = 25;
constexpr int kDumpedBytes = 32;

// A copy of the text in a buffer of length + 2 bytes: the text, its
// terminator and one spare NUL.
u_char *copyText(const char *text, size_t len) {
  auto *buf = static_cast<u_char *>(std::malloc(len + 2));
  if (buf == nullptr) return nullptr;
  tarn::detail::adviseHugePages(buf, len + 2);
  std::memcpy(buf, text, len);
  buf[len] = '\0';
  buf[len + 1] = '\0';
  return buf;
}

// The decoder's own tree. Its text blocks are ours: a long value's block is
// handed over to the variable instead of copied.
struct OwnNodes {
  using Node = DocNode;

  static Node *firstChild(const Node *n) { return n->firstChild; }
  static Node *next(const Node *n) { return n->next; }
  static bool isBlank(const Node *n) {
    return (n->kind == DocNode::Kind::text || n->kind == DocNode::Kind::cdata) && n->blank;
  }
  static bool hasChildren(const Node *n) { return n->firstChild != nullptr; }
  // An element's name, or null for other nodes.
  static const char *elementName(const Node *n) {
    return n->kind == DocNode::Kind::element ? n->name.c_str() : nullptr;
  }
  // Names as libxml2 gives them; it gives CDATA nodes none.
  static const char *name(const Node *n) {
    switch (n->kind) {
      case DocNode::Kind::text:
        return "text";
      case DocNode::Kind::comment:
        return "comment";
      case DocNode::Kind::cdata:
        return "(null)";
      default:
        return n->name.c_str();
    }
  }
  // The text a text or CDATA node carries; null for other nodes.
  static const char *text(const Node *n) {
    if (n == nullptr || !n->keepsText) return nullptr;
    return n->text.data();
  }
  static size_t textLength(const Node *n) { return n->text.size(); }
  static u_char *takeText(Node *n) { return n->text.release(); }
  // The first attribute's name, or null when there is none; its value.
  static const char *firstAttributeName(const Node *n) {
    return n->hasAttribute ? n->attributeName.c_str() : nullptr;
  }
  static const char *firstAttributeValue(const Node *n) { return n->attributeValue.c_str(); }
};

// A tree that a caller built with libxml2: read, never changed.
struct XmlNodes {
  using Node = xmlNode;

  static Node *firstChild(const Node *n) { return n->children; }
  static Node *next(const Node *n) { return n->next; }
  static bool isBlank(const Node *n) { return xmlIsBlankNode(n) != 0; }
  static bool hasChildren(const Node *n) { return n->children != nullptr; }
  static const char *elementName(const Node *n) {
    return n->type == XML_ELEMENT_NODE ? reinterpret_cast<const char *>(n->name) : nullptr;
  }
  static const char *name(const Node *n) {
    return n->name != nullptr ? reinterpret_cast<const char *>(n->name) : "(null)";
  }
  // Only a text or CDATA node's own content: an element's or entity
  // reference's content is never asked for, as libxml2 would expand nested
  // entities for it without bound.
  static const char *text(const Node *n) {
    if (n == nullptr) return nullptr;
    if (n->type != XML_TEXT_NODE && n->type != XML_CDATA_SECTION_NODE) return nullptr;
    return reinterpret_cast<const char *>(n->content);
  }
  static size_t textLength(const Node *n) {
    return std::strlen(reinterpret_cast<const char *>(n->content));
  }
  static u_char *takeText(Node *n) {
    const char *content = reinterpret_cast<const char *>(n->content);
    return copyText(content, std::strlen(content));
  }
  static const char *firstAttributeName(const Node *n) {
    return n->properties != nullptr ? reinterpret_cast<const char *>(n->properties->name) : nullptr;
  }
  static const char *firstAttributeValue(const Node *n) {
    const xmlAttr *attr = n->properties;
    return attr->children != nullptr ? text(attr->children) : nullptr;
  }
};

void printErroneousBuffer(const u_char *membuf, int bufsize) {
  const int shown = bufsize < kDumpedBytes ? bufsize : kDumpedBytes;
  tarn::detail::diagPrintf(stderr, "parseTarnMessage: erroneous buffer is: ");
  for (int i = 0; i < shown; ++i) {
    const u_char c = membuf[i];
    const bool printable = c >= 0x20 && c < 0x7f;
    tarn::detail::diagPutc(printable ? c : 'X', stderr);
  }
  tarn::detail::diagPutc('\n', stderr);
}

template <typename T>
bool isElementNamed(const typename T::Node *node, const char *name) {
  const char *own = T::elementName(node);
  return own != nullptr && std::strcmp(own, name) == 0;
}

template <typename T>
typename T::Node *skipBlanks(typename T::Node *node) {
  while (node != nullptr && T::isBlank(node)) node = T::next(node);
  return node;
}
template <typename T>
typename T::Node *firstNonBlankChild(const typename T::Node *node) {
  return skipBlanks<T>(T::firstChild(node));
}
template <typename T>
typename T::Node *nextNonBlankSibling(const typename T::Node *node) {
  return skipBlanks<T>(T::next(node));
}

// An element's value: the text of its first child node.
template <typename T>
const char *valueOf(const typename T::Node *node) {
  return T::text(T::firstChild(node));
}

// Copies at most width - 1 bytes and terminates. A cut never splits a UTF-8
// character (the parser hands over well-formed UTF-8), so every field the
// decoder fills can be encoded again; it reads at most the one byte after
// the part it keeps, which the text's terminator bounds.
void copyField(char *field, size_t width, const char *text) {
  size_t n = strnlen(text, width - 1);
  if (text[n] != '\0') {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// Checks that node is the element expected at this place, printing why not:
// missingLine when there is no node, wrongNameFormat (with the node's name)
// when it is another node.
template <typename T>
bool expectElement(const typename T::Node *node, const char *name, const char *missingLine,
                   const char *wrongNameFormat) {
  if (node == nullptr) {
    tarn::detail::diagPrintf(stderr, "%s\n", missingLine);
    return false;
  }
  if (!isElementNamed<T>(node, name)) {
    tarn::detail::diagPrintf(stderr, wrongNameFormat, T::name(node));
    tarn::detail::diagPutc('\n', stderr);
    return false;
  }
  return true;
}

// The value of an element that must carry one; null after noValueLine.
template <typename T>
const char *requireValue(const typename T::Node *element, const char *noValueLine,
                         FILE *stream = stderr) {
  const char *text = valueOf<T>(element);
  if (text == nullptr) tarn::detail::diagPrintf(stream, "%s\n", noValueLine);
  return text;
}

// --- the table block ---

template <typename T>
int readTableInfo(const typename T::Node *node, tarnPdu_t *pdu) {
  if (node == nullptr || pdu == nullptr) {
    tarn::detail::diagPrintf(stderr, "parseTarnTableInfo: invalid arg(s)\n");
    return -1;
  }
  if (!isElementNamed<T>(node, "tableInfo")) {
    tarn::detail::diagPrintf(stderr, "%s is not tableInfo\n", T::name(node));
    return -1;
  }
  if (!T::hasChildren(node)) {
    tarn::detail::diagPrintf(stderr, "tableInfo does not have mib, object, key, etc.\n");
    return -1;
  }
  const auto *mib = firstNonBlankChild<T>(node);
  if (!expectElement<T>(mib, "mib", "tableInfo does not contain mib . . .", "'%s' is not mib")) {
    return -1;
  }
  const char *text = requireValue<T>(mib, "No mib value");
  if (text == nullptr) return -1;
  copyField(pdu->tableMib, sizeof pdu->tableMib, text);

  const auto *object = nextNonBlankSibling<T>(mib);
  if (!expectElement<T>(object, "object", "tableInfo does not contain object . . .",
                        "'%s' is not table object")) {
    return -1;
  }
  text = requireValue<T>(object, "No table object value");
  if (text == nullptr) return -1;
  copyField(pdu->tableName, sizeof pdu->tableName, text);

  const auto *key = nextNonBlankSibling<T>(object);
  if (!expectElement<T>(key, "key", "tableInfo does not contain table key . . .",
                        "'%s' is not table key")) {
    return -1;
  }
  text = requireValue<T>(key, "No table key value");
  if (text == nullptr) return -1;
  copyField(pdu->tableKey, sizeof pdu->tableKey, text);

  const auto *maxRows = nextNonBlankSibling<T>(key);
  if (!expectElement<T>(maxRows, "max-rows", "tableInfo does not contain max-rows . . .",
                        "'%s' is not table max-rows")) {
    return -1;
  }
  text = requireValue<T>(maxRows, "No table max-rows value");
  if (text == nullptr) return -1;
  // atoi's reading, saturating at the int limits.
  pdu->maxRows = tarn::detail::atoiSaturating(text);
  return 1;
}

// --- one variable ---

template <typename T>
bool readVariableName(const typename T::Node *varNode, tarnName_t *name,
                      const typename T::Node **nameNode) {
  const auto *node = firstNonBlankChild<T>(varNode);
  if (!expectElement<T>(node, "varname", "No varname", "%s should be varname")) return false;
  *nameNode = node;

  const auto *mib = firstNonBlankChild<T>(node);
  if (!expectElement<T>(mib, "mib", "No mib/object tags", "%s should be mib")) return false;
  const char *text = requireValue<T>(mib, "No mib value");
  if (text == nullptr) return false;
  copyField(name->mibName, sizeof name->mibName, text);

  const auto *object = nextNonBlankSibling<T>(mib);
  if (!expectElement<T>(object, "object", "missing object tag", "%s should be object")) {
    return false;
  }
  text = requireValue<T>(object, "No object value");
  if (text == nullptr) return false;
  copyField(name->objName, sizeof name->objName, text);
  name->key[0] = '\0';

  const auto *key = nextNonBlankSibling<T>(object);
  if (!expectElement<T>(key, "key", "missing key tag", "%s should be key")) return false;
  text = valueOf<T>(key);
  if (text != nullptr) copyField(name->key, sizeof name->key, text);
  return true;
}

template <typename T>
bool readSyntax(const typename T::Node *valueNode, tarnVariable_t *var) {
  const char *attrName = T::firstAttributeName(valueNode);
  if (attrName == nullptr) {
    tarn::detail::diagPrintf(stderr, "No vartype present\n");
    return false;
  }
  if (std::strcmp(attrName, "vartype") != 0) {
    tarn::detail::diagPrintf(stderr, "%s should be vartype\n", attrName);
    return false;
  }
  const char *text = T::firstAttributeValue(valueNode);
  if (text == nullptr) {
    tarn::detail::diagPrintf(stderr, "vartype has no value\n");
    return false;
  }
  var->varSyntax = stringToSyntax(text);
  return true;
}

// Stores the text of textNode (a text or CDATA node, else no value): short
// values inline, long ones in a buffer of their own. A long value whose
// buffer cannot be had is dropped.
template <typename T>
void storeValue(typename T::Node *textNode, tarnVariable_t *var) {
  var->valueStr[0] = '\0';
  var->valueStrLen = 0;
  const char *text = T::text(textNode);
  if (text == nullptr) return;
  const size_t len = T::textLength(textNode);
  if (len < sizeof var->valueStr) {
    std::memcpy(var->valueStr, text, len);
    var->valueStr[len] = '\0';
    var->valueStrLen = static_cast<int>(len);
    return;
  }
  // Text comes from a document of at most INT_MAX bytes, so this only guards
  // the size arithmetic.
  if (len > static_cast<size_t>(INT_MAX) - 2) return;
  u_char *buf = T::takeText(textNode);
  if (buf == nullptr) return;
  var->valueBuf = buf;
  var->valueStrLen = static_cast<int>(len);
}

const char *markupName(const DocNode *node) {
  switch (node->kind) {
    case DocNode::Kind::comment:
      return "a comment";
    case DocNode::Kind::instruction:
      return "a processing instruction";
    case DocNode::Kind::reference:
      return "an entity reference";
    default:
      return "an element";
  }
}

bool isTextPiece(const DocNode *node) {
  return node->kind == DocNode::Kind::text || node->kind == DocNode::Kind::cdata;
}

// Stores the value element's non-blank text and CDATA pieces joined, up to
// the first node of other markup, which is noted. One piece alone is stored
// as storeValue stores it.
void storeJoinedValue(DocNode *valueNode, tarnVariable_t *var, uint32_t position) {
  DocNode *first = firstNonBlankChild<OwnNodes>(valueNode);
  size_t total = 0;
  bool single = true;
  const DocNode *end = nullptr;
  for (const DocNode *n = first; n != nullptr; n = n->next) {
    if (OwnNodes::isBlank(n)) continue;
    if (!isTextPiece(n)) {
      end = n;
      tarn::detail::noteValueBreak({position, total, markupName(n)});
      break;
    }
    if (n != first) single = false;
    total += n->text.size();
  }
  if (single) {
    storeValue<OwnNodes>(first, var);
    return;
  }
  var->valueStr[0] = '\0';
  var->valueStrLen = 0;
  if (total > static_cast<size_t>(INT_MAX) - 2) return;
  if (total < sizeof var->valueStr) {
    size_t at = 0;
    for (const DocNode *n = first; n != end; n = n->next) {
      if (OwnNodes::isBlank(n)) continue;
      std::memcpy(var->valueStr + at, n->text.data(), n->text.size());
      at += n->text.size();
    }
    var->valueStr[at] = '\0';
    var->valueStrLen = static_cast<int>(at);
    return;
  }
  auto *buf = static_cast<u_char *>(std::malloc(total + 2));
  if (buf == nullptr) return;
  size_t at = 0;
  for (const DocNode *n = first; n != end; n = n->next) {
    if (OwnNodes::isBlank(n)) continue;
    std::memcpy(buf + at, n->text.data(), n->text.size());
    at += n->text.size();
  }
  buf[at] = '\0';
  buf[at + 1] = '\0';
  var->valueBuf = buf;
  var->valueStrLen = static_cast<int>(at);
}

template <typename T>
int readVariable(typename T::Node *varNode, tarnPdu_t *pdu) {
  if (varNode == nullptr || pdu == nullptr) {
    tarn::detail::diagPrintf(stderr, "parseTarnVariable: invalid arg(s)\n");
    return -1;
  }
  if (!isElementNamed<T>(varNode, "variable")) {
    tarn::detail::diagPrintf(stderr, "%s is not a variable\n", T::name(varNode));
    return -1;
  }
  // Zeroed: valueBuf, next and entryPtr start null.
  MallocPtr<tarnVariable_t> var(
      static_cast<tarnVariable_t *>(std::calloc(1, sizeof(tarnVariable_t))));
  if (var == nullptr) {
    tarn::detail::diagPerror("Malloc of variable failed");
    return -1;
  }
  if (!T::hasChildren(varNode)) {
    tarn::detail::diagPrintf(stderr, "variable does not have name,value\n");
    return -1;
  }
  const typename T::Node *nameNode = nullptr;
  if (!readVariableName<T>(varNode, &var->varName, &nameNode)) return -1;
  const auto *valueNode = nextNonBlankSibling<T>(nameNode);
  if (!expectElement<T>(valueNode, "varvalue", "missing varvalue tag", "%s should be varvalue")) {
    return -1;
  }
  if (!readSyntax<T>(valueNode, var.get())) return -1;
  if constexpr (std::is_same_v<T, OwnNodes>) {
    if (tarn::detail::valuePiecesJoined()) {
      storeJoinedValue(const_cast<DocNode *>(valueNode), var.get(), pdu->numberVariables);
    } else {
      storeValue<T>(firstNonBlankChild<T>(valueNode), var.get());
    }
  } else {
    storeValue<T>(firstNonBlankChild<T>(valueNode), var.get());
  }
  // The record owns the variable from here on.
  ++pdu->numberVariables;
  tarn::detail::linkAtTail(pdu, var.release());
  return 1;
}

// --- the header of a message ---

using Own = OwnNodes;

bool readMessageId(const DocNode *root, tarnPdu_t *pdu) {
  // Only the first attribute counts.
  const char *name = Own::firstAttributeName(root);
  if (name == nullptr || std::strcmp(name, "message-id") != 0) {
    tarn::detail::diagPrintf(stderr, "parseTarnMessage: TARN message has no id\n");
    return false;
  }
  // Read the way atoll does, except that out-of-range digits saturate.
  pdu->messageID = tarn::detail::atollSaturating(Own::firstAttributeValue(root));
  return true;
}

const DocNode *readMessageType(const DocNode *root, tarnPdu_t *pdu) {
  const DocNode *typeNode = firstNonBlankChild<Own>(root);
  if (typeNode == nullptr) {
    tarn::detail::diagPrintf(stderr, "parseTarnMessage: TARN message has no type\n");
    return nullptr;
  }
  const char *typeName = Own::elementName(typeNode);
  pdu->msgType = typeName != nullptr ? stringToMessageType(typeName) : invalidMsgType;
  if (pdu->msgType == invalidMsgType) {
    tarn::detail::diagPrintf(stderr, "parseTarnMessage: invalid TARN message type '%s'\n",
                             Own::name(typeNode));
    return nullptr;
  }
  return typeNode;
}

const DocNode *readErrorStatus(const DocNode *typeNode, tarnPdu_t *pdu) {
  const DocNode *node = firstNonBlankChild<Own>(typeNode);
  if (!expectElement<Own>(node, "error-status", "No error-status",
                          "parseTarnMessage: no error-status tag '%s'")) {
    return nullptr;
  }
  const char *text = requireValue<Own>(node, "No error-status content/value", stdout);
  if (text == nullptr) return nullptr;
  pdu->errorStatus = stringToErrorStatus(text);
  return node;
}

const DocNode *readErrorIndex(const DocNode *statusNode, tarnPdu_t *pdu) {
  const DocNode *node = nextNonBlankSibling<Own>(statusNode);
  if (!expectElement<Own>(node, "error-index", "No error-index",
                          "parseTarnMessage: no error-index tag '%s'")) {
    return nullptr;
  }
  const char *text = requireValue<Own>(node, "No error-index content/value");
  if (text == nullptr) return nullptr;
  // atoi's reading, saturating; a negative index keeps its 32 bits.
  pdu->errorIndex = static_cast<uint32_t>(tarn::detail::atoiSaturating(text));
  return node;
}

// The table block of a table request; returns the node read, or null.
const DocNode *readTableBlock(const DocNode *indexNode, tarnPdu_t *pdu) {
  const DocNode *node = nextNonBlankSibling<Own>(indexNode);
  if (node == nullptr) {
    tarn::detail::diagPrintf(stderr, "No tableInfo\n");
    return nullptr;
  }
  if (readTableInfo<Own>(node, pdu) != 1) {
    tarn::detail::diagPrintf(stderr, "Failed to parse tableInfo\n");
    return nullptr;
  }
  return node;
}

const DocNode *findVariableList(const DocNode *previous) {
  const DocNode *node = nextNonBlankSibling<Own>(previous);
  if (!expectElement<Own>(node, "variableList", "No variableList",
                          "parseTarnMessage: no variableList tag '%s'")) {
    return nullptr;
  }
  if (!Own::hasChildren(node)) {
    tarn::detail::diagPrintf(stderr, "parseTarnMessage: no variables\n");
    return nullptr;
  }
  return node;
}

int readVariables(const DocNode *listNode, tarnPdu_t *pdu) {
  pdu->numberVariables = 0;
  pdu->varList = nullptr;
  pdu->varListTail = nullptr;
  for (DocNode *node = firstNonBlankChild<Own>(listNode); node != nullptr;
       node = nextNonBlankSibling<Own>(node)) {
    if (!isElementNamed<Own>(node, "variable")) {
      // The variables read so far stay listed in the record.
      tarn::detail::diagPrintf(stderr, "parseTarnMessage: did not find variable '%s'\n",
                               Own::name(node));
      return -1;
    }
    if (readVariable<Own>(node, pdu) != 1) {
      tarn::detail::diagPrintf(stderr, "parseTarnMessage: parse variable failed\n");
      // numberVariables keeps counting the released variables.
      tarnPduCleanup(pdu);
      return -1;
    }
  }
  return 1;
}

int decodeDocument(const DocTree &tree, tarnPdu_t *pdu) {
  const DocNode *root = tree.root;
  if (root == nullptr) {
    tarn::detail::diagPrintf(stderr, "parseTarnMessage: empty document\n");
    return -1;
  }
  if (!isElementNamed<Own>(root, "tarn")) {
    tarn::detail::diagPrintf(stderr, "parseTarnMessage: document is not an TARN message, %s\n",
                             Own::name(root));
    return -1;
  }
  if (!readMessageId(root, pdu)) return -1;
  const DocNode *typeNode = readMessageType(root, pdu);
  if (typeNode == nullptr) return -1;
  const DocNode *statusNode = readErrorStatus(typeNode, pdu);
  if (statusNode == nullptr) return -1;
  const DocNode *previous = readErrorIndex(statusNode, pdu);
  if (previous == nullptr) return -1;
  if (isTableRequest(pdu->msgType)) {
    previous = readTableBlock(previous, pdu);
    if (previous == nullptr) return -1;
  }
  const DocNode *listNode = findVariableList(previous);
  if (listNode == nullptr) return -1;
  if (readVariables(listNode, pdu) != 1) return -1;
  tarn::detail::verboseTo(stdout, "Done parsing TARN message, %d variables\n",
                          static_cast<int>(pdu->numberVariables));
  return 1;
}

}  // namespace

int parseTarnMessage(const u_char *membuf, int bufsize, tarnPdu_t *pdu) {
  if (membuf == nullptr || pdu == nullptr) {
    tarn::detail::diagPrintf(stderr, "parseTarnMessage: invalid arg(s) membuf/pdu\n");
    return -1;
  }
  if (bufsize < kMinDocumentSize) {
    tarn::detail::diagPrintf(stderr, "parseTarnMessage: invalid bufsize, %d\n", bufsize);
    return -1;
  }
  tarn::detail::clearValueBreaks();
  DocTree tree;
  if (!tarn::detail::readDocTree(membuf, bufsize, &tree)) {
    tarn::detail::diagPrintf(stderr, "parseTarnMessage: xml parse error\n");
    printErroneousBuffer(membuf, bufsize);
    return -1;
  }
  return decodeDocument(tree, pdu);
}

int parseTarnTableInfo(xmlNode *node, tarnPdu_t *pdu) { return readTableInfo<XmlNodes>(node, pdu); }

int parseTarnVariable(xmlNode *varNode, tarnPdu_t *pdu) {
  return readVariable<XmlNodes>(varNode, pdu);
}

int parseTarnMessageByFilename(const char *filename, tarnPdu_t *pdu) {
  if (filename == nullptr || pdu == nullptr) {
    tarn::detail::diagPrintf(stderr, "parseTarnMessageByFilename: invalid args\n");
    return -1;
  }
  struct stat st {};
  if (stat(filename, &st) != 0) {
    tarn::detail::diagPerror("stat failed");
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    tarn::detail::diagPrintf(stderr, "%s is not regular\n", filename);
    return -1;
  }
  const long size = static_cast<long>(st.st_size);
  // The decoder takes an int size; a larger file could never be decoded.
  if (st.st_size > static_cast<off_t>(INT_MAX) - 5) {
    errno = EFBIG;
    tarn::detail::diagPerror("malloc failed");
    return -1;
  }
  MallocPtr<u_char> buf(static_cast<u_char *>(std::malloc(static_cast<size_t>(size) + 5)));
  if (buf == nullptr) {
    tarn::detail::diagPerror("malloc failed");
    return -1;
  }
  tarn::detail::FilePtr file(std::fopen(filename, "r"));
  if (file == nullptr) {
    tarn::detail::diagPerror("fopen file failed");
    return -1;
  }
  const size_t got = std::fread(buf.get(), 1, static_cast<size_t>(size), file.get());
  if (got != static_cast<size_t>(size)) {
    tarn::detail::diagPrintf(stderr, "Read %d rather than %ld\n", static_cast<int>(got), size);
    return -1;
  }
  file.reset();
  return parseTarnMessage(buf.get(), static_cast<int>(size), pdu);
}
