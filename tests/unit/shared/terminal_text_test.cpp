// The escaping of text on its way to a terminal, case by case.
#include <gtest/gtest.h>

#include <string>

#include "shared/terminal_text.hpp"

using shared::EscapeForTerminal;
using shared::FitColumns;
using shared::TerminalColumns;

namespace {

TEST(EscapeForTerminal, HostileAndOrdinaryText) {
  struct Case {
    std::string name, in, want;
  };
  using namespace std::string_literals;
  // Some literals are split in two because a hex escape swallows any hex digits that follow:
  // "\x9b" "2J" would otherwise read the 2 as part of the byte. The s suffix keeps the text after
  // a NUL, where a plain literal would end. A backslash in the input stays single, so the escaping
  // can't be undone.
  const Case cases[] = {
      {"printable ASCII stays", "tun-mtu 1500, peer-id 7 [a\\b] ~", "tun-mtu 1500, peer-id 7 [a\\b] ~"},
      {"empty", "", ""},
      {"colour sequence", "bad \x1b[31mred\x1b[0m", "bad \\x1b[31mred\\x1b[0m"},
      {"screen clear and title", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"line breaks and tab", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"carriage return over the line", "peer-id 1\rCannot parse", "peer-id 1\\rCannot parse"},
      {"NUL inside", "ab\0cd"s, "ab\\x00cd"},
      {"other C0 and DEL", "\x01\x08\x0b\x0c\x1f\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92"},
      {"U+00A0 kept (first after C1)", "\xc2\xa0", "\xc2\xa0"},
      {"C1 CSI", "\xc2\x9b" "31m", "\\u009b31m"},
      {"C1 first and last", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"stray continuation", "a\x80z", "a\\x80z"},
      {"raw 8-bit CSI byte", "\x9b" "2J", "\\x9b2J"},
      {"truncated sequence at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"truncated sequence inside", "\xe2\x82" "A", "\\xe2\\x82A"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"invalid lead bytes", "\xf5\xff", "\\xf5\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForTerminal(c.in), c.want) << c.name;
}

// Columns as a terminal counts them, and cuts that never split a character.
TEST(TerminalColumns, CountsAndCutsByCharacter) {
  struct Case {
    std::string name, text;
    size_t columns;     // TerminalColumns(text)
    size_t fit;         // a width to fit into
    std::string start;  // FitColumns(text, fit)
  };
  // Widths are columns, not bytes. The two CJK characters take 2 + 2 = 4 columns, so a width of 3
  // holds only the first. A combining mark adds no column and must not be cut from its letter.
  const Case cases[] = {
      {"ASCII", "12/47 vpn eu", 12, 5, "12/47"},
      {"whole when it fits", "abc", 3, 3, "abc"},
      {"nothing fits", "abc", 3, 0, ""},
      {"two-byte letters one column each", "Z\xc3\xbcrich", 6, 2, "Z\xc3\xbc"},
      {"never half a letter", "\xc3\xbc\xc3\xbc\xc3\xbc", 3, 2, "\xc3\xbc\xc3\xbc"},
      {"euro sign", "\xe2\x82\xac" "1", 2, 1, "\xe2\x82\xac"},
      {"CJK two columns", "\xe6\x9d\xb1\xe4\xba\xac", 4, 3, "\xe6\x9d\xb1"},
      {"emoji two columns", "a\xf0\x9f\x94\x92" "b", 4, 2, "a"},
      {"combining mark stays with its letter", "e\xcc\x81x", 2, 1, "e\xcc\x81"},
      {"stray byte one column", "a\x80" "b", 3, 2, "a\x80"},
      {"escaped text", "\\x1b[2J", 7, 4, "\\x1b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalColumns(c.text), c.columns) << c.name;
    EXPECT_EQ(FitColumns(c.text, c.fit), c.start) << c.name;
    // The cut may fall short of the width but never pass it: "a" and the emoji need 3 columns, so
    // a width of 2 keeps just "a".
    EXPECT_LE(TerminalColumns(FitColumns(c.text, c.fit)), c.fit) << c.name;
    // Fitting to the text's own width must cut nothing, which ties the two functions to the same
    // count.
    EXPECT_EQ(FitColumns(c.text, c.columns), c.text) << c.name;
  }
}

}  // namespace
