#pragma once
// Polling in a coroutine for what cannot wake it, until it is there or the context ends.
//
// A lookup running on a thread of its own, or the caller's context (a flag and
// a deadline), has no completion that an executor could wait on. The coroutine
// waits for it with a timer instead, asking between pauses; nothing of the
// executor is handed to anyone, so the executor's io_context may go away at
// any time.
#include <chrono>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace shared {

// How often a poll asks: first after `first`, then after twice the pause
// before, at least every `most`.
struct PollPace {
  std::chrono::steady_clock::duration first;
  std::chrono::steady_clock::duration most;
};

// Waits on the caller's executor, without blocking its thread, until `done`
// returns true or `ctx` ends (cancelled or past its deadline); a pause never
// runs past the context's deadline. `done` is asked before the context, so
// what is done counts even when the context ended meanwhile. Returns Ok once
// `done` is true, the context's error ("context canceled", "context deadline
// exceeded") when it ended first, and nothing when the wait itself was
// cancelled (its timer, by whoever runs the coroutine).
asio::awaitable<std::optional<base::Status>> PollUntil(base::Context ctx, std::function<bool()> done, PollPace pace);

}  // namespace shared
