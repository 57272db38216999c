// The screen of a run: the status line on standard error, cut to the terminal's width by columns,
// and erased before anything else is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checker/run/terminal.hpp"
#include "shared/terminal_text.hpp"

namespace checker {
namespace {

struct Screen {
  std::string out, err;
  Terminal terminal;
  explicit Screen(size_t columns, bool statusLine = true)
      : terminal([this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; }, statusLine,
                 columns) {}
};

TEST(Terminal, StatusLineIsCutByColumnsNeverInsideACharacter) {
  struct Case {
    std::string text;
    size_t columns;
    std::string drawn;
  };
  const std::vector<Case> cases = {
      {"3/9 vpn eu h 1194/UDP", 10, "3/9 vpn e"},  // one column short of the width
      {"3/9 vpn eu", 11, "3/9 vpn eu"},
      // Each ü is two bytes and one column: nine columns are nine characters, not nine bytes.
      {"3/9 vpn \xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc", 10, "3/9 vpn \xc3\xbc"},
      {"\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc", 4, "\xc3\xbc\xc3\xbc\xc3\xbc"},
      // Wide characters take two columns; one that would stick out is left off whole.
      {"1/2 \xe6\x9d\xb1\xe4\xba\xac\xe5\x8c\x97", 9, "1/2 \xe6\x9d\xb1\xe4\xba\xac"},
      {"1/2 \xe6\x9d\xb1\xe4\xba\xac\xe5\x8c\x97", 8, "1/2 \xe6\x9d\xb1"},
  };
  for (const auto& c : cases) {
    Screen s(c.columns);
    s.terminal.Status(c.text);
    EXPECT_EQ(s.err, "\r\x1b[K" + c.drawn) << c.text;
    EXPECT_LT(shared::TerminalColumns(c.drawn), c.columns);
  }
}

TEST(Terminal, StatusLineIsErasedBeforeReportAndLogLines) {
  Screen s(80);
  s.terminal.Status("1/3 public ip 0s");
  s.terminal.Out("public ip:\n");
  s.terminal.Out("[OK] 203.0.113.7\n");  // nothing to erase any more
  s.terminal.Status("2/3 date 0s");
  s.terminal.Err("2026/12/14 13:05:09  warn x\n");
  s.terminal.Status("3/3");
  s.terminal.ClearStatus();
  s.terminal.ClearStatus();  // erased once
  EXPECT_EQ(s.out, "public ip:\n[OK] 203.0.113.7\n");
  EXPECT_EQ(s.err,
            "\r\x1b[K1/3 public ip 0s\r\x1b[K"
            "\r\x1b[K2/3 date 0s\r\x1b[K2026/12/14 13:05:09  warn x\n"
            "\r\x1b[K3/3\r\x1b[K");
}

TEST(Terminal, NoStatusLineWhereNoneMayBeDrawn) {
  Screen s(80, false);
  s.terminal.Status("1/3 public ip 0s");
  s.terminal.Out("public ip:\n");
  s.terminal.ClearStatus();
  EXPECT_EQ(s.out, "public ip:\n");
  EXPECT_EQ(s.err, "");
}

}  // namespace
}  // namespace checker
