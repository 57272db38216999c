/*
 * Tests the NTP clock check from the bytes up: timestamps and request layout, the offset computed
 * from one answer, the refusal of broken answers, whole exchanges with fake servers on loopback,
 * and the resend schedule on made-up times. Answer builds the packets that are passed straight to
 * ClockOffsetFromAnswer or returned by fake servers to QueryClockOffset. An answer counts only if
 * its origin timestamp repeats the transmit timestamp of a request, so the handlers that should
 * succeed copy bytes 40 to 47 of the request into it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "checker/probes/clock_check.hpp"
#include "test_servers.hpp"

namespace checker {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr std::int64_t kSecond = 1'000'000'000;

system_clock::time_point UnixSeconds(std::int64_t s) { return system_clock::time_point(std::chrono::seconds(s)); }

TEST(Ntp, TimestampsAndRequest) {
  // An NTP timestamp has the seconds since 1900 in its upper 32 bits and the fraction, in units of
  // 2^-32 s, in the lower; 2208988800 is the number of seconds from 1900 to 1970. Half a second is
  // thus 0x80000000. In the era case below, 2085978496 + 2208988800 is exactly 2^32, which leaves
  // 0 seconds and the quarter, 0x40000000.
  EXPECT_EQ(ToNTPTime(UnixSeconds(0)), 2208988800ULL << 32);
  EXPECT_EQ(ToNTPTime(UnixSeconds(1) + 500ms), ((2208988801ULL) << 32) | 0x80000000ULL);
  // 2036-02-07 06:28:16 UTC starts NTP era 1: the seconds wrap to zero.
  EXPECT_EQ(ToNTPTime(UnixSeconds(2085978496) + 250ms), 0x40000000ULL);

  auto request = BuildNTPRequest(0x0102030405060708ULL);
  EXPECT_EQ(request[0], 0x23);  // version 4, client mode
  for (size_t i = 1; i < 40; ++i) EXPECT_EQ(request[i], 0) << i;
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin() + 40, request.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

struct AnswerSpec {
  int leap = 0;
  int mode = 4;
  int stratum = 2;
  std::string refid = "GPS";
  std::uint64_t origin = 0;
  std::uint64_t receive = 0;
  std::uint64_t transmit = 0;
  size_t size = kNTPPacketSize;
};

// The buffer has at least the full packet size while the fields are written, since the last write
// ends at byte 47. Only then is it cut to the size asked for, so a spec of 47 or 0 bytes gives a
// short answer without writing out of bounds.
std::vector<std::uint8_t> Answer(const AnswerSpec& s) {
  std::vector<std::uint8_t> p(std::max<size_t>(s.size, kNTPPacketSize), 0);
  // Leap indicator, version and mode share the first byte: the defaults give 0 << 6 | 4 << 3 | 4 =
  // 0x24.
  p[0] = static_cast<std::uint8_t>((s.leap << 6) | (4 << 3) | s.mode);
  p[1] = static_cast<std::uint8_t>(s.stratum);
  for (size_t i = 0; i < s.refid.size() && i < 4; ++i) p[12 + i] = static_cast<std::uint8_t>(s.refid[i]);
  auto put = [&](size_t at, std::uint64_t v) {
    for (size_t i = 0; i < 8; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  };
  put(24, s.origin);
  put(32, s.receive);
  put(40, s.transmit);
  p.resize(s.size);
  return p;
}

TEST(Ntp, OffsetFromTheFourTimestamps) {
  struct Case {
    system_clock::time_point t1, t2, t3, t4;
    std::int64_t offset;
  };
  const auto base = UnixSeconds(1'800'000'000);
  const auto wrap = UnixSeconds(2085978495);  // one second before the NTP era changes
  // The offset is ((t2 - t1) + (t3 - t4)) / 2. In the third case that is (-300.5 s - 300.625 s) /
  // 2 = -300.5625 s. The fractions used are exact in binary, so nanoseconds can be compared for
  // equality. In the last case the server's seconds have wrapped to 1 while t1 stands at 2^32 - 1,
  // and the result must still be 2 s.
  const std::vector<Case> cases = {
      {base, base, base, base, 0},
      {base, base + 90s, base + 90s, base, 90 * kSecond},
      // server behind by about 300.5 s, 250 ms round trip
      {base, base - 300s - 500ms, base - 300s - 375ms, base + 250ms, -300'562'500'000},
      {wrap, wrap + 2s, wrap + 2s, wrap, 2 * kSecond},
  };
  const std::uint64_t sent = 0x1122334455667788ULL;
  for (const auto& c : cases) {
    auto answer = Answer({.origin = sent, .receive = ToNTPTime(c.t2), .transmit = ToNTPTime(c.t3)});
    auto offset = ClockOffsetFromAnswer(answer, sent, c.t1, c.t4);
    ASSERT_TRUE(offset.has_value()) << offset.error().Text();
    EXPECT_EQ(offset->count(), c.offset);
  }
}

TEST(Ntp, BrokenAnswersAreErrors) {
  const std::uint64_t sent = 42;
  const std::uint64_t t = ToNTPTime(UnixSeconds(1'800'000'000));
  struct Case {
    AnswerSpec spec;
    const base::Error* sentinel;
    std::string text;
  };
  // Some rows break more than one rule and so fix the order of the checks: leap 3 with stratum 0
  // is a kiss of death, not an unsynchronised clock, and leap 3 with stratum 16 is unsynchronised,
  // not an invalid stratum. A kiss code that is not printable is shown as the hex of its four
  // bytes, 01020000.
  const std::vector<Case> cases = {
      {{.origin = sent, .receive = t, .transmit = t, .size = 47}, &ErrNTPShortAnswer, "ntp: answer too short: 47 bytes"},
      {{.origin = sent, .receive = t, .transmit = t, .size = 0}, &ErrNTPShortAnswer, "ntp: answer too short: 0 bytes"},
      {{.mode = 3, .origin = sent, .receive = t, .transmit = t}, &ErrNTPInvalidMode, "ntp: invalid mode in answer: 3"},
      {{.leap = 3, .stratum = 0, .refid = "RATE", .origin = sent, .receive = t, .transmit = t},
       &ErrNTPKissOfDeath, "ntp: kiss of death received: RATE"},
      {{.stratum = 0, .refid = "\x01\x02", .origin = sent}, &ErrNTPKissOfDeath, "ntp: kiss of death received: 01020000"},
      {{.leap = 3, .stratum = 16, .origin = sent, .receive = t, .transmit = t}, &ErrNTPUnsynchronised,
       "ntp: server clock not synchronised"},
      {{.stratum = 16, .origin = sent, .receive = t, .transmit = t}, &ErrNTPInvalidStratum,
       "ntp: invalid stratum in answer: 16"},
      {{.origin = sent + 1, .receive = t, .transmit = t}, &ErrNTPOriginMismatch,
       "ntp: answer does not match the request: origin timestamp differs"},
      {{.origin = sent, .receive = t, .transmit = 0}, &ErrNTPInvalidTransmitTime, "ntp: invalid transmit time in answer"},
  };
  for (const auto& c : cases) {
    auto answer = Answer(c.spec);
    auto offset = ClockOffsetFromAnswer(answer, sent, UnixSeconds(1'800'000'000), UnixSeconds(1'800'000'000));
    ASSERT_FALSE(offset.has_value()) << c.text;
    EXPECT_TRUE(base::Is(offset.error(), *c.sentinel)) << offset.error().Text();
    EXPECT_EQ(offset.error().Text(), c.text);
  }
}

TEST(Ntp, ExchangeWithLocalServer) {
  const auto now = UnixSeconds(1'800'000'000);
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> requests;
  checkertest::FakeNtpServer server([&](std::span<const std::uint8_t> request) -> std::optional<std::vector<std::uint8_t>> {
    std::uint64_t transmit = 0;
    for (size_t i = 0; i < 8 && request.size() >= 48; ++i) transmit = (transmit << 8) | request[40 + i];
    {
      // The lock covers requests, which the test reads while the server object still exists.
      std::lock_guard lock(mutex);
      requests.emplace_back(request.begin(), request.end());
    }
    return Answer({.origin = transmit, .receive = ToNTPTime(now + 90s), .transmit = ToNTPTime(now + 90s)});
  });
  NtpOptions options;
  options.server = "127.0.0.1";
  options.port = server.port();
  // A clock that stands still makes t1 equal to t4, so the offset is exactly 90 s however long the
  // exchange takes.
  options.now = [&] { return now; };
  auto offset = QueryClockOffset(options);
  ASSERT_TRUE(offset.has_value()) << offset.error().Text();
  EXPECT_EQ(offset->count(), 90 * kSecond);
  std::lock_guard lock(mutex);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].size(), kNTPPacketSize);
  EXPECT_EQ(requests[0][0], 0x23);
}

// The first two requests get no answer (lost); the third is answered: the
// check asks again and the answer counts.
TEST(Ntp, AsksAgainUntilAnAnswerComes) {
  std::mutex mu;
  int seen = 0;
  checkertest::FakeNtpServer lossy([&](std::span<const std::uint8_t> request) -> std::optional<std::vector<std::uint8_t>> {
    std::lock_guard lock(mu);
    // No value means that the server stays silent. With 50 ms between requests, the third goes out
    // after about 100 ms.
    if (++seen <= 2) return std::nullopt;
    std::uint64_t transmit = 0;
    for (size_t i = 0; i < 8; ++i) transmit = (transmit << 8) | request[40 + i];
    return Answer({.origin = transmit, .receive = transmit, .transmit = transmit});
  });
  NtpOptions options;
  options.server = "127.0.0.1";
  options.port = lossy.port();
  options.resendInterval = 50ms;
  options.timeout = 30s;  // bounds a hang only
  NtpTrace trace;
  auto offset = QueryClockOffset(options, &trace);
  ASSERT_TRUE(offset.has_value()) << offset.error().Text();
  EXPECT_GE(trace.requests, 3u);  // more when the answer is slower than the interval
}

TEST(Ntp, ServerFailures) {
  checkertest::FakeNtpServer silent([](std::span<const std::uint8_t>) { return std::nullopt; });
  checkertest::FakeNtpServer wrongMode([](std::span<const std::uint8_t>) -> std::optional<std::vector<std::uint8_t>> {
    // The origin is left at 0, so this answer does not match the request either; the expected
    // error shows that the mode is checked first.
    return Answer({.mode = 5, .transmit = 1});
  });
  checkertest::FakeNtpServer mismatched([](std::span<const std::uint8_t>) -> std::optional<std::vector<std::uint8_t>> {
    return Answer({.origin = 7, .receive = 1, .transmit = 1});
  });
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string error;    // prefix
    FailureCode failure;  // an answer without a time is an answer: never silence
    std::chrono::milliseconds timeout = 30s;  // only bounds a hang, but for the silent server
  };
  const std::uint16_t closed = checkertest::ClosedPort();
  // For the closed port the text is compared up to the last colon, as what follows is the system's
  // own message. The silent server's case has a short timeout because it has to run out in full.
  const std::vector<Case> cases = {
      {"127.0.0.1", silent.port(), "ntp: i/o timeout: read udp 127.0.0.1:" + std::to_string(silent.port()),
       FailureCode::Timeout, 300ms},
      {"127.0.0.1", wrongMode.port(), "ntp: invalid mode in answer: 5", FailureCode::BadAnswer},
      {"127.0.0.1", mismatched.port(), "ntp: answer does not match the request", FailureCode::BadAnswer},
      {"127.0.0.1", closed, "ntp: read udp 127.0.0.1:" + std::to_string(closed) + ": ", FailureCode::ConnectionRefused},
      {"::1", 123, "ntp: address ::1: no suitable address", FailureCode::Other},
  };
  for (const auto& c : cases) {
    NtpOptions options;
    options.server = c.host;
    options.port = c.port;
    options.timeout = c.timeout;
    auto offset = QueryClockOffset(options);
    ASSERT_FALSE(offset.has_value()) << c.host << ":" << c.port;
    EXPECT_TRUE(offset.error().Text().starts_with(c.error)) << offset.error().Text();
    EXPECT_EQ(FailureOf(offset.error()), c.failure) << offset.error().Text();
  }
}

}  // namespace
}  // namespace checker

namespace checker {
namespace {

// The resend schedule and the matching of answers, on an injected clock.
TEST(NtpRequests, ANewRequestEverySecondAndAnyMatchingAnswerCounts) {
  using namespace std::chrono_literals;
  // Times are passed in, so the schedule is checked to the millisecond without waiting. The
  // interval counts from the latest send and its end is included: after the send at 1000 ms, 1999
  // ms is too early and 2000 ms is due.
  const NtpRequests::Steady::time_point t0{};
  NtpRequests requests(1000ms);
  EXPECT_TRUE(requests.Due(t0));
  EXPECT_EQ(requests.NextDue(t0), t0);
  const auto wall = std::chrono::system_clock::time_point{} + 1000s;
  requests.Sent(t0, {0x1111, wall});
  EXPECT_FALSE(requests.Due(t0 + 999ms));
  EXPECT_EQ(requests.NextDue(t0 + 10ms), t0 + 1000ms);
  EXPECT_TRUE(requests.Due(t0 + 1000ms));
  requests.Sent(t0 + 1000ms, {0x2222, wall + 1s});
  EXPECT_FALSE(requests.Due(t0 + 1999ms));
  EXPECT_TRUE(requests.Due(t0 + 2000ms));
  EXPECT_EQ(requests.Count(), 2u);

  // Fills in just the origin, bytes 24 to 31, and leaves mode, stratum and times at 0: Matching
  // needs no more than the origin and the full length.
  auto answer = [](std::uint64_t origin) {
    std::vector<std::uint8_t> a(kNTPPacketSize, 0);
    for (size_t i = 0; i < 8; ++i) a[24 + i] = static_cast<std::uint8_t>(origin >> (56 - 8 * i));
    return a;
  };
  // The first request's answer arrives after the second went out: it counts, with its own t1.
  auto first = requests.Matching(answer(0x1111));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->transmit, 0x1111u);
  // With the other request's t1, which is 1 s later, the computed offset would be wrong by half a
  // second.
  EXPECT_EQ(first->t1, wall);
  auto second = requests.Matching(answer(0x2222));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->t1, wall + 1s);
  EXPECT_FALSE(requests.Matching(answer(0x3333)));
  auto shortAnswer = answer(0x1111);
  // The origin bytes are still all there; the missing last byte alone rules the answer out.
  shortAnswer.resize(kNTPPacketSize - 1);
  EXPECT_FALSE(requests.Matching(shortAnswer));
}

}  // namespace
}  // namespace checker
