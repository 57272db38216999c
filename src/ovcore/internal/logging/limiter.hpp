#pragma once
// Rate limiting of repeated log records, so that a peer sending junk cannot
// flood the terminal with warnings.
//
// Records are grouped by level and kind. A formatted record's kind is its format text
// (model::Logger passes it along), so every record of one call site is one
// kind whatever its arguments: "packetmuxer: moveUpWorker: ParsePacket: {}"
// with a thousand different parse errors is one kind. A plain record's kind is
// its whole text.
//
// Of each kind the first `burst` records are written as they come; after that
// at most one record per `interval`, and a written record that follows left-out
// ones carries their number: "<message> (N similar messages suppressed)".
// Every record is thus either written or counted in exactly one such line;
// those still left out when the logger goes are counted in one last line of
// their kind, written then.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ovcore/internal/model/logger.hpp"

namespace ovcore::logging {

struct LimiterOptions {
  // Records of one kind written in full before the limit applies.
  std::uint64_t burst = 5;
  // Then at most one record of that kind per interval.
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  // Kinds told apart; records of further kinds (only plain records with ever
  // new texts get there) share one count.
  std::size_t maxKinds = 64;
};

// The suffix of a written record that follows `suppressed` left-out ones:
// " (N similar messages suppressed)", or nothing for 0.
std::string SuppressedSuffix(std::uint64_t suppressed);

// The limiting decision alone: plain state, the time given by the caller.
class LogLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Verdict {
    bool write = false;
    // When writing: records of this kind left out since the last one written.
    std::uint64_t suppressed = 0;
  };
  // A kind's records still left out, and the text of the last of them.
  struct Pending {
    std::string lastMessage;
    std::uint64_t suppressed = 0;  // the last one included
  };

  explicit LogLimiter(LimiterOptions options = {}) : options_(options) {}

  // Decides about one record of `kind` with text `message` at `now` (times
  // must not go backwards; an earlier `now` is taken as the latest seen).
  Verdict Admit(std::string_view kind, std::string_view message, TimePoint now);

  // Takes the records left out and not yet counted, one entry per kind in the
  // order the kinds first appeared; afterwards nothing is pending.
  std::vector<Pending> TakePending();

 private:
  struct KindState {
    std::uint64_t written = 0;
    TimePoint lastWritten{};
    std::uint64_t suppressed = 0;
    std::string lastSuppressed;
    std::size_t order = 0;
  };
  LimiterOptions options_;
  std::map<std::string, KindState, std::less<>> kinds_;
  TimePoint latest_{};
};

// A Logger that limits the Info and Warn records of `inner` with a LogLimiter
// (Debug records pass unlimited: they are not written to the terminal by the
// default logger). Written records keep their text; the suffix goes at the end.
// The records still left out when it is destroyed are written then, one line
// per kind (the kind's last record with the count of those before it). Safe to
// use from several threads.
class LimitedLogger final : public model::Logger {
 public:
  using Clock = std::function<LogLimiter::TimePoint()>;
  // `now` defaults to the steady clock.
  explicit LimitedLogger(std::shared_ptr<model::Logger> inner, LimiterOptions options = {}, Clock now = {});
  ~LimitedLogger() override;

  void Debug(std::string_view msg) override { inner_->Debug(msg); }
  void Info(std::string_view msg) override { InfoOfKind(msg, msg); }
  void Warn(std::string_view msg) override { WarnOfKind(msg, msg); }
  bool DebugEnabled() const override { return inner_->DebugEnabled(); }
  void InfoOfKind(std::string_view kind, std::string_view msg) override;
  void WarnOfKind(std::string_view kind, std::string_view msg) override;

 private:
  enum class Level { Info, Warn };
  void record(Level level, std::string_view kind, std::string_view msg);
  void write(Level level, std::string_view msg);
  LogLimiter& limiterOf(Level level) { return level == Level::Info ? info_ : warn_; }

  std::shared_ptr<model::Logger> inner_;
  Clock now_;
  std::mutex mu_;  // guards both limiters
  LogLimiter info_;
  LogLimiter warn_;
};

}  // namespace ovcore::logging
