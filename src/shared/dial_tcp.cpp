// Happy Eyeballs: the dial plan's TCP attempts on the caller's executor.
#include "shared/dial_tcp.hpp"

// GCC 12 reports Asio's own coroutine-frame allocator (a matching
// operator new/delete pair) as mismatched when frames are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/error_text.hpp"

namespace shared {

namespace {

using Clock = std::chrono::steady_clock;

// The plan and the attempts' sockets, shared with the connects' handlers,
// which may run after the dial is over (they then do nothing).
struct Dialing {
  Dialing(DialPlan p, asio::any_io_executor ex) : plan(std::move(p)), timer(ex) {}
  DialPlan plan;
  asio::steady_timer timer;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;  // per attempt
  std::vector<std::error_code> errors;                          // per attempt
  bool alive = true;

  void Failed(std::size_t attempt, const std::error_code& ec, Clock::time_point now) {
    errors[attempt] = ec;
    plan.HandleFailure(attempt, TcpOutcomeOf(ec), now, platform::ErrorText(ec));
  }
};

void Start(const std::shared_ptr<Dialing>& d, const DialPlan::Step& step, const TcpDialOptions& options,
           const asio::any_io_executor& ex) {
  if (d->sockets.size() <= step.attempt) {
    d->sockets.resize(step.attempt + 1);
    d->errors.resize(step.attempt + 1);
  }
  auto socket = std::make_unique<asio::ip::tcp::socket>(ex);
  const asio::ip::tcp::endpoint endpoint(step.address, step.port);
  std::error_code ec;
  socket->open(endpoint.protocol(), ec);
  if (!ec && options.prepare) ec = options.prepare(*socket);
  if (ec) {
    d->Failed(step.attempt, ec, Clock::now());
    return;
  }
  auto* s = socket.get();
  d->sockets[step.attempt] = std::move(socket);
  s->async_connect(endpoint, [d, attempt = step.attempt](std::error_code result) {
    if (!d->alive) return;
    const auto now = Clock::now();
    if (result) d->Failed(attempt, result, now);
    else d->plan.HandleConnected(attempt, now);
    d->timer.cancel();  // the wait looks again
  });
}

}  // namespace

AttemptOutcome TcpOutcomeOf(const std::error_code& ec) {
  switch (platform::ConditionOf(ec)) {
    case platform::NetCondition::Refused: return AttemptOutcome::Refused;
    case platform::NetCondition::Reset: return AttemptOutcome::Reset;
    case platform::NetCondition::TimedOut: return AttemptOutcome::Silent;
    case platform::NetCondition::Unreachable: return AttemptOutcome::Unreachable;
    case platform::NetCondition::Blocked: return AttemptOutcome::BlockedLocally;
    default: return AttemptOutcome::Failed;
  }
}

asio::awaitable<TcpDialResult> HappyEyeballsConnect(DialPlan plan, TcpDialOptions options) {
  using asio::experimental::as_tuple;
  auto ex = co_await asio::this_coro::executor;
  auto d = std::make_shared<Dialing>(std::move(plan), ex);
  TcpDialResult result;
  // However this ends, even with the frame destroyed unfinished: every
  // socket but the winner's is closed, and the handlers then do nothing.
  struct Closer {
    std::shared_ptr<Dialing> d;
    ~Closer() {
      d->alive = false;
      for (auto& s : d->sockets) {
        if (!s) continue;
        std::error_code ignored;
        s->close(ignored);
      }
    }
  } closer{d};

  for (;;) {
    auto now = Clock::now();
    while (auto step = d->plan.PollAttempt(now)) Start(d, *step, options, ex);
    if (d->plan.Finished()) break;
    const auto wake = d->plan.NextWakeup();
    d->timer.expires_at(wake.value_or(now));
    auto [ec] = co_await d->timer.async_wait(as_tuple(asio::use_awaitable));
    (void)ec;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      d->plan.Cancel(Clock::now());
      result.cancelled = true;
      break;
    }
    now = Clock::now();
    if (now >= d->plan.Deadline()) {
      d->plan.HandleTimeout(now);
      result.timedOut = !d->plan.Winner().has_value();
    }
  }
  result.winner = d->plan.Winner();
  result.attempts.assign(d->plan.Attempts().begin(), d->plan.Attempts().end());
  for (const auto& e : d->errors)
    if (e) {
      result.firstError = e;
      break;
    }
  if (result.winner && *result.winner < d->sockets.size() && d->sockets[*result.winner]) {
    result.socket.emplace(std::move(*d->sockets[*result.winner]));
    d->sockets[*result.winner].reset();
  }
  co_return result;
}

}  // namespace shared
