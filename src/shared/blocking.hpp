#pragma once
// A coroutine run to its end on the calling thread, stopped by a stop token: how a blocking probe
// runs the dial executors and the resolver.
#include <exception>
#include <optional>
#include <stop_token>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace shared {

// Runs `op` on `io` on this thread until it ends and returns its result (rethrowing what it
// threw). A stop requested meanwhile, from any thread, emits a terminal cancellation into it on
// `io`'s thread: the executors and the resolver then end at once, abandoning what is pending.
// Other work on `io` that is still pending when `op` ends stays pending (`io` is stopped then;
// restart it to run more).
template <class T>
T RunBlocking(asio::io_context& io, asio::awaitable<T> op, std::stop_token stop = {}) {
  asio::cancellation_signal cancel;
  std::optional<T> result;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(op),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, T r) {
                   thrown = e;
                   if (!e) result.emplace(std::move(r));
                   io.stop();
                 }));
  io.restart();
  {
    std::stop_callback onStop(stop, [&] {
      asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    });
    io.run();
  }
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

}  // namespace shared
