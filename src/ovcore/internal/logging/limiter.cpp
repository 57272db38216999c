/*
 * Decides whether an Info or Warn record is written or only counted, and hands the count to the
 * next written line of its kind. record() gets the verdict from the level's limiter under mu_,
 * then calls the inner logger with the lock released, so slow output does not hold up other
 * threads' decisions. The destructor drains what is still counted through TakePending.
 */
#include "ovcore/internal/logging/limiter.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ovcore::logging {

std::string SuppressedSuffix(std::uint64_t suppressed) {
  if (suppressed == 0) return "";
  return fmt::format(" ({} similar messages suppressed)", suppressed);
}

LogLimiter::Verdict LogLimiter::Admit(std::string_view kind, std::string_view message, TimePoint now) {
  latest_ = std::max(latest_, now);
  now = latest_;

  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    // Beyond the table's size every new kind shares the entry of the empty kind.
    std::string key = kinds_.size() < options_.maxKinds ? std::string(kind) : std::string();
    // The shared entry is itself added past the limit: with maxKinds 64 the table can reach 65
    // entries.
    it = kinds_.find(key);
    if (it == kinds_.end()) {
      const std::size_t order = kinds_.size();
      it = kinds_.emplace(std::move(key), KindState{}).first;
      it->second.order = order;
    }
  }
  KindState& k = it->second;

  // written is never reset, so a kind gets its burst once. With burst 5 and a 1 s interval, two
  // records soon after the fifth are counted; the next one at least 1 s after the fifth is written
  // with suppressed 2.
  if (k.written < options_.burst || now - k.lastWritten >= options_.interval) {
    Verdict v{true, k.suppressed};
    k.written++;
    k.lastWritten = now;
    k.suppressed = 0;
    k.lastSuppressed.clear();
    return v;
  }
  k.suppressed++;
  k.lastSuppressed.assign(message);
  return Verdict{false, 0};
}

std::vector<LogLimiter::Pending> LogLimiter::TakePending() {
  std::vector<std::pair<std::size_t, Pending>> ordered;
  for (auto& [kind, k] : kinds_) {
    if (k.suppressed == 0) continue;
    ordered.push_back({k.order, Pending{std::move(k.lastSuppressed), k.suppressed}});
    k.suppressed = 0;
    k.lastSuppressed.clear();
  }
  // The map iterates by kind text, so order, the table size at insertion, restores first
  // appearance.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Pending> out;
  out.reserve(ordered.size());
  for (auto& [order, p] : ordered) out.push_back(std::move(p));
  return out;
}

LimitedLogger::LimitedLogger(std::shared_ptr<model::Logger> inner, LimiterOptions options, Clock now)
    : inner_(std::move(inner)), now_(std::move(now)), info_(options), warn_(options) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

LimitedLogger::~LimitedLogger() {
  // The last left-out record is itself written here, hence the minus one: 3 pending give a suffix
  // of 2, and 1 pending gives none.
  for (auto level : {Level::Info, Level::Warn})
    for (const auto& p : limiterOf(level).TakePending())
      write(level, p.lastMessage + SuppressedSuffix(p.suppressed - 1));
}

void LimitedLogger::InfoOfKind(std::string_view kind, std::string_view msg) { record(Level::Info, kind, msg); }
void LimitedLogger::WarnOfKind(std::string_view kind, std::string_view msg) { record(Level::Warn, kind, msg); }

void LimitedLogger::record(Level level, std::string_view kind, std::string_view msg) {
  LogLimiter::Verdict v;
  {
    std::lock_guard lock(mu_);
    v = limiterOf(level).Admit(kind, msg, now_());
  }
  if (!v.write) return;
  if (v.suppressed == 0) {
    write(level, msg);
  } else {
    write(level, std::string(msg) + SuppressedSuffix(v.suppressed));
  }
}

void LimitedLogger::write(Level level, std::string_view msg) {
  if (level == Level::Info) {
    inner_->Info(msg);
  } else {
    inner_->Warn(msg);
  }
}

}  // namespace ovcore::logging
