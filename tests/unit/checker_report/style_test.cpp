/*
 * Checks when colour is used and what it adds to a word: a table of variables and a terminal flag
 * feed ColourEnabled, and Palette either wraps a word in SGR codes or returns it unchanged.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "checker/report/style.hpp"

namespace checker {
namespace {

TEST(Colours, SwitchedOffByEnvironmentOrNonTerminal) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool terminal;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {{}, true, true},
      {{}, false, false},
      {{{"NO_COLOR", "1"}}, true, false},
      {{{"NO_COLOR", ""}}, true, true},  // set but empty: no effect
      {{{"TERM", "dumb"}}, true, false},
      {{{"TERM", "xterm-256color"}}, true, true},
      {{{"TERM", "dumb-ish"}}, true, true},
  };
  for (const auto& c : cases) {
    // The lookup returns nullptr for an unset variable, as getenv does, and an empty string for
    // one set but empty. The pointers lead into c.vars, which outlives env.
    Environment env{[&](const char* name) -> const char* {
                      auto it = c.vars.find(name);
                      return it == c.vars.end() ? nullptr : it->second.c_str();
                    },
                    c.terminal};
    EXPECT_EQ(ColourEnabled(env), c.enabled) << c.terminal << " " << c.vars.size();
  }
}

TEST(Colours, FiveStylesWrapWordsInSgrSequences) {
  Palette on(true);
  EXPECT_EQ(on.green("OK"), "\x1b[32mOK\x1b[0m");
  EXPECT_EQ(on.red("KO"), "\x1b[31mKO\x1b[0m");
  EXPECT_EQ(on.yellow("!!"), "\x1b[33m!!\x1b[0m");
  EXPECT_EQ(on.cyan("date:"), "\x1b[36mdate:\x1b[0m");
  EXPECT_EQ(on.magenta("INFO"), "\x1b[35mINFO\x1b[0m");
  Palette off(false);
  EXPECT_EQ(off.green("OK"), "OK");
  EXPECT_EQ(off.magenta("INFO"), "INFO");
}

}  // namespace
}  // namespace checker
