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

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (DebugEnabled()) Debug(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Info(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    Warn(fmt::format(f, std::forward<A>(a)...));
  }
};

}  // namespace ovcore::model
