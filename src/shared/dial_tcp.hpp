#pragma once
// TCP Happy Eyeballs on an io_context: the dial plan's attempts as Asio
// connects, the plan's next wake-up as one timer raced against them.
//
// The plan (dial_plan.hpp) decides; this only moves: it starts each attempt
// the plan says, tells the plan how each ended, and waits on one timer until
// the plan's next wake-up or until a connect ends, whichever comes first. No
// clock is polled; everything runs on the caller's executor.
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "shared/dial_plan.hpp"

namespace shared {

struct TcpDialOptions {
  // Called with each attempt's socket once it is open, before it connects
  // (a segment size, say); an error fails that attempt (Failed, with the
  // error's words).
  std::function<std::error_code(asio::ip::tcp::socket&)> prepare;
};

struct TcpDialResult {
  // The connection that won, open; nothing when none did.
  std::optional<asio::ip::tcp::socket> socket;
  std::optional<std::size_t> winner;  // its attempt
  std::vector<DialAttempt> attempts;  // every attempt, in the order they started
  // The error of the first attempt that failed (in the plan's order), for the
  // caller's error text; empty when none failed.
  std::error_code firstError;
  bool timedOut = false;   // the plan's deadline ended it
  bool cancelled = false;  // the coroutine was cancelled first
};

// What an attempt's connect error says (platform::ConditionOf): refused,
// reset, silent (the system gave up), unreachable, blocked locally, or
// failed.
AttemptOutcome TcpOutcomeOf(const std::error_code& ec);

// Runs a TCP `plan` on the caller's executor (which must run on one thread)
// until it is finished: a connection, every address failed, or its deadline.
// The attempts still pending when one connects are closed. A terminal
// cancellation of the coroutine ends it at once: every socket is closed and
// the pending attempts are abandoned.
// (`options` has no default, and callers make the plan and the options
// before the co_await: GCC 12 destroys class temporaries of a coroutine's
// call inside a co_await expression, defaulted arguments among them, twice.)
asio::awaitable<TcpDialResult> HappyEyeballsConnect(DialPlan plan, TcpDialOptions options);

}  // namespace shared
