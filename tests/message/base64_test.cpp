/*
 * Checks base64_encode and base64_decode against RFC 4648 vectors, fixed results for malformed
 * text, and a slow reference codec written here. Two wrappers take ownership of each returned
 * block, check the NUL behind the data and turn a refusal into a marker text, so the tests compare
 * plain strings. The reference is itself held against the fixed decoding vectors, which lets the
 * random and planted-character tests rely on it for inputs without a known answer. Random inputs
 * use fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>
#include <tarn/base64.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/capture.h"
#include "support/hex.h"

namespace {

using tarn::test::hex;

using tarn::test::CapturedOutput;

// The codec's results are released with the C library's free, so unique_ptr's usual delete would
// not fit them.
struct FreeDeleter {
  void operator()(void *p) const noexcept { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;
using Bytes = std::unique_ptr<u_char, FreeDeleter>;

const u_char *bytesOf(std::string_view s) { return reinterpret_cast<const u_char *>(s.data()); }

// Encodes s; the result text, or "<null>" when the encoder refused.
std::string encode(std::string_view s, int *outsize = nullptr) {
  // A successful call gives no negative size, so -7 coming back through outsize means the library
  // did not write it.
  int size = -7;
  Text text(base64_encode(bytesOf(s), static_cast<int>(s.size()), &size));
  if (outsize != nullptr) *outsize = size;
  if (!text) return "<null>";
  EXPECT_EQ(text.get()[size], '\0') << "text must be terminated";
  return std::string(text.get(), static_cast<size_t>(size));
}

std::string decode(std::string_view s, int *outsize = nullptr) {
  int size = -7;
  Bytes bytes(base64_decode(bytesOf(s), static_cast<int>(s.size()), &size));
  if (outsize != nullptr) *outsize = size;
  if (!bytes) return "<null>";
  EXPECT_EQ(bytes.get()[size], 0) << "decoded bytes must be followed by a NUL";
  // Built with the explicit size, as decoded data may hold NUL bytes of its own.
  return std::string(reinterpret_cast<char *>(bytes.get()), static_cast<size_t>(size));
}

// ---------------------------------------------------------------------------
// The straightforward codec the fast one must agree with: a linear scan of the
// 65-entry table and the classic per-group formulas on signed lookup values.
// Left shifts are written as multiplications (the same low eight bits in two's
// complement, without shifting a negative number); right shifts of negative
// values are arithmetic.

constexpr char kConvertTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int referenceLookup(char c) {
  // The bound takes in the literal's terminator at index 64, so a NUL looks up as 64, while '='
  // and other characters outside the table give -1.
  for (int i = 0; i < 65; ++i) {
    if (kConvertTable[i] == c) return i;
  }
  return -1;
}

// Worked group "Zm9v" with the values 25, 38, 61 and 47: 25 * 4 | 2 is 102 'f'; the low four bits
// of 38 moved up give 0x60, and with 61 >> 2 = 15 make 0x6f 'o'; 61 * 64 masked to 0x40, with 47,
// is 'o' again.
std::string referenceDecode(std::string_view in) {
  std::string out;
  const size_t n = in.size();
  for (size_t i = 0; i < n; i += 4) {
    const int v0 = referenceLookup(in[i]);
    // A lone last character: its missing partner counts as 0.
    const int v1 = i + 1 < n ? referenceLookup(in[i + 1]) : 0;
    out += static_cast<char>(((v0 * 4) | ((v1 >> 4) & 3)) & 0xff);
    if (i + 2 < n) {
      // Ends the whole text, not just this group. A '=' in the first or second position does not
      // get here and goes through the formulas as -1.
      if (in[i + 2] == '=') break;
      const int v2 = referenceLookup(in[i + 2]);
      out += static_cast<char>((((v1 * 16) & 0xf0) | ((v2 >> 2) & 0x0f)) & 0xff);
      if (i + 3 < n) {
        if (in[i + 3] == '=') break;
        const int v3 = referenceLookup(in[i + 3]);
        // v3 is not masked to six bits: a -1 turns the whole byte into 0xff, and a NUL's 64 sets
        // bit 6 by itself.
        out += static_cast<char>((((v2 * 64) & 0xc0) | v3) & 0xff);
      }
    }
  }
  return out;
}

// Worked tail "fo", 0x66 0x6f: 0x66 >> 2 is 25 'Z'; 0x20 | 6 is 38 'm'; 0x3c with nothing from the
// missing third byte is 60 '8'; then one '='.
std::string referenceEncode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    const int b0 = static_cast<unsigned char>(in[i]);
    const bool has1 = i + 1 < in.size();
    const bool has2 = i + 2 < in.size();
    const int b1 = has1 ? static_cast<unsigned char>(in[i + 1]) : 0;
    const int b2 = has2 ? static_cast<unsigned char>(in[i + 2]) : 0;
    out += kConvertTable[b0 >> 2];
    out += kConvertTable[((b0 << 4) & 0x3f) | (b1 >> 4)];
    out += has1 ? kConvertTable[((b1 << 2) & 0x3f) | (b2 >> 6)] : '=';
    out += has2 ? kConvertTable[b2 & 0x3f] : '=';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Encoding

struct EncodeCase {
  std::string_view input;
  std::string_view text;
  const char *why;
};

TEST(Base64Encode, Vectors) {
  using namespace std::string_view_literals;
  // The sv suffix matters for inputs with zero bytes: it keeps the literal's full length, where a
  // conversion from a plain pointer would stop at the first NUL.
  const EncodeCase cases[] = {
      {"f", "Zg==", "RFC 4648: one byte pads with =="},
      {"fo", "Zm8=", "RFC 4648: two bytes pad with ="},
      {"foo", "Zm9v", "RFC 4648: three bytes fill the group (no terminator in the old sizing)"},
      {"foob", "Zm9vYg==", "RFC 4648: four bytes"},
      {"fooba", "Zm9vYmE=", "RFC 4648: five bytes"},
      {"foobar", "Zm9vYmFy", "RFC 4648: six bytes, two full groups"},
      {"\0"sv, "AA==", "a zero byte is data"},
      {"\xff\xff\xff"sv, "////", "all bits set use the last alphabet character"},
      {"\xfb\xff"sv, "+/8=", "indices 62 and 63 give + and /"},
      {"\x00\x10\x83"sv, "ABCD", "the first alphabet characters"},
      {"12345678"sv, "MTIzNDU2Nzg=", "eight bytes (text filled the old buffer exactly)"},
  };
  for (const auto &c : cases) {
    int size = 0;
    EXPECT_EQ(encode(c.input, &size), c.text) << c.why;
    EXPECT_EQ(size, static_cast<int>(c.text.size())) << c.why;
  }
}

TEST(Base64Encode, LengthIsFourPerStartedGroupAndAlwaysTerminated) {
  struct Case {
    int bytes;
    int chars;
    const char *why;
  };
  // Each started group of three bytes costs four characters: 100 bytes start 34 groups and give
  // 136, 19 bytes start 7 and give 28.
  const Case cases[] = {
      {1, 4, "a lone byte needs more than the 1.5-times sizing"},
      {3, 4, "text exactly fills 1.5 times the input"},
      {6, 8, "room to spare under the old sizing"},
      {100, 136, "100 bytes, last group of one"},
      {16, 24, "another length that exactly filled the old buffer"},
      {19, 28, "and another"},
  };
  for (const auto &c : cases) {
    const std::string input(static_cast<size_t>(c.bytes), 'x');
    CapturedOutput captured;
    int size = 0;
    const std::string text = encode(input, &size);
    EXPECT_EQ(size, c.chars) << c.why;
    EXPECT_EQ(text, referenceEncode(input)) << c.why;
    EXPECT_EQ(captured.err(), "") << c.why;
    EXPECT_EQ(captured.out(), "") << c.why;
  }
}

TEST(Base64Encode, PaddingByLength) {
  EXPECT_EQ(encode("a").substr(2), "==");
  EXPECT_EQ(encode("ab").substr(3), "=");
  EXPECT_EQ(encode("abc").find('='), std::string::npos);
}

TEST(Base64Encode, RefusesBadArgumentsAndLeavesOutsize) {
  const u_char data[] = {1, 2, 3};
  // Has to keep its 42 through the three refusals that get its address; the last call passes no
  // address and is refused for that.
  int size = 42;
  EXPECT_EQ(base64_encode(nullptr, 3, &size), nullptr);
  EXPECT_EQ(base64_encode(data, 0, &size), nullptr);
  EXPECT_EQ(base64_encode(data, -1, &size), nullptr);
  EXPECT_EQ(size, 42);
  EXPECT_EQ(base64_encode(data, 3, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Decoding

struct DecodeCase {
  std::string_view text;
  std::string_view bytes;
  const char *why;
};

TEST(Base64Decode, Vectors) {
  using namespace std::string_view_literals;
  // In the line-break row the groups after foo are "\nZm9" and a lone "v". The first starts with
  // -1, so its first byte is 0xfc | 1 = 0xfd, and the lone v, 47, gives 47 * 4 = 0xbc.
  const DecodeCase cases[] = {
      {"Zg==", "f", "RFC 4648: = in the third position gives one byte"},
      {"Zm8=", "fo", "RFC 4648: = in the fourth position gives two bytes"},
      {"Zm9v", "foo", "RFC 4648: four valid characters, no padding, give three bytes"},
      {"Zm9vYg==", "foob", "RFC 4648"},
      {"Zm9vYmE=", "fooba", "RFC 4648"},
      {"Zm9vYmFy", "foobar", "RFC 4648: two full groups"},
      {"Zg==Zm9v", "f", "= in the third position ends decoding though text follows"},
      {"Zm8=Zm9v", "fo", "= in the fourth position ends decoding though text follows"},
      {"Zm9vZg==Zm9v", "foof", "= ends decoding in a later group as well"},
      {"Zm9vYmFyZg=x", "foobarf", "= in the third position stops even before a non-="},
      {"AA==", "\0"sv, "a zero byte decodes"},
      {"Zm", "f", "two characters give one byte"},
      {"Zm9", "fo", "three characters give two bytes"},
      {"Zm9vZ", "foo\x64"sv, "lone last character: v << 2 with its partner taken as 0"},
      {"/", "\xfc"sv, "one lone character: v(/) = 63 gives 0xfc"},
      {"=", "\xfc"sv, "= first in a group is -1 and takes part: (-1 << 2) & 0xff"},
      {"Z=m9", "\x67\xf9\xbd"sv, "= second in a group is -1 and takes part"},
      {"Zm9v\nZm9v", "foo\xfd\x99\xbd\xbc"sv,
       "a line break is not skipped: it shifts the following groups"},
      {"Zm9v\r\nZm9v", "foo\xff\xf6\x66\xf6"sv, "so does a CR LF pair"},
      {"Zm 9v", "fo\xfd\xbc"sv, "a blank takes part with -1"},
      {"\0\0\0\0"sv, "\0\0\x40"sv, "NUL takes part with 64"},
      {"!!!!", "\xff\xff\xff"sv, "characters outside the alphabet are -1 in every position"},
  };
  for (const auto &c : cases) {
    int size = 0;
    const std::string got = decode(c.text, &size);
    EXPECT_EQ(hex(got), hex(c.bytes)) << c.why;
    EXPECT_EQ(size, static_cast<int>(c.bytes.size())) << c.why;
    // Holds the reference to the hand-written results as well, before the random tests below
    // depend on it.
    EXPECT_EQ(hex(got), hex(referenceDecode(c.text))) << "reference disagrees: " << c.why;
  }
}

TEST(Base64Decode, NeverReadsPastTheGivenLength) {
  // The text continues in memory beyond insize; only insize characters count.
  const std::string text = "Zm9vYmFy";
  int size = 0;
  Bytes bytes(base64_decode(bytesOf(text), 4, &size));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes.get()), static_cast<size_t>(size)), "foo");

  // A lone character at the end of an exactly sized heap block (ASan checks
  // that its missing partner is not read).
  std::unique_ptr<u_char[]> one(new u_char[1]{'Q'});
  Bytes single(base64_decode(one.get(), 1, &size));
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(size, 1);
  // 'Q' has index 16, and the missing partner counts as 0, so the byte is 64.
  EXPECT_EQ(single.get()[0], 16 << 2);
  EXPECT_EQ(single.get()[1], 0);
}

TEST(Base64Decode, RefusesBadArgumentsAndLeavesOutsize) {
  const u_char text[] = "Zm9v";
  int size = 42;
  EXPECT_EQ(base64_decode(nullptr, 4, &size), nullptr);
  EXPECT_EQ(base64_decode(text, 0, &size), nullptr);
  EXPECT_EQ(base64_decode(text, -4, &size), nullptr);
  EXPECT_EQ(size, 42);
  EXPECT_EQ(base64_decode(text, 4, nullptr), nullptr);
}

TEST(Base64Decode, PrintsNothing) {
  CapturedOutput captured;
  // The results are dropped; malformed text has to decode without a message on either stream.
  decode("Zm9v\n!!==garbage=");
  decode("=");
  EXPECT_EQ(captured.err(), "");
  EXPECT_EQ(captured.out(), "");
}

// ---------------------------------------------------------------------------
// Both directions

TEST(Base64RoundTrip, EveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Every byte in every position of a group, and every tail length.
  for (size_t shift = 0; shift < 3; ++shift) {
    // The end runs over 254, 255 and 256, three neighbouring lengths, so for each shift the last
    // group holds one, two and three bytes once.
    for (size_t len = all.size() - 2; len <= all.size(); ++len) {
      const std::string input = all.substr(shift, len - shift);
      const std::string text = encode(input);
      EXPECT_EQ(text, referenceEncode(input));
      EXPECT_EQ(hex(decode(text)), hex(input)) << "shift " << shift << " length " << len;
    }
  }
}

TEST(Base64RoundTrip, RandomLengthsAgreeWithReference) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 500; ++round) {
    // Lengths run from 1 to 300; the + 1 avoids the empty input, which the encoder refuses.
    std::string input(rng() % 300 + 1, '\0');
    for (char &c : input) c = static_cast<char>(rng());
    const std::string text = encode(input);
    ASSERT_EQ(text, referenceEncode(input)) << "length " << input.size();
    ASSERT_EQ(decode(text), input) << "length " << input.size();
  }
}

// Arbitrary text, valid or not, decodes exactly as the classic formulas say.
// Drawing mostly from a small set rich in "=", NUL, blanks and other
// characters outside the alphabet hits every odd path often.
TEST(Base64Decode, ArbitraryTextMatchesReference) {
  using namespace std::string_view_literals;
  // The literal is split after \xff because a following A would be read as one more hex digit. The
  // sv suffix keeps the NUL in second place and all that follows it.
  constexpr std::string_view kOdd =
      "=\0\n\r !-_.\x80\xff"
      "A/+z9Q"sv;
  std::mt19937 rng(5270);
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 40 + 1, '\0');
    // One round in three draws from all byte values, the other two from kOdd.
    const bool anyByte = round % 3 == 0;
    for (char &c : text) c = anyByte ? static_cast<char>(rng()) : kOdd[rng() % kOdd.size()];
    int size = 0;
    const std::string got = decode(text, &size);
    ASSERT_EQ(hex(got), hex(referenceDecode(text))) << "text " << hex(text);
  }
}

// Long valid text with one odd character planted at every position of a group
// exercises the fast loop and its hand-over to the last group.
TEST(Base64Decode, OddCharacterInsideLongTextMatchesReference) {
  std::string input(300, '\0');
  std::mt19937 rng(77);
  for (char &c : input) c = static_cast<char>(rng());
  const std::string clean = encode(input);
  for (const char odd : {'=', '\n', '\0', '*'}) {
    // 300 bytes encode to 400 characters without padding. The step 37 is one more than a multiple
    // of 4, so the start moves through the group positions 0, 1, 2, 3 in turn, and the four values
    // of k cover each position from every start.
    for (size_t at = 0; at < clean.size(); at += 37) {
      for (size_t k = 0; k < 4 && at + k < clean.size(); ++k) {
        std::string text = clean;
        text[at + k] = odd;
        ASSERT_EQ(hex(decode(text)), hex(referenceDecode(text)))
            << "odd " << static_cast<int>(odd) << " at " << at + k;
      }
    }
  }
}

}  // namespace
