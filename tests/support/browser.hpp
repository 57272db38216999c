#pragma once
// A real browser for the tests: headless Chromium driven through the DevTools protocol over a
// pipe (--remote-debugging-pipe: JSON messages ended by a NUL byte, commands on the browser's
// file descriptor 3, answers and events on its 4), so no port and no WebSocket client are needed.
//
// It loads a page at a given window size, evaluates script in it, takes screenshots, prints it
// to PDF, and records what the page asked the network for (every request the network layer saw)
// and what the console said (errors such as a Content-Security-Policy violation among them).
//
// Chromium is `chromium` on PATH, or the program that the environment variable
// REACHMARK_CHROMIUM names. It runs with a fresh profile in a folder of the caller's, without
// background networking, and without its sandbox only when the tests run as root (as CI does),
// where Chromium will not start with it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace testsupport {

struct Viewport {
  int width = 1280;
  int height = 800;
  bool mobile = false;  // a phone: touch, the viewport meta honoured
};

class Browser {
 public:
  // Starts Chromium with its profile in `profileDir` (which must exist) and its own output in
  // `profileDir`/chromium.log. Every wait for an answer is bounded by `timeout`. Errors: no
  // Chromium found or started, no answer on the pipe in time.
  static base::Result<std::unique_ptr<Browser>> Start(const std::filesystem::path& profileDir,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Asks the browser to close, then ends it.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens `url` in a new tab of the size given (in CSS pixels, at a device scale of 1) with the
  // time zone `timezone` (an IANA name), closing the tab before, and waits for its load event.
  // The requests and console messages recorded start anew. Errors: the navigation failed (its
  // text), no load event in time.
  base::Status Open(const std::string& url, const Viewport& viewport, const std::string& timezone = "UTC");

  // The value of `expression` in the page, as JSON. Errors: the expression threw.
  base::Result<nlohmann::json> Evaluate(const std::string& expression);

  // A PNG of the viewport, or with `fullPage` of the whole page at the viewport's width.
  base::Result<std::string> Screenshot(bool fullPage);

  // The page printed to PDF on A4 with its backgrounds, as the print dialog would.
  base::Result<std::string> PrintToPdf();

  // Every URL the page requested since Open, in order (the page itself first).
  const std::vector<std::string>& Requests() const { return requests_; }
  // What the console said since Open: "level: text" per message (log entries, console calls of
  // level warning or error, uncaught exceptions).
  const std::vector<std::string>& Console() const { return console_; }

  // Chromium's own output so far, for a failure's message.
  std::string Log() const;

  // Sends `method` with `params` (to the open tab when `toPage`) and waits for its answer.
  base::Result<nlohmann::json> Call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                                    bool toPage = true);

 private:
  Browser() = default;
  // Reads messages until one answers `id`, recording events on the way.
  base::Result<nlohmann::json> AwaitAnswer(long id);
  // Reads the next message; false after the deadline or when the pipe closed.
  base::Result<nlohmann::json> Next(std::chrono::steady_clock::time_point deadline);
  void Record(const nlohmann::json& event);

  pid_t pid_ = -1;
  int commands_ = -1;  // our end of the browser's fd 3
  int answers_ = -1;   // our end of the browser's fd 4
  std::string buffer_;
  long nextId_ = 1;
  std::chrono::milliseconds timeout_{0};
  std::filesystem::path log_;
  std::string targetId_;
  std::string sessionId_;
  bool loaded_ = false;
  std::vector<std::string> requests_;
  std::vector<std::string> console_;
};

// The width and height of a PNG image, from its header; {0, 0} when it is not a PNG.
std::pair<int, int> PngSize(const std::string& png);

}  // namespace testsupport
