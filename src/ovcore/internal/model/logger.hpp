#pragma once
// The logging interface every part of the engine receives through the Config.
// Messages name their origin themselves ("packetmuxer: ...", a worker name).
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ovcore::model {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg) = 0;
  virtual void Info(std::string_view msg) = 0;
  virtual void Warn(std::string_view msg) = 0;
  // Whether Debug records are kept; lets Debugf skip formatting when they are not.
  virtual bool DebugEnabled() const { return true; }

  // A record together with its kind: the format text for Infof and Warnf, so
  // that every record of one call site has one kind whatever its arguments.
  // Loggers that tell kinds apart (the tunnel's rate limiter) override these;
  // by default they are plain Info and Warn records.
  virtual void InfoOfKind(std::string_view kind, std::string_view msg) {
    (void)kind;
    Info(msg);
  }
  virtual void WarnOfKind(std::string_view kind, std::string_view msg) {
    (void)kind;
    Warn(msg);
  }

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (DebugEnabled()) Debug(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    InfoOfKind(kindOf(f), fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    WarnOfKind(kindOf(f), fmt::format(f, std::forward<A>(a)...));
  }

 private:
  static std::string_view kindOf(fmt::string_view format) { return {format.data(), format.size()}; }
};

}  // namespace ovcore::model
