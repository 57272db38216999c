// Lookups bounded by their caller: the resolver on an io_context of the caller's.
#include "shared/lookup.hpp"

// GCC 12 reports Asio's own coroutine-frame allocator (a matching
// operator new/delete pair) as mismatched when frames are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "shared/blocking.hpp"
#include "shared/context_poll.hpp"

namespace shared {

namespace {

using Clock = std::chrono::steady_clock;

// How often the engine's context watch looks at the context's cancellation
// flag (its deadline is the lookup's own).
constexpr auto kContextPoll = std::chrono::milliseconds(20);

}  // namespace

LookupEvidence LookupHostWithEvidence(const std::string& host, AddressFamily family, Clock::time_point checkStart,
                                      Clock::time_point deadline, std::stop_token stop, const LookupOptions& options) {
  if (stop.stop_requested()) {
    LookupEvidence e;
    e.host = host;
    e.family = family;
    e.stopped = true;
    e.started = Clock::now() - checkStart;
    return e;
  }
  asio::io_context io;
  // A stop ends the lookup at once.
  return RunBlocking(io, Resolve(host, family, checkStart, deadline, options.resolver), stop);
}

base::Result<std::vector<asio::ip::address>> LookupHost(const std::string& host, AddressFamily family,
                                                        Clock::time_point deadline, std::stop_token stop,
                                                        const LookupOptions& options) {
  return LookupOutcome(LookupHostWithEvidence(host, family, Clock::now(), deadline, stop, options));
}

asio::awaitable<base::Result<std::vector<asio::ip::address>>> AsyncLookupHost(base::Context ctx, std::string host,
                                                                             AddressFamily family) {
  using asio::experimental::deferred;
  if (auto err = ctx.Err()) co_return *err;
  auto ex = co_await asio::this_coro::executor;
  const auto now = Clock::now();
  // Without a deadline the lookup ends when the system's resolver would.
  const auto deadline = ctx.Deadline().value_or(now + std::chrono::hours(24));
  // Made before the co_await: GCC 12 mishandles temporaries of a coroutine
  // call inside a co_await expression (it destroys them twice).
  ResolverSettings settings;
  auto resolving = Resolve(std::move(host), family, now, deadline, std::move(settings));
  auto watching = PollUntil(ctx, [] { return false; }, {kContextPoll, kContextPoll});
  auto [order, resolveError, evidence, watchError, watched] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(resolving), deferred),
                                                       asio::co_spawn(ex, std::move(watching), deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)resolveError;
  (void)watchError;
  if (order[0] == 1 && watched && !*watched) co_return watched->error();
  // The budget was the context's: its end reads as the context's.
  if (evidence.ranOutOfTime || evidence.stopped) {
    if (auto err = ctx.Err()) co_return *err;
  }
  co_return LookupOutcome(evidence);
}

}  // namespace shared
