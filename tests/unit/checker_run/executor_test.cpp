// The executor: one job runs every task on the calling thread in order, more
// run up to their number at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "checker/run/executor.hpp"

namespace checker {
namespace {

using namespace std::chrono_literals;

TEST(Executor, OneJobRunsEveryTaskInSubmissionOrderOnTheCallingThread) {
  Executor executor(1);
  std::vector<int> order;
  const auto caller = std::this_thread::get_id();
  bool sameThread = true;
  for (int i = 0; i < 3; ++i) {
    executor.Submit([&, i] {
      sameThread = sameThread && std::this_thread::get_id() == caller;
      order.push_back(i);
      // A task may submit more: they run after everything submitted before.
      if (i == 0) executor.Submit([&] { order.push_back(10); });
    });
  }
  EXPECT_TRUE(order.empty());  // nothing runs before Wait
  executor.Wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 10}));
  EXPECT_TRUE(sameThread);
}

// Four jobs: four tasks are running at once (each waits until four have
// started), never more, and Wait returns only after every task, those
// submitted by tasks included.
TEST(Executor, RunsUpToItsJobsAtOnce) {
  Executor executor(4);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  int started = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < 12; ++i) {
    executor.Submit([&, i] {
      {
        std::unique_lock lock(mu);
        ++running;
        ++started;
        most = std::max(most, running);
        cv.notify_all();
        // The first four meet here; the bound only stops a hang if they never do.
        if (i < 4) {
          EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return started >= 4; }));
        }
        --running;
      }
      if (i == 11) executor.Submit([&] { ++finished; });
      ++finished;
    });
  }
  executor.Wait();
  EXPECT_EQ(finished.load(), 13);
  EXPECT_EQ(most, 4);
}

// The system refuses threads: the executor does not end the process but works with the threads
// it got, or with none on the thread that calls Wait, and says why.
TEST(Executor, RefusedThreadsLeaveFewerJobsNotATermination) {
  for (int granted : {0, 1, 2}) {
    SCOPED_TRACE(granted);
    int asked = 0;
    Executor::ThreadStarter starter = [&](std::function<void()> body) {
      if (asked++ >= granted) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
    Executor executor(4, starter);
    EXPECT_EQ(asked, granted + 1);
    EXPECT_EQ(executor.Jobs(), std::max(granted, 1));
    ASSERT_TRUE(executor.StartError().has_value());
    EXPECT_TRUE(executor.StartError()->Text().starts_with(fmt::format("cannot start thread {} of 4: ", granted + 1)))
        << executor.StartError()->Text();

    std::mutex mu;
    int running = 0;
    int most = 0;
    int finished = 0;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 20; ++i) {
      executor.Submit([&] {
        {
          std::lock_guard lock(mu);
          most = std::max(most, ++running);
          threads.push_back(std::this_thread::get_id());
        }
        std::this_thread::yield();
        std::lock_guard lock(mu);
        --running;
        ++finished;
      });
    }
    executor.Wait();
    EXPECT_EQ(finished, 20);
    EXPECT_LE(most, std::max(granted, 1));
    // Without a thread of its own, the tasks ran on this one.
    if (granted == 0)
      EXPECT_TRUE(std::all_of(threads.begin(), threads.end(), [](auto id) { return id == std::this_thread::get_id(); }));
    else
      EXPECT_TRUE(std::none_of(threads.begin(), threads.end(), [](auto id) { return id == std::this_thread::get_id(); }));
  }
}

TEST(Executor, AllThreadsStartedIsNoError) {
  Executor executor(3);
  EXPECT_EQ(executor.Jobs(), 3);
  EXPECT_FALSE(executor.StartError().has_value());
}

}  // namespace
}  // namespace checker
