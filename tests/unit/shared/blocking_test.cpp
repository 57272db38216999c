// A coroutine run on the calling thread until it ends, or until a stop cancels it.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "shared/blocking.hpp"

namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;

// Waits `wait` on a timer; says whether the wait ran out or was cancelled.
asio::awaitable<std::string> Wait(std::chrono::milliseconds wait) {
  asio::steady_timer t(co_await asio::this_coro::executor, wait);
  auto [ec] = co_await t.async_wait(as_tuple(asio::use_awaitable));
  co_return ec ? "cancelled" : "ran out";
}

TEST(RunBlocking, ReturnsTheCoroutinesResult) {
  asio::io_context io;
  EXPECT_EQ(shared::RunBlocking(io, Wait(1ms)), "ran out");
  // Work left pending on the io_context does not hold the caller.
  asio::steady_timer pending(io, 1h);
  pending.async_wait([](std::error_code) {});
  EXPECT_EQ(shared::RunBlocking(io, Wait(1ms)), "ran out");
}

TEST(RunBlocking, AStopCancelsTheCoroutine) {
  asio::io_context io;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);  // the caller stopping while the coroutine waits
    stop.request_stop();
  });
  EXPECT_EQ(shared::RunBlocking(io, Wait(std::chrono::milliseconds(3600 * 1000)), stop.get_token()), "cancelled");
  stopper.join();

  std::stop_source before;
  before.request_stop();
  EXPECT_EQ(shared::RunBlocking(io, Wait(std::chrono::milliseconds(3600 * 1000)), before.get_token()), "cancelled");
}

asio::awaitable<int> Throws() {
  co_await asio::this_coro::executor;
  throw std::runtime_error("thrown");
}

TEST(RunBlocking, WhatTheCoroutineThrowsIsRethrown) {
  asio::io_context io;
  EXPECT_THROW(shared::RunBlocking(io, Throws()), std::runtime_error);
}

}  // namespace
