#pragma once
// A caller's context: an optional deadline and a cancellation flag, shared by
// copies. It bounds long operations (dial, tunnel start) from the outside.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace base {

inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
inline const Error ErrCanceled = Error::New("context canceled");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline, never cancelled unless Cancel is called.
  static Context Background() { return Context(std::nullopt); }
  static Context WithDeadline(Clock::time_point deadline) { return Context(deadline); }
  static Context WithTimeout(Clock::duration d) { return Context(Clock::now() + d); }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // This context (cancelled with it) with its deadline brought forward to `d`
  // when that comes first.
  Context WithDeadlineNoLaterThan(Clock::time_point d) const {
    Context c = *this;
    if (!c.deadline_ || d < *c.deadline_) c.deadline_ = d;
    return c;
  }
  void Cancel() const { state_->canceled = true; }
  // "context canceled" after Cancel, "context deadline exceeded" once the
  // deadline passed, else nothing.
  std::optional<Error> Err() const {
    if (state_->canceled) return ErrCanceled;
    if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
    return std::nullopt;
  }

 private:
  struct State {
    std::atomic<bool> canceled{false};
  };
  explicit Context(std::optional<Clock::time_point> deadline)
      : deadline_(deadline), state_(std::make_shared<State>()) {}

  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<State> state_;
};

}  // namespace base
