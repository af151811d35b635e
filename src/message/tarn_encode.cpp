// The XML document writer for message records.
#include <tarn/tarn.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "diag.h"
#include "message_types.h"
#include "numparse.h"
#include "value_text.h"

namespace {

using tarn::detail::isKnownMessageType;
using tarn::detail::isTableRequest;

using tarn::detail::fieldText;
using tarn::detail::valueText;

// The fixed lines of a document without table block take at most 270
// characters and each variable block at most 134 plus its texts; these
// allowances leave a margin over both.
constexpr int64_t kFixedAllowance = 355;
constexpr int64_t kPerVariableAllowance = 140;
constexpr int64_t kPerVariableTags = 27;

constexpr int64_t kLargestLength = std::numeric_limits<int>::max();

enum class ByteClass : uint8_t { plain, escaped, multibyte, refused };

// What a US-ASCII XML document can hold as character data: the markup
// characters travel as references, carriage return too (a parser would
// otherwise turn it into a line feed), characters above 0x7F as numeric
// references when they arrive as well-formed UTF-8, and control characters
// other than tab and line feed cannot travel at all.
constexpr std::array<ByteClass, 256> makeByteClasses() {
  std::array<ByteClass, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      classes[c] = ByteClass::multibyte;
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      classes[c] = ByteClass::refused;
    } else if (c == '&' || c == '<' || c == '>' || c == '\r') {
      classes[c] = ByteClass::escaped;
    } else {
      classes[c] = ByteClass::plain;
    }
  }
  return classes;
}

constexpr std::array<ByteClass, 256> kByteClasses = makeByteClasses();

ByteClass classOf(unsigned char c) { return kByteClasses[c]; }

// The length of the well-formed UTF-8 sequence at p (at most end), or 0 when
// it is not one: a stray continuation byte, a cut sequence, an overlong
// form, a surrogate or a code point above U+10FFFF. Sets *codePoint.
int utf8Sequence(const unsigned char *p, const unsigned char *end, char32_t *codePoint) {
  const unsigned char lead = *p;
  int length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (end - p < length) return 0;
  char32_t value = lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    const unsigned char next = p[i];
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // Not characters of an XML document, not even as references.
  if (value == 0xFFFE || value == 0xFFFF) return 0;
  *codePoint = value;
  return length;
}

// The text that stands for the special character at p, and how many bytes
// of the input it replaces; 0 bytes when they cannot travel.
class Replacement {
 public:
  Replacement(const unsigned char *p, const unsigned char *end) {
    switch (classOf(*p)) {
      case ByteClass::escaped:
        text_ = escapeFor(*p);
        consumed_ = 1;
        return;
      case ByteClass::multibyte: {
        char32_t codePoint = 0;
        consumed_ = utf8Sequence(p, end, &codePoint);
        if (consumed_ == 0) return;
        char *out = reference_;
        *out++ = '&';
        *out++ = '#';
        out = std::to_chars(out, reference_ + sizeof reference_, static_cast<uint32_t>(codePoint))
                  .ptr;
        *out++ = ';';
        text_ = {reference_, static_cast<size_t>(out - reference_)};
        return;
      }
      case ByteClass::plain:
      case ByteClass::refused:
        return;
    }
  }
  std::string_view text() const { return text_; }
  int consumed() const { return consumed_; }

 private:
  static std::string_view escapeFor(unsigned char c) {
    switch (c) {
      case '&':
        return "&amp;";
      case '<':
        return "&lt;";
      case '>':
        return "&gt;";
      default:
        return "&#13;";
    }
  }
  char reference_[12];  // "&#1114111;" has 10 characters
  std::string_view text_;
  int consumed_ = 0;
};

// The first byte in [p, end) that is not plain, or end. Eight bytes at a
// time: a word with no byte of 0x80 or above, none below 0x20 and none of
// the three markup characters is plain throughout, so long base64 values are
// skipped at word speed.
const unsigned char *findSpecial(const unsigned char *p, const unsigned char *end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  auto anyZeroByte = [](uint64_t w) { return (w - kOnes) & ~w & kHighBits; };
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const uint64_t candidates = (w & kHighBits) | ((w - kOnes * 0x20) & ~w & kHighBits) |
                                anyZeroByte(w ^ (kOnes * '&')) | anyZeroByte(w ^ (kOnes * '<')) |
                                anyZeroByte(w ^ (kOnes * '>'));
    if (candidates != 0) {
      for (int i = 0; i < 8; ++i) {
        if (classOf(p[i]) != ByteClass::plain) return p + i;
      }
    }
    p += 8;
  }
  while (p < end && classOf(*p) == ByteClass::plain) ++p;
  return p;
}

const unsigned char *bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char *>(text.data());
}

struct TextCost {
  int64_t escapeExtra = 0;  // characters that the references add
  int refusedByte = -1;     // the first byte that cannot travel, or -1
};

TextCost measureText(std::string_view text) {
  TextCost cost;
  const unsigned char *p = bytesOf(text);
  const unsigned char *const end = p + text.size();
  while ((p = findSpecial(p, end)) != end) {
    const Replacement replacement(p, end);
    if (replacement.consumed() == 0) {
      cost.refusedByte = *p;
      return cost;
    }
    cost.escapeExtra += static_cast<int64_t>(replacement.text().size()) - replacement.consumed();
    p += replacement.consumed();
  }
  return cost;
}

bool carriesValue(const tarnVariable_t &var) { return var.varSyntax != nullSyntax; }

// Composes the document into the caller's buffer. It never stores beyond
// the buffer but goes on counting, so that a document that does not fit
// still reports the length that it needs.
class DocumentWriter {
 public:
  DocumentWriter(u_char *buffer, int buflen)
      : buffer_(buffer), capacity_(buflen > 0 ? buflen : 0) {}

  void put(std::string_view text) {
    if (length_ < capacity_) {
      const int64_t room = capacity_ - length_;
      const int64_t n = std::min(static_cast<int64_t>(text.size()), room);
      std::memcpy(buffer_ + length_, text.data(), static_cast<size_t>(n));
    }
    length_ += static_cast<int64_t>(text.size());
  }

  // Texts are measured before they are written, so every special character
  // here has its replacement; a byte without one is left out all the same.
  void putEscaped(std::string_view text) {
    const unsigned char *p = bytesOf(text);
    const unsigned char *const end = p + text.size();
    for (;;) {
      const unsigned char *special = findSpecial(p, end);
      put({reinterpret_cast<const char *>(p), static_cast<size_t>(special - p)});
      if (special == end) return;
      const Replacement replacement(special, end);
      put(replacement.text());
      p = special + std::max(replacement.consumed(), 1);
    }
  }

  void putNumber(int64_t value) {
    char digits[24];  // "-9223372036854775808" has 20 characters
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    put({digits, static_cast<size_t>(result.ptr - digits)});
  }

  // The terminator is a courtesy: it is stored only when there is room.
  void terminate() {
    if (length_ < capacity_) buffer_[length_] = '\0';
  }

  int64_t length() const { return length_; }

 private:
  u_char *buffer_;
  int64_t capacity_;
  int64_t length_ = 0;
};

struct Estimate {
  int64_t size = 0;
  uint64_t variablesWalked = 0;
};

bool refuseByte(int byte) {
  std::fprintf(stderr, "buildTarnMessage: cannot carry byte 0x%02x in a US-ASCII document\n", byte);
  return false;
}

// Adds a name's escaped length to the estimate; false (after its line) when
// the name holds a byte that cannot travel.
bool addTextSize(std::string_view text, int64_t *size) {
  const TextCost cost = measureText(text);
  if (cost.refusedByte >= 0) return refuseByte(cost.refusedByte);
  *size += static_cast<int64_t>(text.size()) + cost.escapeExtra;
  return true;
}

bool checkTableFields(const tarnPdu_t &pdu) {
  for (std::string_view text : {fieldText(pdu.tableMib, sizeof pdu.tableMib),
                                fieldText(pdu.tableName, sizeof pdu.tableName),
                                fieldText(pdu.tableKey, sizeof pdu.tableKey)}) {
    const TextCost cost = measureText(text);
    if (cost.refusedByte >= 0) return refuseByte(cost.refusedByte);
  }
  return true;
}

int64_t frameLength(const tarnPdu_t &pdu);

// The first pass: an upper bound of the document's length from the
// allowances, the names and the declared value lengths, plus what escaping
// adds. The lines around the variable blocks, the table block among them,
// are counted exactly where they outgrow their allowance, as a long table
// key does; the allowance alone covers every other frame.
bool estimateDocument(const tarnPdu_t &pdu, Estimate *estimate) {
  if (isTableRequest(pdu.msgType) && !checkTableFields(pdu)) return false;
  int64_t size = std::max(kFixedAllowance, frameLength(pdu)) +
                 kPerVariableAllowance * static_cast<int64_t>(pdu.numberVariables);
  uint64_t walked = 0;
  for (const tarnVariable_t *var = pdu.varList; var != nullptr; var = var->next) {
    const tarnName_t &name = var->varName;
    if (!addTextSize(fieldText(name.mibName, sizeof name.mibName), &size) ||
        !addTextSize(fieldText(name.objName, sizeof name.objName), &size) ||
        !addTextSize(fieldText(name.key, sizeof name.key), &size)) {
      return false;
    }
    size += static_cast<int64_t>(var->valueStrLen) + kPerVariableTags;
    if (carriesValue(*var)) {
      const TextCost cost = measureText(valueText(*var));
      if (cost.refusedByte >= 0) return refuseByte(cost.refusedByte);
      size += cost.escapeExtra;
    }
    ++walked;
  }
  estimate->size = size;
  estimate->variablesWalked = walked;
  return true;
}

void writeTableBlock(const tarnPdu_t &pdu, DocumentWriter &out) {
  out.put("<tableInfo>\n<mib>");
  out.putEscaped(fieldText(pdu.tableMib, sizeof pdu.tableMib));
  out.put("</mib>\n<object>");
  out.putEscaped(fieldText(pdu.tableName, sizeof pdu.tableName));
  out.put("</object>\n<key>");
  out.putEscaped(fieldText(pdu.tableKey, sizeof pdu.tableKey));
  out.put("</key>\n<max-rows>");
  out.putNumber(pdu.maxRows);
  out.put("</max-rows>\n</tableInfo>\n");
}

void writeVariable(const tarnVariable_t &var, DocumentWriter &out, char *name, int nameLen) {
  const tarnName_t &varName = var.varName;
  out.put("<variable>\n<varname><mib>");
  out.putEscaped(fieldText(varName.mibName, sizeof varName.mibName));
  out.put("</mib><object>");
  out.putEscaped(fieldText(varName.objName, sizeof varName.objName));
  if (varName.key[0] == '\0') {
    out.put("</object><key/></varname>\n");
  } else {
    out.put("</object><key>");
    out.putEscaped(fieldText(varName.key, sizeof varName.key));
    out.put("</key></varname>\n");
  }
  if (!carriesValue(var)) {
    out.put("<varvalue vartype=\"nullSyntax\"/>\n");
  } else {
    // Unknown syntaxes get the fallback text, which is also written.
    syntaxToString(var.varSyntax, name, nameLen);
    out.put("<varvalue vartype=\"");
    out.put(name);
    out.put("\">");
    out.putEscaped(valueText(var));
    out.put("</varvalue>\n");
  }
  out.put("</variable>\n");
}

// Everything before the first variable block, and everything after the
// last. nameLen is the size of the one name buffer for every vocabulary text,
// filled just before each use.
void writeHead(const tarnPdu_t &pdu, DocumentWriter &out, char *name, int nameLen) {
  out.put("<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE tarn>\n<tarn message-id=\"");
  out.putNumber(pdu.messageID);
  out.put("\">\n<");
  messageTypeToString(pdu.msgType, name, nameLen);
  out.put(name);
  out.put(">\n<error-status>");
  // A status without text form still needs a non-empty element; readers
  // map any unknown status text back to invalidErrorType.
  if (errorStatusToString(pdu.errorStatus, name, nameLen) < 0) {
    out.put("invalidErrorType");
  } else {
    out.put(name);
  }
  out.put("</error-status>\n<error-index>");
  // The index travels as a signed 32-bit number.
  out.putNumber(static_cast<int32_t>(pdu.errorIndex));
  out.put("</error-index>\n");
  if (isTableRequest(pdu.msgType)) writeTableBlock(pdu, out);
  out.put("<variableList>\n");
}

void writeTail(const tarnPdu_t &pdu, DocumentWriter &out, char *name, int nameLen) {
  out.put("</variableList>\n</");
  messageTypeToString(pdu.msgType, name, nameLen);
  out.put(name);
  out.put(">\n</tarn>\n");
}

// The exact length of the document without its variable blocks.
int64_t frameLength(const tarnPdu_t &pdu) {
  char name[TARN_TYPE_NAME_LEN];
  DocumentWriter counter(nullptr, 0);
  writeHead(pdu, counter, name, sizeof name);
  writeTail(pdu, counter, name, sizeof name);
  return counter.length();
}

// The second pass.
void writeDocument(const tarnPdu_t &pdu, DocumentWriter &out) {
  char name[TARN_TYPE_NAME_LEN];
  writeHead(pdu, out, name, sizeof name);
  for (const tarnVariable_t *var = pdu.varList; var != nullptr; var = var->next) {
    writeVariable(*var, out, name, sizeof name);
  }
  writeTail(pdu, out, name, sizeof name);
}

}  // namespace

int buildTarnMessage(const tarnPdu_t *pdu, u_char *buffer, int buflen, int *needed) {
  if (pdu == nullptr || buffer == nullptr) {
    std::fprintf(stderr, "buildTarnMessage: invalid args\n");
    return -1;
  }
  // Writing would overwrite the record while it is being read.
  if (static_cast<const void *>(buffer) == static_cast<const void *>(pdu)) {
    std::fprintf(stderr, "buildTarnMessage: pdu = buffer!\n");
    return -1;
  }
  if (!isKnownMessageType(pdu->msgType)) {
    std::fprintf(stderr, "buildTarnMessage: invalid message type %d\n",
                 static_cast<int>(pdu->msgType));
    return -1;
  }

  Estimate estimate;
  if (!estimateDocument(*pdu, &estimate)) return -1;
  if (estimate.variablesWalked != pdu->numberVariables) {
    std::fprintf(stderr, "buildTarnMessage: msg:%x numVariables does not match %d %d\n",
                 static_cast<unsigned>(pdu->msgType), static_cast<int>(estimate.variablesWalked),
                 static_cast<int>(pdu->numberVariables));
    std::fflush(stderr);
    dumpInternalTarnMessage(pdu);
  }
  if (estimate.size > kLargestLength) {
    std::fprintf(stderr, "buildTarnMessage: estimate %lld exceeds the largest buffer\n",
                 static_cast<long long>(estimate.size));
    return -1;
  }
  const int estimateSize = static_cast<int>(estimate.size);
  if (buflen < estimateSize) {
    tarn::detail::verbose("buildTarnMessage: insufficient buffer size, %d %d\n", estimateSize,
                          buflen);
    if (needed != nullptr) *needed = estimateSize;
    return -1;
  }

  DocumentWriter out(buffer, buflen);
  writeDocument(*pdu, out);
  const int64_t length = out.length();
  if (length >= kLargestLength) {
    std::fprintf(stderr, "buildTarnMessage: document of %lld bytes exceeds the largest buffer\n",
                 static_cast<long long>(length));
    return -1;
  }
  if (length > buflen) {
    std::fprintf(stderr, "buildTarnMessage: overwritten mem buf, %d>%d, est:%d, vars:%d\n",
                 static_cast<int>(length), buflen, estimateSize,
                 static_cast<int>(pdu->numberVariables));
    // Room for the document and its terminator, so that one retry succeeds.
    if (needed != nullptr) *needed = static_cast<int>(length) + 1;
    return -1;
  }
  out.terminate();
  tarn::detail::verbose("buildTarnMessage: len:%d, buflen:%d, estimate:%d\n",
                        static_cast<int>(length), buflen, estimateSize);
  return static_cast<int>(length);
}
