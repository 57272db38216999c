#pragma once
// The terminal: standard output and standard error as one screen, with a status line at the bottom.
//
// The status line (on standard error) is erased before anything else is
// written on either stream and drawn again by the next status update, so that
// in the end the screen holds the report and the engine's log lines only.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "checker/report/output.hpp"

namespace checker {

class Terminal {
 public:
  // `statusLine`: whether a status line may be drawn (standard error is a
  // terminal); `columns`: the terminal's width, which a status line never reaches.
  Terminal(Output out, Output err, bool statusLine, std::size_t columns)
      : out_(std::move(out)), err_(std::move(err)), statusLine_(statusLine), columns_(columns) {}

  // Report text for standard output.
  void Out(std::string_view text);
  // One log line (with its line end) for standard error.
  void Err(std::string_view line);
  // Draws `text` (already escaped for the terminal) as the status line, cut to the
  // width by columns, in place of the last.
  void Status(std::string_view text);
  // Erases the status line, if one is shown.
  void ClearStatus();

 private:
  void EraseLocked();

  Output out_;
  Output err_;
  bool statusLine_;
  std::size_t columns_;
  std::mutex mu_;
  bool shown_ = false;
};

}  // namespace checker
