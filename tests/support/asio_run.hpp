#pragma once
// Runs a coroutine to completion on a test's io_context, on the test thread.
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace testsupport {

// Spawns `a` on `io`, runs `io` until it has no work left, and returns the
// coroutine's result (rethrowing what it threw). Everything else the test
// started on `io` must also have ended for this to return.
template <class T>
T RunAwaitable(asio::io_context& io, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

}  // namespace testsupport
