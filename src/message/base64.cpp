#include <tarn/base64.h>

#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "buffers.h"
#include "handles.h"

namespace {

using tarn::detail::MallocPtr;

// The alphabet, followed by its terminator: the reverse lookup searches all
// 65 entries, so NUL decodes as 64.
constexpr char convertTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof convertTable == 65);

// Index of the first occurrence of c among the 65 entries, or -1 ("=" among
// others). Only used at compile time to fill the decode tables below.
constexpr signed char findInTable(char c) {
  for (int i = 0; i < static_cast<int>(sizeof convertTable); ++i) {
    if (convertTable[i] == c) return static_cast<signed char>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Encoding

// Two text characters for every 12-bit value: a group of three bytes is two
// lookups.
using CharPair = std::array<char, 2>;

constexpr std::array<CharPair, 4096> makeEncodePairs() {
  std::array<CharPair, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    pairs[i] = {convertTable[i >> 6], convertTable[i & 0x3f]};
  }
  return pairs;
}
constexpr auto kEncodePairs = makeEncodePairs();

// The two characters for a 12-bit value, in memory order as a number.
std::uint64_t charPair(std::uint64_t bits) {
  std::uint16_t pair;
  std::memcpy(&pair, kEncodePairs[bits & 0xfff].data(), sizeof pair);
  return pair;
}

// The next eight input bytes as a number whose most significant byte is the
// first of them.
std::uint64_t loadBigEndian64(const u_char *in) {
  std::uint64_t x;
  std::memcpy(&x, in, sizeof x);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  return x;
}

// Eight characters for the first six of the eight bytes at in, written with
// one store: the four character pairs are laid side by side in memory order.
void encodeTwoGroups(const u_char *in, char *out) {
  const std::uint64_t x = loadBigEndian64(in);
  const std::uint64_t p0 = charPair(x >> 52), p1 = charPair(x >> 40);
  const std::uint64_t p2 = charPair(x >> 28), p3 = charPair(x >> 16);
  const std::uint64_t chars = std::endian::native == std::endian::little
                                  ? p0 | (p1 << 16) | (p2 << 32) | (p3 << 48)
                                  : (p0 << 48) | (p1 << 32) | (p2 << 16) | p3;
  std::memcpy(out, &chars, sizeof chars);
}

void encodeGroup(const u_char *in, char *out) {
  const std::uint32_t bits = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
  std::memcpy(out, kEncodePairs[bits >> 12].data(), 2);
  std::memcpy(out + 2, kEncodePairs[bits & 0xfff].data(), 2);
}

void encodeFullGroups(const u_char *in, std::size_t groups, char *out) {
  std::size_t g = 0;
  // The eight-byte load reaches two bytes past the second group, so the last
  // groups go one by one.
  for (; g + 3 <= groups; g += 2, in += 6, out += 8) encodeTwoGroups(in, out);
  for (; g < groups; ++g, in += 3, out += 4) encodeGroup(in, out);
}

// The last one or two bytes, padded with "=".
void encodeTail(const u_char *in, std::size_t rest, char *out) {
  const unsigned b0 = in[0];
  const unsigned b1 = rest > 1 ? in[1] : 0;
  out[0] = convertTable[b0 >> 2];
  out[1] = convertTable[((b0 << 4) & 0x3f) | (b1 >> 4)];
  out[2] = rest > 1 ? convertTable[(b1 << 2) & 0x3f] : '=';
  out[3] = '=';
}

// ---------------------------------------------------------------------------
// Decoding
//
// A character's lookup value v is a signed byte (-1 to 64). Each output byte
// is an OR of shifted lookup values keeping the low eight bits, for example
// (v0 << 2) | ((v1 >> 4) & 3). Every shift there either keeps only the low
// eight bits of a left shift, or masks bits below bit 8 of a right shift, so
// computing on the value's two's-complement byte as unsigned gives the same
// bytes as the signed arithmetic, without shifting negative numbers.
//
// The contributions of the four characters of a group are independent, so
// each position has a table holding its character's share of the three output
// bytes (byte k in bits 8k..8k+7). "=" in the third or fourth position ends
// decoding; those two tables mark it with kPadFlag, which no byte reaches.

constexpr std::uint32_t kPadFlag = 1u << 31;

constexpr std::uint32_t lookupByte(unsigned char c) {
  return static_cast<std::uint8_t>(findInTable(static_cast<char>(c)));
}

struct DecodeTables {
  std::array<std::uint32_t, 256> pos0{}, pos1{}, pos2{}, pos3{};
};

constexpr DecodeTables makeDecodeTables() {
  DecodeTables t;
  for (unsigned c = 0; c < 256; ++c) {
    const std::uint32_t u = lookupByte(static_cast<unsigned char>(c));
    const bool pad = c == '=';
    t.pos0[c] = (u << 2) & 0xff;
    t.pos1[c] = ((u >> 4) & 0x03) | (((u << 4) & 0xf0) << 8);
    t.pos2[c] = (((u >> 2) & 0x0f) << 8) | (((u << 6) & 0xc0) << 16) | (pad ? kPadFlag : 0);
    t.pos3[c] = (u << 16) | (pad ? kPadFlag : 0);
  }
  return t;
}
constexpr DecodeTables kDecode = makeDecodeTables();

// A group's three bytes (byte k in bits 8k..8k+7), with kPadFlag when it holds
// "=" in its third or fourth position.
std::uint32_t decodeWord(const u_char *in) {
  return kDecode.pos0[in[0]] | kDecode.pos1[in[1]] | kDecode.pos2[in[2]] | kDecode.pos3[in[3]];
}

void storeThree(std::uint32_t w, u_char *out) {
  out[0] = static_cast<u_char>(w);
  out[1] = static_cast<u_char>(w >> 8);
  out[2] = static_cast<u_char>(w >> 16);
}

// Six bytes of two groups. On little-endian machines one eight-byte store puts
// them in memory order; its last two bytes land where the following bytes (or
// the terminator) are written later, so the caller keeps two bytes of room.
void storeSix(std::uint32_t w0, std::uint32_t w1, u_char *out) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t six = w0 | (std::uint64_t{w1} << 24);
    std::memcpy(out, &six, sizeof six);
  } else {
    storeThree(w0, out);
    storeThree(w1, out + 3);
  }
}

// Decodes whole groups until the text ends or a group holds "=" in its third
// or fourth position. Returns the number of groups written; a group holding
// "=" is left to decodeLastGroup.
std::size_t decodeFullGroups(const u_char *in, std::size_t groups, u_char *out) {
  std::size_t g = 0;
  // Two groups per step while a third follows: the output of the third group
  // takes the eight-byte store's overhang.
  for (; g + 3 <= groups; g += 2, in += 8, out += 6) {
    const std::uint32_t w0 = decodeWord(in);
    const std::uint32_t w1 = decodeWord(in + 4);
    if ((w0 | w1) & kPadFlag) break;
    storeSix(w0, w1, out);
  }
  for (; g < groups; ++g, in += 4, out += 3) {
    const std::uint32_t w = decodeWord(in);
    if (w & kPadFlag) break;
    storeThree(w, out);
  }
  return g;
}

// One group of 1 to 4 characters, position by position: the first byte always,
// then one byte for each further position that is present and not "=". A
// missing second character counts as value 0, so a lone last character c
// decodes to one byte, v(c) << 2. Returns the number of bytes written. It is
// always the last group decoded: either the text ends or "=" ends decoding.
std::size_t decodeLastGroup(const u_char *in, std::size_t count, u_char *out) {
  const std::uint32_t w0 = kDecode.pos0[in[0]];
  const std::uint32_t w1 = count > 1 ? kDecode.pos1[in[1]] : 0;
  out[0] = static_cast<u_char>(w0 | w1);
  if (count < 3) return 1;
  if (in[2] == '=') return 1;
  const std::uint32_t w2 = kDecode.pos2[in[2]];
  out[1] = static_cast<u_char>((w1 | w2) >> 8);
  if (count < 4) return 2;
  if (in[3] == '=') return 2;
  out[2] = static_cast<u_char>((w2 | kDecode.pos3[in[3]]) >> 16);
  return 3;
}

// Room for the most bytes insize characters can give: three per whole group,
// one for a last group of one or two characters (a lone character needs room
// too), two for one of three; and the terminator.
std::size_t decodedCapacity(std::size_t insize) {
  static constexpr std::size_t kTailBytes[] = {0, 1, 1, 2};
  return insize / 4 * 3 + kTailBytes[insize % 4] + 1;
}

}  // namespace

char *base64_encode(const u_char *inbuf, int insize, int *outsize) {
  if (inbuf == nullptr || outsize == nullptr || insize < 1) return nullptr;
  const std::size_t n = static_cast<std::size_t>(insize);
  const std::size_t textLen = (n + 2) / 3 * 4;
  // *outsize is an int: a text longer than INT_MAX cannot be reported.
  if (textLen > static_cast<std::size_t>(INT_MAX)) return nullptr;

  // The whole text and its terminator always fit, so the result is always
  // terminated.
  MallocPtr<char> text(static_cast<char *>(std::malloc(textLen + 1)));
  if (!text) return nullptr;
  tarn::detail::adviseHugePages(text.get(), textLen + 1);
  const std::size_t groups = n / 3;
  encodeFullGroups(inbuf, groups, text.get());
  if (n % 3 != 0) encodeTail(inbuf + groups * 3, n % 3, text.get() + groups * 4);
  text.get()[textLen] = '\0';

  *outsize = static_cast<int>(textLen);
  return text.release();  // the caller frees it
}

u_char *base64_decode(const u_char *inbuf, int insize, int *outsize) {
  if (inbuf == nullptr || outsize == nullptr || insize < 1) return nullptr;
  const std::size_t n = static_cast<std::size_t>(insize);

  const std::size_t capacity = decodedCapacity(n);
  MallocPtr<u_char> bytes(static_cast<u_char *>(std::malloc(capacity)));
  if (!bytes) return nullptr;
  tarn::detail::adviseHugePages(bytes.get(), capacity);
  u_char *out = bytes.get();

  const std::size_t groups = n / 4;
  const std::size_t done = decodeFullGroups(inbuf, groups, out);
  std::size_t len = done * 3;
  const std::size_t pos = done * 4;
  if (pos < n) {
    const std::size_t count = n - pos < 4 ? n - pos : 4;
    len += decodeLastGroup(inbuf + pos, count, out + len);
  }
  out[len] = '\0';

  *outsize = static_cast<int>(len);
  return bytes.release();  // the caller frees it
}
