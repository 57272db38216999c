// Whether colours are on, and a word wrapped in its colour.
#include "checker/report/style.hpp"

#include <fmt/format.h>

namespace checker {

bool ColourEnabled(const Environment& env) {
  if (env.getenv) {
    const char* noColor = env.getenv("NO_COLOR");
    if (noColor != nullptr && noColor[0] != '\0') return false;
    const char* term = env.getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
  }
  return env.stdoutIsTerminal;
}

std::string Style::operator()(std::string_view word) const {
  if (!enabled_) return std::string(word);
  return fmt::format("\x1b[{}m{}\x1b[0m", code_, word);
}

}  // namespace checker
