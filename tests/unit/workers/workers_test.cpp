// The worker manager: shutdown once, waiting for every worker, and every kind
// of pending wait ending when shutdown starts.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "ovcore/internal/workers/handoff.hpp"
#include "ovcore/internal/workers/workers.hpp"
#include "support/capture_logger.hpp"

using namespace ovcore;
using testsupport::CaptureLogger;

namespace {

struct Fixture {
  asio::io_context io;
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::shared_ptr<workers::Manager> wm = std::make_shared<workers::Manager>(io.get_executor(), logger);
};

}  // namespace

TEST(Workers, WorkersEndingTogetherShutDownOnce) {
  Fixture f;
  int closerRuns = 0;
  f.wm->OnShutdown([&] { closerRuns++; });
  f.wm->StartWorker("w: one", []() -> asio::awaitable<void> { co_return; });
  f.wm->StartWorker("w: two", []() -> asio::awaitable<void> { co_return; });
  // Other threads ask for shutdown at the same time as the workers end.
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; i++) callers.emplace_back([&] { f.wm->StartShutdown(); });
  f.io.run();
  for (auto& t : callers) t.join();
  f.io.restart();
  f.io.run();  // closers posted by the other threads, if one of them came first
  EXPECT_EQ(closerRuns, 1);
  EXPECT_TRUE(f.wm->ShuttingDown());
  EXPECT_EQ(f.wm->Running(), 0);
  f.wm->WaitWorkersShutdown();
  for (auto line : {"w: one: started", "w: two: started", "w: one: worker done", "w: two: worker done"})
    EXPECT_TRUE(f.logger->has("debug", line)) << line;
}

TEST(Workers, WaitWithNoWorkerReturns) {
  Fixture f;
  f.wm->WaitWorkersShutdown();
  EXPECT_EQ(f.wm->Running(), 0);
  EXPECT_FALSE(f.wm->ShuttingDown());
}

TEST(Workers, WaitReturnsOnlyAfterTheLastWorkerIsDone) {
  Fixture f;
  // The gate is not closed at shutdown, so the second worker outlives the
  // shutdown until the test opens the gate.
  workers::Channel<int> gate(f.io, 0);
  std::atomic<bool> lateDone{false};
  f.wm->StartWorker("w: early", []() -> asio::awaitable<void> { co_return; });
  f.wm->StartWorker("w: late", [&]() -> asio::awaitable<void> {
    co_await workers::Receive(gate);
    lateDone = true;
  });
  f.io.poll();
  ASSERT_TRUE(f.wm->ShuttingDown());
  ASSERT_EQ(f.wm->Running(), 1);

  // A promise, not std::latch: GCC 12's atomic waits (behind std::latch) can
  // miss a wake-up on Windows and hang.
  std::promise<void> waiting;
  std::atomic<bool> sawLateDone{false};
  std::thread waiter([&] {
    waiting.set_value();
    f.wm->WaitWorkersShutdown();
    sawLateDone = lateDone.load();
  });
  waiting.get_future().wait();
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { co_await workers::Send(gate, 1); }, asio::detached);
  f.io.restart();
  f.io.run();
  waiter.join();
  EXPECT_TRUE(sawLateDone);
  EXPECT_EQ(f.wm->Running(), 0);
}

TEST(Workers, ShutdownEndsEveryPendingWait) {
  Fixture f;
  workers::Channel<std::vector<uint8_t>> unread(f.io, 0);  // nobody ever receives
  workers::Channel<int> unwritten(f.io, 0);                // nobody ever sends
  workers::Channel<bool> full(f.io, 1);                    // capacity 1, already holding a value
  asio::steady_timer timer(f.io, std::chrono::hours(24));
  f.wm->OnShutdown([&] {
    workers::CloseChannel(unread);
    workers::CloseChannel(unwritten);
    workers::CloseChannel(full);
    timer.cancel();
  });
  ASSERT_TRUE(full.try_send(asio::error_code{}, true));

  std::vector<std::string> ended;
  f.wm->StartWorker("w: send", [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> packet(1, 0x01);
    bool ok = co_await workers::Send(unread, packet);
    if (!ok) ended.push_back("send");
  });
  f.wm->StartWorker("w: receive", [&]() -> asio::awaitable<void> {
    auto v = co_await workers::Receive(unwritten);
    if (!v) ended.push_back("receive");
  });
  f.wm->StartWorker("w: send to full", [&]() -> asio::awaitable<void> {
    bool ok = co_await workers::Send(full, false);
    if (!ok) ended.push_back("send to full");
  });
  f.wm->StartWorker("w: timer", [&]() -> asio::awaitable<void> {
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) ended.push_back("timer");
  });
  f.io.poll();
  ASSERT_EQ(f.wm->Running(), 4);
  std::thread([&] { f.wm->StartShutdown(); }).join();  // from another thread, as the tunnel's owner does
  f.io.restart();
  f.io.run_for(std::chrono::seconds(30));  // returns as soon as every worker ended; the bound only stops a hang
  ASSERT_EQ(f.wm->Running(), 0);
  f.wm->WaitWorkersShutdown();
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"receive", "send", "send to full", "timer"}));
}

TEST(Workers, CloserRegisteredAfterShutdownRunsAtOnce) {
  Fixture f;
  f.wm->StartShutdown();
  f.io.run();
  bool ran = false;
  f.wm->OnShutdown([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Workers, AWorkerThatThrowsStillEndsTheTunnel) {
  Fixture f;
  int closerRuns = 0;
  f.wm->OnShutdown([&] { closerRuns++; });
  f.wm->StartWorker("w: bad", []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  f.io.run();
  EXPECT_EQ(closerRuns, 1);
  EXPECT_EQ(f.wm->Running(), 0);
  EXPECT_TRUE(f.logger->has("warn", "w: bad: unexpected exception: boom"));
}
