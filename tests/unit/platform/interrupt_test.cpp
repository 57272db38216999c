#include "platform/interrupt.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#endif

namespace platform {
namespace {

using Action = InterruptState::Action;

// ---- the decisions, apart from the system ------------------------------------------------------

TEST(InterruptState, WithNobodyToStopTheRunTheFirstCtrlCEndsTheProcess) {
  InterruptState state;
  EXPECT_FALSE(state.Interrupted());
  EXPECT_EQ(state.Count(), Action::kEnd);
  EXPECT_TRUE(state.Interrupted());
}

TEST(InterruptState, TheFirstCtrlCCallsEveryCallbackOnceInOrderAndALaterOneEnds) {
  InterruptState state;
  std::vector<std::string> calls;
  state.Add([&] { calls.push_back("first"); });
  state.Add([&] { calls.push_back("second"); });
  ASSERT_TRUE(state.HasCallbacks());

  EXPECT_EQ(state.Count(), Action::kHandled);
  EXPECT_TRUE(state.Interrupted());
  EXPECT_TRUE(calls.empty()) << "counting calls nobody: a signal handler counts";
  state.Notify();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

  // The run did not stop: the next Ctrl+C ends the process; nothing is called twice.
  EXPECT_EQ(state.Count(), Action::kEnd);
  state.Notify();
  EXPECT_EQ(calls.size(), 2u);
}

TEST(InterruptState, ARemovedCallbackIsNotCalledAndLeavesNobodyToStopTheRun) {
  InterruptState state;
  int called = 0;
  const auto token = state.Add([&] { ++called; });
  state.Remove(token);
  EXPECT_FALSE(state.HasCallbacks());
  EXPECT_EQ(state.Count(), Action::kEnd);
  state.Notify();
  EXPECT_EQ(called, 0);
}

TEST(InterruptState, RemovingOneCallbackKeepsTheOthers) {
  InterruptState state;
  std::vector<int> calls;
  const auto one = state.Add([&] { calls.push_back(1); });
  state.Add([&] { calls.push_back(2); });
  state.Remove(one);
  state.Remove(one);  // twice: nothing more happens
  EXPECT_EQ(state.Count(), Action::kHandled);
  state.Notify();
  EXPECT_EQ(calls, std::vector<int>{2});
}

TEST(InterruptState, ACallbackRegisteredAfterCtrlCIsCalledAtOnce) {
  InterruptState state;
  state.Add([] {});
  ASSERT_EQ(state.Count(), Action::kHandled);
  state.Notify();
  int called = 0;
  const auto token = state.Add([&] { ++called; });
  EXPECT_EQ(called, 1);
  EXPECT_EQ(token, 0u);
  state.Remove(token);  // a token of nothing kept: no effect
  EXPECT_EQ(called, 1);
}

// The owner of a callback may destroy what it uses once Remove has returned: Remove waits for a
// call that has begun.
TEST(InterruptState, RemoveWaitsForACallThatHasBegun) {
  InterruptState state;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  std::vector<std::string> order;
  const auto token = state.Add([&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    order.push_back("callback returned");
  });
  ASSERT_EQ(state.Count(), Action::kHandled);
  std::thread notifier([&] { state.Notify(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  std::thread remover([&] {
    state.Remove(token);
    std::lock_guard lock(mu);
    order.push_back("removed");
  });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  notifier.join();
  remover.join();
  EXPECT_EQ(order, (std::vector<std::string>{"callback returned", "removed"}));
}

#if !defined(_WIN32)

// ---- SIGINT, for real -----------------------------------------------------------------------------
// Each case runs in a child process of its own (a death test): the handler is process-wide and
// the first SIGINT is the only one that does not end the process.

class Sigint : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Waits, with a generous bound, until `done` holds; reports whether it did.
template <typename Pred>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, Pred done) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(30), done);
}

TEST_F(Sigint, CallsTheCallbackOnAThreadOfItsOwnAndTheProcessGoesOn) {
  EXPECT_EXIT(
      {
        if (!InstallInterruptHandler()) _exit(2);
        std::mutex mu;
        std::condition_variable cv;
        bool called = false;
        std::thread::id where;
        InterruptCallback callback([&] {
          std::lock_guard lock(mu);
          called = true;
          where = std::this_thread::get_id();
          cv.notify_all();
        });
        kill(getpid(), SIGINT);
        if (!WaitUntil(mu, cv, [&] { return called; })) _exit(3);
        if (!Interrupted()) _exit(4);
        if (where == std::this_thread::get_id()) _exit(5);
        std::fprintf(stderr, "stopping as asked\n");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "stopping as asked");
}

TEST_F(Sigint, WithoutACallbackEndsTheProcessAsInterrupted) {
  EXPECT_EXIT(
      {
        InstallInterruptHandler();
        kill(getpid(), SIGINT);
        for (int i = 0; i < 3000; ++i) usleep(10'000);  // polls for the signal's end of the process, 30 s at most  // poll interval while SIGINT ends the process
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(Sigint, ASecondOneEndsARunThatDoesNotStop) {
  EXPECT_EXIT(
      {
        InstallInterruptHandler();
        std::mutex mu;
        std::condition_variable cv;
        bool called = false;
        // Told, but the run goes on.
        InterruptCallback callback([&] {
          std::lock_guard lock(mu);
          called = true;
          cv.notify_all();
        });
        kill(getpid(), SIGINT);
        if (!WaitUntil(mu, cv, [&] { return called; })) _exit(3);
        kill(getpid(), SIGINT);
        for (int i = 0; i < 3000; ++i) usleep(10'000);  // polls for the signal's end of the process, 30 s at most  // poll interval while SIGINT ends the process
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// ---- SIGTERM, for real (the exporter's stop) ----------------------------------------------------

TEST_F(Sigint, SigtermCallsOnlyTheTerminationCallbacksAndTheProcessGoesOn) {
  EXPECT_EXIT(
      {
        if (!InstallTerminationHandler()) _exit(2);
        std::mutex mu;
        std::condition_variable cv;
        bool terminated = false;
        bool interrupted = false;
        InterruptCallback onCtrlC([&] {
          std::lock_guard lock(mu);
          interrupted = true;
        });
        TerminationCallback onTerm([&] {
          std::lock_guard lock(mu);
          terminated = true;
          cv.notify_all();
        });
        kill(getpid(), SIGTERM);
        if (!WaitUntil(mu, cv, [&] { return terminated; })) _exit(3);
        if (!Terminated() || Interrupted()) _exit(4);
        {
          std::lock_guard lock(mu);
          if (interrupted) _exit(5);
        }
        std::fprintf(stderr, "stopping as asked\n");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "stopping as asked");
}

TEST_F(Sigint, WithoutItsHandlerOrACallbackSigtermEndsTheProcess) {
  // Only the Ctrl+C handling installed, as in a one-shot run: SIGTERM keeps its default effect.
  EXPECT_EXIT(
      {
        InstallInterruptHandler();
        TerminationCallback onTerm([] {});
        kill(getpid(), SIGTERM);
        for (int i = 0; i < 3000; ++i) usleep(10'000);  // polls for the signal's end of the process, 30 s at most
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // Installed, with nobody to stop the run: it ends as well.
  EXPECT_EXIT(
      {
        InstallTerminationHandler();
        kill(getpid(), SIGTERM);
        for (int i = 0; i < 3000; ++i) usleep(10'000);  // polls for the signal's end of the process, 30 s at most
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// After its callback returned and was removed, the run ends as interrupted by itself.
TEST_F(Sigint, EndInterruptedEndsBySigint) {
  EXPECT_EXIT(
      {
        InstallInterruptHandler();
        EndInterrupted();
      },
      ::testing::KilledBySignal(SIGINT), "");
}

#endif

}  // namespace
}  // namespace platform
