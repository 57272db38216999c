#include "ovcore/config/config.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "ovcore/internal/logging/limiter.hpp"
#include "platform/process.hpp"
#include "shared/terminal_text.hpp"

namespace ovcore::config {

std::string OpenVPNOptions::ServerOptionsString() const {
  if (Cipher.empty()) return "";
  // The key size is the second hyphen-separated part of the cipher name; a
  // name without a hyphen has none and leaves the keysize value empty.
  std::string keysize;
  if (auto first = Cipher.find('-'); first != std::string::npos) {
    auto second = Cipher.find('-', first + 1);
    keysize = Cipher.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  const char* transport = Proto == "tcp" ? "TCP" : "UDP";
  std::string s = fmt::format(
      "V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto {}v4,cipher {},auth {},keysize {},key-method 2,tls-client",
      transport, Cipher, Auth, keysize);
  if (Compress == "stub") s += ",compress stub";
  else if (Compress == "lzo-no") s += ",lzo-comp no";
  else if (Compress == "empty") s += ",compress";
  return s;
}

Remote Config::Remote() const {
  return {openvpnOptions_->Remote, JoinHostPort(openvpnOptions_->Remote, openvpnOptions_->Port),
          openvpnOptions_->Proto};
}

Config NewConfig(std::vector<Option> options) {
  Config c;
  c.openvpnOptions_ = std::make_shared<struct OpenVPNOptions>();
  c.logger_ = DefaultLogger();
  c.tracer_ = std::make_shared<model::DummyTracer>();
  for (auto& opt : options) opt(c);
  return c;
}

Option WithOpenVPNOptions(std::shared_ptr<OpenVPNOptions> o) {
  return [o = std::move(o)](Config& c) { c.openvpnOptions_ = o; };
}
Option WithLogger(std::shared_ptr<model::Logger> logger) {
  return [l = std::move(logger)](Config& c) { c.logger_ = l; };
}
Option WithHandshakeTracer(std::shared_ptr<model::HandshakeTracer> tracer) {
  return [t = std::move(tracer)](Config& c) { c.tracer_ = t; };
}
Option WithRemoteAddresses(std::vector<asio::ip::address> addresses) {
  return [a = std::move(addresses)](Config& c) { c.remoteAddresses_ = a; };
}
Option WithDialTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Config& c) { c.dialTimeout_ = timeout; };
}
Option WithHTTPProxy(shared::ProxyEndpoint proxy) {
  return [p = std::move(proxy)](Config& c) { c.httpProxy_ = p; };
}
Option WithCheckStart(std::chrono::steady_clock::time_point start) {
  return [start](Config& c) { c.checkStart_ = start; };
}

namespace {

// Where log lines go. Never destroyed, like the sink below: a tunnel or a
// lookup may still log while the process ends.
struct StdErrRoute {
  std::mutex mu;
  std::function<void(std::string_view)> writer;  // guarded by mu
};
StdErrRoute& stdErrRoute() {
  static auto* route = new StdErrRoute;
  return *route;
}

}  // namespace

void SetStdErrWriter(std::function<void(std::string_view line)> writer) {
  auto& route = stdErrRoute();
  std::lock_guard lock(route.mu);
  route.writer = std::move(writer);
}

void WriteStdErr(std::string_view line) {
  auto& route = stdErrRoute();
  std::lock_guard lock(route.mu);
  if (route.writer) {
    route.writer(line);
    return;
  }
  platform::WriteStandardError(line);
}

namespace {

void writeStdErrLine(std::string_view msg) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm tm = platform::LocalTime(now);
  const std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, shared::EscapeForTerminal(msg));
  WriteStdErr(line);
}

// The plain logger's lines, limited per kind for the whole process: its few
// messages ("Cannot parse peer-id: ...", "gdm decryption failed: ...") are a
// fixed text, a colon and a detail, and the fixed text is the kind.
class stdErrSink {
 public:
  // Counts the lines still left out; at exit, see StdErrLog.
  void flush() {
    std::lock_guard lock(mu_);
    for (const auto& p : limiter_.TakePending())
      writeStdErrLine(p.lastMessage + logging::SuppressedSuffix(p.suppressed - 1));
  }
  void log(std::string_view msg) {
    std::lock_guard lock(mu_);
    const auto kind = msg.substr(0, msg.find(':'));
    const auto v = limiter_.Admit(kind, msg, std::chrono::steady_clock::now());
    if (!v.write) return;
    writeStdErrLine(v.suppressed == 0 ? std::string(msg) : std::string(msg) + logging::SuppressedSuffix(v.suppressed));
  }

 private:
  std::mutex mu_;
  logging::LogLimiter limiter_;
};

// Never destroyed, so that threads still logging while the process exits find
// it; the lines it still holds back are counted at exit.
stdErrSink& theStdErrSink() {
  static stdErrSink& sink = []() -> stdErrSink& {
    auto* s = new stdErrSink;
    std::atexit([] { theStdErrSink().flush(); });
    return *s;
  }();
  return sink;
}

}  // namespace

void StdErrLog(std::string_view msg) { theStdErrSink().log(msg); }

void FlushStdErrLog() { theStdErrSink().flush(); }

std::string FormatLogLine(std::string_view level, std::string_view msg) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return FormatLogLine(platform::LocalTime(now), level, msg);
}

std::string FormatLogLine(const std::tm& tm, std::string_view level, std::string_view msg) {
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {:>5} {:<25}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level, msg);
}

namespace {

class StderrLogger final : public model::Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view msg) override { write("info", msg); }
  void Warn(std::string_view msg) override { write("warn", msg); }
  bool DebugEnabled() const override { return false; }

 private:
  void write(std::string_view level, std::string_view msg) {
    std::string line = FormatLogLine(level, shared::EscapeForTerminal(msg));
    line.push_back('\n');
    WriteStdErr(line);
  }
};

}  // namespace

std::shared_ptr<model::Logger> DefaultLogger() {
  static auto logger = std::make_shared<StderrLogger>();
  return logger;
}

}  // namespace ovcore::config
