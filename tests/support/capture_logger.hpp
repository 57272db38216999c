#pragma once
// A Logger that keeps every record, for assertions on exact log lines.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ovcore/internal/model/logger.hpp"

namespace testsupport {

class CaptureLogger final : public ovcore::model::Logger {
 public:
  struct Record {
    std::string level;  // "debug", "info", "warn"
    std::string msg;
  };
  void Debug(std::string_view m) override { add("debug", m); }
  void Info(std::string_view m) override { add("info", m); }
  void Warn(std::string_view m) override { add("warn", m); }

  std::vector<Record> records() const {
    std::lock_guard l(mu_);
    return records_;
  }
  // Messages of one level, in order.
  std::vector<std::string> messages(std::string_view level) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& r : records_)
      if (r.level == level) out.push_back(r.msg);
    return out;
  }
  bool has(std::string_view level, std::string_view msg) const {
    std::lock_guard l(mu_);
    for (auto& r : records_)
      if (r.level == level && r.msg == msg) return true;
    return false;
  }
  void clear() {
    std::lock_guard l(mu_);
    records_.clear();
  }
  // Waits until a record of `level` whose message satisfies `match` was logged (at once when one
  // was already), at most `within`. True when one was.
  bool WaitFor(std::string_view level, const std::function<bool(const std::string&)>& match,
               std::chrono::milliseconds within) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] {
      for (auto& r : records_)
        if (r.level == level && match(r.msg)) return true;
      return false;
    });
  }

 private:
  void add(std::string_view level, std::string_view m) {
    std::lock_guard l(mu_);
    records_.push_back({std::string(level), std::string(m)});
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

}  // namespace testsupport
