/*
 * Checks how repeated log records are thinned out: a burst per kind is written, then at most one
 * record an interval, which carries the number left out before it. The first tests drive the
 * limiter directly with made-up times, so nothing sleeps. The later ones go through the logger
 * that wraps a capturing one, and read what reached the inner logger. Records still held back come
 * out when the limiter's pending entries are taken or the wrapping logger is destroyed, so those
 * tests reset the logger before their final counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ovcore/internal/logging/limiter.hpp"
#include "support/capture_logger.hpp"

namespace {

using namespace std::chrono_literals;
using ovcore::logging::LimitedLogger;
using ovcore::logging::LimiterOptions;
using ovcore::logging::LogLimiter;
using T = LogLimiter::TimePoint;

// Places a test time that many milliseconds after the clock's epoch, so a step reads as an offset
// from zero.
T At(std::chrono::milliseconds ms) { return T{} + ms; }

TEST(LogLimiter, BurstThenOneAnIntervalWithTheCountLeftOut) {
  LogLimiter limiter({.burst = 3, .interval = 1s, .maxKinds = 8});
  struct Step {
    std::chrono::milliseconds at;
    bool write;
    std::uint64_t suppressed;
  };
  // The interval runs from the last written record, not from the start of the burst: the third
  // write is at 1 ms, so 1000 ms is still refused and 1001 ms passes. A refused record reports 0
  // even while the count grows. The quiet spell before 9000 ms does not bring the burst back, as
  // 9001 ms is refused.
  const Step steps[] = {
      {0ms, true, 0},    {0ms, true, 0},     {1ms, true, 0},     // the burst
      {2ms, false, 0},   {500ms, false, 0},  {1000ms, false, 0},  // within 1 s of the last written
      {1001ms, true, 3},                                          // a second after: with the count
      {1002ms, false, 0}, {2000ms, false, 0}, {2001ms, true, 2},
      {9000ms, true, 0},  // a quiet spell: written, nothing left out before it
      {9001ms, false, 0},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto v = limiter.Admit("ParsePacket: {}", "ParsePacket: " + std::to_string(i), At(steps[i].at));
    EXPECT_EQ(v.write, steps[i].write) << "step " << i;
    EXPECT_EQ(v.suppressed, steps[i].suppressed) << "step " << i;
  }
  // The count here includes the held message itself: step 11 alone was left out, which gives 1.
  auto pending = limiter.TakePending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].lastMessage, "ParsePacket: 11");
  EXPECT_EQ(pending[0].suppressed, 1u);
  EXPECT_TRUE(limiter.TakePending().empty()) << "taken once";
}

TEST(LogLimiter, KindsAreCountedApart) {
  LogLimiter limiter({.burst = 1, .interval = 1s, .maxKinds = 8});
  EXPECT_TRUE(limiter.Admit("a {}", "a 1", At(0ms)).write);
  EXPECT_TRUE(limiter.Admit("b {}", "b 1", At(0ms)).write);
  EXPECT_FALSE(limiter.Admit("a {}", "a 2", At(10ms)).write);
  EXPECT_FALSE(limiter.Admit("b {}", "b 2", At(10ms)).write);
  // A second refusal replaces the held text and raises the count, so "b 3" comes back with 2 and
  // "b 2" survives only in that number.
  EXPECT_FALSE(limiter.Admit("b {}", "b 3", At(20ms)).write);
  auto pending = limiter.TakePending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].lastMessage, "a 2");  // in the order the kinds first came
  EXPECT_EQ(pending[0].suppressed, 1u);
  EXPECT_EQ(pending[1].lastMessage, "b 3");
  EXPECT_EQ(pending[1].suppressed, 2u);
}

TEST(LogLimiter, KindsBeyondTheTableShareOneCount) {
  LogLimiter limiter({.burst = 2, .interval = 1s, .maxKinds = 2});
  EXPECT_TRUE(limiter.Admit("k1", "k1", At(0ms)).write);
  // The table of two kinds is now full, so each later new key falls into the shared entry.
  EXPECT_TRUE(limiter.Admit("k2", "k2", At(0ms)).write);
  // Ever new texts: one shared entry with its own burst of 2.
  EXPECT_TRUE(limiter.Admit("x1", "x1", At(0ms)).write);
  EXPECT_TRUE(limiter.Admit("x2", "x2", At(0ms)).write);
  for (int i = 3; i < 100; ++i) EXPECT_FALSE(limiter.Admit("x" + std::to_string(i), "x", At(1ms)).write);
  // Another unseen key collects the shared count: x3 to x99 are 97 refusals, and 1001 ms is more
  // than a second after x2 was written at 0 ms.
  auto v = limiter.Admit("y", "y", At(1001ms));
  EXPECT_TRUE(v.write);
  EXPECT_EQ(v.suppressed, 97u);
  // The known kinds keep their own state.
  EXPECT_TRUE(limiter.Admit("k1", "k1", At(1001ms)).write);
}

TEST(LogLimiter, ATimeGoingBackIsTakenAsTheLatest) {
  LogLimiter limiter({.burst = 1, .interval = 1s, .maxKinds = 8});
  EXPECT_TRUE(limiter.Admit("k", "k", At(5000ms)).write);
  // The clock has stepped back by 5 s; the record is treated as arriving at 5000 ms, so the
  // interval has not passed. At 6000 ms exactly one second has, and the next is written.
  EXPECT_FALSE(limiter.Admit("k", "k", At(0ms)).write);
  EXPECT_TRUE(limiter.Admit("k", "k", At(6000ms)).write);
}

// A logger whose clock the test sets.
struct Fixture {
  std::shared_ptr<testsupport::CaptureLogger> inner = std::make_shared<testsupport::CaptureLogger>();
  std::chrono::milliseconds now{0};
  // Declared last because its initializer uses the inner logger and its clock reads the time
  // through this fixture; being destroyed first, it can still write to the inner logger. The
  // captured pointer means a fixture must not be copied or moved while the logger lives. Holding
  // it by pointer lets a test destroy it early and then inspect the output.
  std::unique_ptr<LimitedLogger> logger = std::make_unique<LimitedLogger>(
      inner, LimiterOptions{.burst = 2, .interval = 1s, .maxKinds = 8}, [this] { return At(now); });
};

TEST(LimitedLogger, OneCallSiteIsOneKindWhateverItsArguments) {
  Fixture f;
  // The kind is the format string, not the finished text: ten different errors share one burst of
  // 2, leaving 8 to be reported with "error 10" a second later.
  for (int i = 0; i < 10; ++i) f.logger->Warnf("packetmuxer: moveUpWorker: ParsePacket: {}", "error " + std::to_string(i));
  f.now = 1000ms;
  f.logger->Warnf("packetmuxer: moveUpWorker: ParsePacket: {}", "error 10");
  f.logger->Warnf("reliable: {}: dropped", 1);  // another call site: its own burst
  f.logger->Warn("malformed input");
  f.logger->Warn("malformed input");
  f.logger->Warn("malformed input");
  f.logger->Infof("networkio: moveDownWorker: WriteRawPacket: {}", "x");
  // Three equal debug records exceed the burst of 2 and still all arrive, since debug is not
  // limited.
  f.logger->Debug("debug records pass");
  f.logger->Debug("debug records pass");
  f.logger->Debug("debug records pass");

  EXPECT_EQ(f.inner->messages("warn"), (std::vector<std::string>{
                                           "packetmuxer: moveUpWorker: ParsePacket: error 0",
                                           "packetmuxer: moveUpWorker: ParsePacket: error 1",
                                           "packetmuxer: moveUpWorker: ParsePacket: error 10 (8 similar messages suppressed)",
                                           "reliable: 1: dropped",
                                           "malformed input",
                                           "malformed input",
                                       }));
  EXPECT_EQ(f.inner->messages("info"), std::vector<std::string>{"networkio: moveDownWorker: WriteRawPacket: x"});
  EXPECT_EQ(f.inner->messages("debug").size(), 3u);

  // What is still left out is counted when the tunnel's logger goes.
  f.logger.reset();
  EXPECT_EQ(f.inner->messages("warn").back(), "malformed input");
}

TEST(LimitedLogger, LeftOutRecordsAreCountedWhenItGoes) {
  Fixture f;
  for (int i = 0; i < 7; ++i) f.logger->Warnf("ParsePacket: {}", i);
  f.logger->Infof("write failed: {}", 1);
  f.logger->Infof("write failed: {}", 2);
  f.logger->Infof("write failed: {}", 3);
  // Destroying the logger writes out what is pending. The suffix counts the others only, so five
  // held warnings give one line that says 4.
  f.logger.reset();
  // 0 and 1 written; 2..6 left out: the last of them is written with the four before it.
  EXPECT_EQ(f.inner->messages("warn"),
            (std::vector<std::string>{"ParsePacket: 0", "ParsePacket: 1", "ParsePacket: 6 (4 similar messages suppressed)"}));
  // The third line has no suffix, because no other record was left out along with it.
  EXPECT_EQ(f.inner->messages("info"), (std::vector<std::string>{"write failed: 1", "write failed: 2", "write failed: 3"}));
}

TEST(LimitedLogger, FloodStaysSmall) {
  Fixture f;
  // 10 000 records a second for 10 s: 2 at first, then one a second.
  for (int i = 0; i < 100000; ++i) {
    // Ten records share each millisecond, so the clock runs from 0 to 9999 ms.
    f.now = std::chrono::milliseconds(i / 10);
    f.logger->Warnf("ParsePacket: {}", i);
  }
  f.logger.reset();
  const auto warns = f.inner->messages("warn");
  // The terms are the burst, one record for each second, and the line written at destruction. By
  // the steps above it comes to 2 at 0 ms, 9 from 1000 to 9000 ms and 1 at the end, 12 in all.
  EXPECT_LE(warns.size(), 2u + 10u + 1u);
  EXPECT_EQ(warns[0], "ParsePacket: 0");
  // Every record is written or counted exactly once.
  std::uint64_t total = 0;
  for (const auto& w : warns) {
    total += 1;
    auto at = w.find(" (");
    // Skips the space and the bracket; the conversion stops at the first character after the
    // digits. This relies on the messages themselves holding no " (".
    if (at != std::string::npos) total += std::stoull(w.substr(at + 2));
  }
  EXPECT_EQ(total, 100000u);
}

// The tunnel's workers and the caller of Start log from different threads.
TEST(LimitedLogger, SharedByThreadsEveryRecordIsAccountedFor) {
  auto inner = std::make_shared<testsupport::CaptureLogger>();
  // No clock is passed, so real time decides how many lines are written; the test therefore checks
  // the sum and not the lines.
  auto logger = std::make_unique<LimitedLogger>(inner, LimiterOptions{.burst = 5, .interval = 1s, .maxKinds = 8});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&logger, t] {
      // All four threads use the same format string and so compete for one kind's burst and count.
      for (int i = 0; i < 1000; ++i) logger->Warnf("worker {}: record {}", t, i);
    });
  // The threads hold a reference to the logger's pointer, so they must be finished before it is
  // reset.
  for (auto& th : threads) th.join();
  logger.reset();
  std::uint64_t total = 0;
  for (const auto& w : inner->messages("warn")) {
    total += 1;
    if (auto at = w.find(" ("); at != std::string::npos) total += std::stoull(w.substr(at + 2));
  }
  EXPECT_EQ(total, 4000u);
}

}  // namespace
