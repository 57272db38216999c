/*
 * Drives a headless Chromium over the DevTools protocol, through two pipes that the child process
 * sees as descriptors 3 and 4. `Call` writes one JSON message with a fresh id, and `AwaitAnswer`
 * takes messages from `Next` until that id comes back, handing events met on the way to `Record`.
 * Requests, console lines and the load flag are therefore gathered only while some method is
 * reading. `Open` has to succeed before any page method, because it obtains the session id they
 * send along. All calls share the buffer and the id counter, so one thread at a time may use a
 * `Browser`.
 */
#include "support/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace testsupport {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The browser's program: REACHMARK_CHROMIUM, else chromium on PATH.
base::Result<std::string> ChromiumPath() {
  // A variable that is set but empty counts as unset. Any other value is taken as it is, and a
  // wrong path shows up later, when the browser does not answer.
  if (const char* set = std::getenv("REACHMARK_CHROMIUM"); set != nullptr && *set != '\0') return std::string(set);
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/chromium";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return base::Error::New("chromium: not found in PATH (install Debian's chromium, or set REACHMARK_CHROMIUM)");
}

// Four characters give three bytes, and padding is taken off afterwards: "QQ==" decodes to 3
// bytes, two "=" remove two, and "A" is left. Invalid text gives an empty string, just as empty
// text does.
std::string Base64Decode(const std::string& text) {
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Browser>> Browser::Start(const std::filesystem::path& profileDir,
                                                      std::chrono::milliseconds timeout) {
  auto program = ChromiumPath();
  if (!program) return program.error();
  // A write to a browser that died must fail, not end the test program.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Browser> browser(new Browser());
  browser->timeout_ = timeout;
  browser->log_ = profileDir / "chromium.log";
  // --remote-debugging-pipe makes Chromium read commands from descriptor 3 and write answers to 4.
  // The profile directory of its own keeps this instance apart from any other browser of the user.
  std::vector<std::string> argv = {*program,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--disable-breakpad",
                                   "--hide-scrollbars",
                                   "--mute-audio",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + (profileDir / "profile").string()};
  // Chromium refuses to start as root with its sandbox; the project's users are not root.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("about:blank");

  int commands[2];
  int answers[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0)
    return base::Error::New(fmt::format("pipe: {}", std::strerror(errno)));
  const int log = open(browser->log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The pointers lead into the strings of `argv`, which must not change from here on. The list is
  // built before `fork` because a child of a program with several threads should not allocate
  // memory before `execv`.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return base::Error::New(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // The kernel kills the browser if the test program dies without cleaning up. A parent that
    // died before this call would go unnoticed, so the next line compares the parent's id with the
    // one taken before the fork.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The pipe's ends may sit on 3 or 4 themselves: moved above them first.
    const int in = fcntl(commands[0], F_DUPFD, 10);
    // If this end were descriptor 3, the `dup2` onto 3 would close it before it could be copied to
    // 4; a copy numbered 10 or higher is out of the way.
    const int out = fcntl(answers[1], F_DUPFD, 10);
    // Copies made by `dup2` lose the close-on-exec flag, so 3 and 4 survive `execv` while the
    // original pipe ends are closed by it.
    dup2(in, 3);
    dup2(out, 4);
    close(in);
    close(out);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    // Puts the browser into a process group named after its own pid, which lets the destructor
    // reach its helper processes with one signal.
    setpgid(0, 0);
    execv(args[0], args.data());
    // `_exit` skips the exit handlers and buffered output inherited from the test program. The
    // parent notices the failed `execv` as a closed pipe in its first call.
    _exit(127);
  }
  // The parent must give up the child's ends: while it held a writing end of `answers` itself,
  // reading would never report that the browser is gone.
  close(commands[0]);
  close(answers[1]);
  if (log >= 0) close(log);
  // From here on the destructor looks after the process and the pipes, so the error return below
  // also ends the browser.
  browser->pid_ = pid;
  browser->commands_ = commands[1];
  browser->answers_ = answers[0];
  auto version = browser->Call("Browser.getVersion", Json::object(), false);
  if (!version) return base::Error::New(fmt::format("chromium did not answer: {}\n{}", version.error().Text(), browser->Log()));
  return browser;
}

Browser::~Browser() {
  if (pid_ > 0) {
    // Closing is a courtesy; whatever is left of the browser's processes ends with its group.
    (void)Call("Browser.close", Json::object(), false);
    // The group signal fails if the child has not yet made its group, so the process itself is
    // signalled too. `waitpid` then collects it and leaves no zombie.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (commands_ >= 0) close(commands_);
  if (answers_ >= 0) close(answers_);
}

std::string Browser::Log() const { return ReadFile(log_); }

base::Result<Json> Browser::Call(const std::string& method, const Json& params, bool toPage) {
  const long id = nextId_++;
  Json message = {{"id", id}, {"method", method}, {"params", params}};
  if (toPage) {
    if (sessionId_.empty()) return base::Error::New(method + ": no page is open");
    message["sessionId"] = sessionId_;
  }
  std::string bytes = message.dump();
  // A zero byte ends each message. It cannot occur inside one, since `dump` writes control
  // characters as escapes.
  bytes.push_back('\0');
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = write(commands_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error::New(fmt::format("{}: write to the browser: {}", method, std::strerror(errno)));
    sent += static_cast<size_t>(n);
  }
  auto answer = AwaitAnswer(id);
  if (!answer) return base::Error::New(method + ": " + answer.error().Text());
  return answer;
}

// Every call gets the full timeout anew. Events that arrive in the meantime are recorded but do
// not extend it.
base::Result<Json> Browser::AwaitAnswer(long id) {
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    auto message = Next(deadline);
    if (!message) return message.error();
    if (message->contains("id")) {
      // An answer with another id belongs to an earlier call that gave up waiting, so it is
      // dropped.
      if ((*message)["id"] != id) continue;
      if (message->contains("error")) return base::Error::New((*message)["error"].dump());
      return message->value("result", Json::object());
    }
    Record(*message);
  }
}

base::Result<Json> Browser::Next(Clock::time_point deadline) {
  for (;;) {
    // Complete messages in the buffer are returned before the clock is looked at. One read may
    // bring several messages or only part of one; the rest stays for the next round.
    if (const size_t end = buffer_.find('\0'); end != std::string::npos) {
      Json message = Json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      if (message.is_discarded()) return base::Error::New("the browser sent a message that is not JSON");
      return message;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Also keeps a negative time away from `poll`, which would take it as a wait without end. Less
    // than a whole millisecond counts as nothing left.
    if (left <= 0) return base::Error::New("no answer from the browser in time");
    pollfd p{answers_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(answers_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error::New("the browser closed its pipe");
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void Browser::Record(const Json& event) {
  // Events of a page closed earlier and of the browser as a whole are ignored, as is everything
  // while no page is attached.
  if (event.value("sessionId", "") != sessionId_ || sessionId_.empty()) return;
  const std::string method = event.value("method", "");
  const Json& params = event.contains("params") ? event["params"] : Json::object();
  if (method == "Network.requestWillBeSent") {
    requests_.push_back(params["request"].value("url", ""));
  } else if (method == "Log.entryAdded") {
    console_.push_back(params["entry"].value("level", "") + ": " + params["entry"].value("text", ""));
  } else if (method == "Runtime.consoleAPICalled") {
    const std::string type = params.value("type", "");
    if (type == "error" || type == "warning" || type == "assert") {
      // String values keep their JSON quotes: console.error("a", 1) is recorded as error: "a" 1.
      // Arguments without a plain value, such as objects, appear with their description.
      std::string text;
      for (const auto& arg : params.value("args", Json::array()))
        text += (text.empty() ? "" : " ") + (arg.contains("value") ? arg["value"].dump() : arg.value("description", ""));
      console_.push_back(type + ": " + text);
    }
  } else if (method == "Runtime.exceptionThrown") {
    const Json& details = params["exceptionDetails"];
    console_.push_back("exception: " + (details.contains("exception") ? details["exception"].value("description", "")
                                                                      : details.value("text", "")));
  } else if (method == "Page.loadEventFired") {
    loaded_ = true;
  } else if (method == "Inspector.targetCrashed") {
    console_.push_back("error: the page crashed");
  }
}

base::Status Browser::Open(const std::string& url, const Viewport& viewport, const std::string& timezone) {
  if (!targetId_.empty()) {
    (void)Call("Target.closeTarget", {{"targetId", targetId_}}, false);
    // Clearing both ids makes `Record` ignore late events of the old page, and page calls fail
    // clearly if opening the new one goes wrong.
    targetId_.clear();
    sessionId_.clear();
  }
  // The page starts blank and is sent to `url` only after events, size and time zone are set up,
  // so the first request is already seen and the first layout already has the right size.
  auto target = Call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (!target) return target.error();
  targetId_ = (*target)["targetId"];
  auto attached = Call("Target.attachToTarget", {{"targetId", targetId_}, {"flatten", true}}, false);
  if (!attached) return attached.error();
  sessionId_ = (*attached)["sessionId"];
  for (const char* domain : {"Page.enable", "Network.enable", "Runtime.enable", "Log.enable"})
    if (auto r = Call(domain); !r) return r.error();
  if (auto r = Call("Emulation.setDeviceMetricsOverride", {{"width", viewport.width},
                                                           {"height", viewport.height},
                                                           {"deviceScaleFactor", 1},
                                                           {"mobile", viewport.mobile}});
      !r)
    return r.error();
  if (auto r = Call("Emulation.setTimezoneOverride", {{"timezoneId", timezone}}); !r) return r.error();
  // Emptied just before navigating: events of the new page can arrive while the answer to
  // Page.navigate is awaited, and clearing later would lose them.
  requests_.clear();
  console_.clear();
  loaded_ = false;
  auto navigated = Call("Page.navigate", {{"url", url}});
  if (!navigated) return navigated.error();
  // A failed navigation still comes as a regular answer, with the reason in this field.
  if (navigated->contains("errorText")) return base::Error::New(fmt::format("{}: {}", url, (*navigated)["errorText"].dump()));
  // The load event of this document: one of about:blank's may still come first.
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    while (!loaded_) {
      auto message = Next(deadline);
      if (!message) return base::Error::New(fmt::format("{}: no load event: {}", url, message.error().Text()));
      Record(*message);
    }
    auto state = Evaluate("document.readyState + ' ' + location.href");
    if (!state) return state.error();
    if (*state == "complete " + url) return base::Ok();
    loaded_ = false;
  }
}

// A promise is awaited and its value returned. A result without a value, such as undefined, comes
// back as JSON null, and a script that throws gives an error.
base::Result<Json> Browser::Evaluate(const std::string& expression) {
  auto r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r) return r.error();
  if (r->contains("exceptionDetails")) return base::Error::New("the script threw: " + (*r)["exceptionDetails"].dump());
  return (*r)["result"].value("value", Json());
}

base::Result<std::string> Browser::Screenshot(bool fullPage) {
  Json params = {{"format", "png"}};
  if (fullPage) {
    auto metrics = Call("Page.getLayoutMetrics");
    if (!metrics) return metrics.error();
    const Json& size = (*metrics)["cssContentSize"];
    const Json& view = (*metrics)["cssLayoutViewport"];
    params["captureBeyondViewport"] = true;
    // Takes the width of the viewport and the height of the content: a 1280 by 800 view of a page
    // 3000 high gives an image of 1280 by 3000.
    params["clip"] = {{"x", 0}, {"y", 0}, {"width", view["clientWidth"]}, {"height", size["height"]}, {"scale", 1}};
  }
  auto shot = Call("Page.captureScreenshot", params);
  if (!shot) return shot.error();
  return Base64Decode((*shot)["data"].get<std::string>());
}

base::Result<std::string> Browser::PrintToPdf() {
  // The paper size is A4 in inches; a page size set in the document's own CSS takes precedence.
  auto pdf = Call("Page.printToPDF", {{"printBackground", true},
                                      {"paperWidth", 8.27},
                                      {"paperHeight", 11.69},
                                      {"preferCSSPageSize", true}});
  if (!pdf) return pdf.error();
  return Base64Decode((*pdf)["data"].get<std::string>());
}

std::pair<int, int> PngSize(const std::string& png) {
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  // The signature takes bytes 0 to 7, the chunk length 8 to 11 and the chunk's name 12 to 15;
  // width and height follow at 16 and 20, so 24 bytes are needed. Anything else gives {0, 0}.
  if (png.size() < 24 || png.compare(0, 8, kSignature) != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  // Reads four bytes, highest first: 00 00 05 00 is 5 * 256 = 1280. The casts keep bytes of 0x80
  // and above from turning negative.
  const auto word = [&](size_t at) {
    return static_cast<int>((static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
                            (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]));
  };
  return {word(16), word(20)};
}

}  // namespace testsupport
