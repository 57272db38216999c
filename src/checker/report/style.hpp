#pragma once
// The report's colours: SGR foreground codes around a word, or the bare word.
#include <functional>
#include <string>
#include <string_view>

namespace checker {

// What colour output depends on: the environment variables and whether
// standard output is a terminal.
struct Environment {
  // Returns the variable's value, or nullptr when unset.
  std::function<const char*(const char*)> getenv;
  bool stdoutIsTerminal = false;
  // Standard error: whether it is a terminal (a status line may be drawn
  // there), and its width in columns (0 when unknown).
  bool stderrIsTerminal = false;
  int stderrColumns = 0;
};

// False when NO_COLOR is set to a non-empty value, when TERM is "dumb", or
// when standard output is not a terminal.
bool ColourEnabled(const Environment& env);

class Style {
 public:
  Style(int sgrCode, bool enabled) : code_(sgrCode), enabled_(enabled) {}
  // ESC "[" code "m" word ESC "[0m" when enabled, else the word.
  std::string operator()(std::string_view word) const;

 private:
  int code_;
  bool enabled_;
};

// The five styles of the report.
struct Palette {
  explicit Palette(bool enabled)
      : green(32, enabled), red(31, enabled), yellow(33, enabled), cyan(36, enabled), magenta(35, enabled) {}
  Style green;    // "OK"
  Style red;      // "KO"
  Style yellow;   // the clock's "!!"
  Style cyan;     // block and region headers
  Style magenta;  // "INFO"
};

}  // namespace checker
