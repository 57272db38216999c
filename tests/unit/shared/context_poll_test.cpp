// The polling wait: what is done counts first, an ended context ends it, the
// pauses double up to their bound, and a cancelled wait says so.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "shared/context_poll.hpp"
#include "support/asio_run.hpp"

using namespace std::chrono_literals;
using shared::PollUntil;
using testsupport::RunAwaitable;

namespace {

using Clock = base::Context::Clock;

TEST(PollUntil, WhatIsDoneCountsEvenAfterTheContextEnded) {
  asio::io_context io;
  auto cancelled = base::Context::Background();
  cancelled.Cancel();
  auto r = RunAwaitable(io, PollUntil(cancelled, [] { return true; }, {1ms, 20ms}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(PollUntil, AnEndedContextEndsTheWaitWithItsError) {
  struct Case {
    const char* name;
    base::Context ctx;
    base::Error want;
  };
  auto cancelled = base::Context::Background();
  cancelled.Cancel();
  const Case cases[] = {
      {"cancelled before", cancelled, base::ErrCanceled},
      {"deadline passed before", base::Context::WithDeadline(Clock::now() - 1s), base::ErrDeadlineExceeded},
      // A pause of an hour is cut short by the deadline.
      {"deadline passes while waiting", base::Context::WithTimeout(30ms), base::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    const auto start = Clock::now();
    auto r = RunAwaitable(io, PollUntil(c.ctx, [] { return false; }, {1h, 1h}));
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_FALSE(*r) << c.name;
    EXPECT_EQ(r->error(), c.want) << c.name << ": " << r->error().Text();
    EXPECT_LT(Clock::now() - start, 30s) << c.name;
  }
}

TEST(PollUntil, AsksAgainAfterPausesThatDoubleUpToTheirBound) {
  asio::io_context io;
  int asked = 0;
  const auto start = Clock::now();
  // Done at the sixth question, after pauses of 1, 2, 4, 4 and 4 ms.
  auto r = RunAwaitable(io, PollUntil(base::Context::Background(), [&] { return ++asked == 6; }, {1ms, 4ms}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(asked, 6);
  EXPECT_GE(Clock::now() - start, 15ms);
}

TEST(PollUntil, ACancelledWaitReturnsNothing) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<std::optional<base::Status>> got;
  asio::co_spawn(io, PollUntil(base::Context::Background(), [] { return false; }, {1h, 1h}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, std::optional<base::Status> r) {
                   got = std::move(r);
                 }));
  io.poll();  // the coroutine runs up to its first pause
  ASSERT_FALSE(got.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

}  // namespace
