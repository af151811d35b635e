/*
 * Checks that control characters and malformed UTF-8 come out as visible hex escapes, while
 * printable ASCII, tabs and well-formed characters pass unchanged.
 */
#include "printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarn::detail::escapeControls;

TEST(EscapeControls, EscapesWhatATerminalWouldActOn) {
  struct {
    // A std::string can hold a NUL, but the row that needs one must give its length of 3, or the
    // text would end after the first letter.
    std::string bytes;
    std::string shown;
    const char *why;
  } const cases[] = {
      {"plain text, tabs\tand all", "plain text, tabs\tand all", "printable ASCII and tab pass"},
      {std::string("a\0b", 3), "a\\x00b", "NUL"},
      {"a\nb\rc", "a\\x0ab\\x0dc", "line ends"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07", "an escape sequence and BEL"},
      {"\x7f", "\\x7f", "DEL"},
      {"\xc2\x9b"
       "1m",
       "\\xc2\\x9b1m", "a C1 control, both bytes"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0", "C1's ends; NBSP passes"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "two-, three- and four-byte characters pass"},
      {"\xff\xfe", "\\xff\\xfe", "bytes that never start a character"},
      {"\xc3", "\\xc3", "a sequence cut by the end"},
      {"\xc3("
       "x",
       "\\xc3(x", "a lead byte without its continuation"},
      {"\xc0\xaf", "\\xc0\\xaf", "an overlong form"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "a surrogate"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "beyond U+10FFFF"},
      {"\x80x", "\\x80x", "a lone continuation byte"},
  };
  // Malformed sequences are escaped byte by byte, so the three bytes of the surrogate become three
  // escapes of four characters each.
  for (const auto &c : cases) EXPECT_EQ(escapeControls(c.bytes), c.shown) << c.why;
}

}  // namespace
