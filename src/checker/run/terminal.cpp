// The screen's writes: the status line erased before anything else, drawn again on update.
#include "checker/run/terminal.hpp"

#include "shared/terminal_text.hpp"

namespace checker {

namespace {

// Back to the start of the line, then erase to its end.
constexpr std::string_view kEraseLine = "\r\x1b[K";

}  // namespace

void Terminal::EraseLocked() {
  if (!shown_) return;
  err_(kEraseLine);
  shown_ = false;
}

void Terminal::Out(std::string_view text) {
  std::lock_guard lock(mu_);
  EraseLocked();
  out_(text);
}

void Terminal::Err(std::string_view line) {
  std::lock_guard lock(mu_);
  EraseLocked();
  err_(line);
}

void Terminal::Status(std::string_view text) {
  if (!statusLine_) return;
  std::lock_guard lock(mu_);
  // One column short of the width: a line that fills it would wrap. Cut by
  // columns, never inside a character.
  if (columns_ > 1) text = shared::FitColumns(text, columns_ - 1);
  std::string draw(kEraseLine);
  draw += text;
  err_(draw);
  shown_ = true;
}

void Terminal::ClearStatus() {
  std::lock_guard lock(mu_);
  EraseLocked();
}

}  // namespace checker
