// The polling wait of context_poll.hpp: one timer, re-armed after every look.
#include "shared/context_poll.hpp"

// GCC 12 reports Asio's own coroutine-frame allocator (a matching
// operator new/delete pair) as mismatched when frames are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace shared {

asio::awaitable<std::optional<base::Status>> PollUntil(base::Context ctx, std::function<bool()> done, PollPace pace) {
  using Clock = base::Context::Clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = pace.first;
  for (;;) {
    if (done()) co_return base::Ok();
    if (auto err = ctx.Err()) co_return base::Status(*err);
    auto wake = Clock::now() + pause;
    if (auto d = ctx.Deadline(); d && *d < wake) wake = *d;
    timer.expires_at(wake);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    pause = std::min(pause * 2, pace.most);
  }
}

}  // namespace shared
