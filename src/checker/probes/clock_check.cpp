// One SNTP exchange, and the offset its four timestamps give.
#include "checker/probes/clock_check.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <asio/ip/udp.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.hpp"
#include "checker/probes/dial.hpp"
#include "checker/probes/failure_codes.hpp"
#include "platform/error_text.hpp"

namespace checker {

namespace {

// Measures how far the local clock is from an NTP server's by exchanging UDP datagrams.
// QueryClockOffset resolves the server, connects a socket, keeps one receive armed and sends
// requests as NtpRequests finds them due; each datagram goes through Matching to find its request
// and then through ClockOffsetFromAnswer for validation and arithmetic. Timestamps travel as
// 64-bit fixed point, 32 bits of seconds and 32 of fraction, big-endian on the wire. The receive
// handler writes to locals of QueryClockOffset, so once it is armed each return must go through
// `finish`.
constexpr std::uint64_t kSecondsFrom1900To1970 = 2208988800ULL;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Big-endian read with no bounds check: the caller guarantees eight bytes from `at` on. The answer
// readers do so by first requiring kNTPPacketSize bytes.
std::uint64_t ReadU64(std::span<const std::uint8_t> b, size_t at) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

// a - b of two NTP timestamps in nanoseconds; modular, so an era change
// between them does not matter.
std::int64_t DiffNanos(std::uint64_t a, std::uint64_t b) {
  // The unsigned subtraction wraps and the cast reads the result as signed, so times up to about
  // 68 years apart compare correctly. With a at second 1 of a new era and b at second 0xffffffff
  // of the old one, the difference is 2 seconds.
  auto d = static_cast<std::int64_t>(a - b);
  // The seconds round down and the fraction stays non-negative, so the two parts add up for
  // negative differences too: minus half a second gives -1 and 0x80000000, which is -1,000,000,000
  // + 500,000,000 ns.
  std::int64_t seconds = d >> 32;  // floor
  auto fraction = static_cast<std::uint64_t>(d) & 0xffffffffULL;
  // The product stays below 2^62, since the fraction is below 2^32 and the factor below 2^30;
  // shifting afterwards keeps the precision.
  return seconds * kNanosPerSecond + static_cast<std::int64_t>((fraction * kNanosPerSecond) >> 32);
}

// Reads the code as ASCII up to the first zero byte, so a leading zero gives an empty text. An
// unprintable byte before that discards what was collected and shows the whole field in hex: 52 41
// 54 45 gives "RATE", 01 02 03 04 gives "01020304".
std::string KissCode(std::span<const std::uint8_t> refid) {
  std::string code;
  for (auto c : refid) {
    if (c == 0) break;
    if (c < 0x20 || c > 0x7e) return fmt::format("{:02x}", fmt::join(refid, ""));
    code += static_cast<char>(c);
  }
  return code;
}

}  // namespace

std::uint64_t ToNTPTime(std::chrono::system_clock::time_point t) {
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = ns / kNanosPerSecond;
  std::int64_t rest = ns % kNanosPerSecond;
  // Division truncates toward zero, so a time before 1970 leaves a negative rest. Borrowing a
  // second fixes that: -1 ns becomes second -1 plus 999,999,999 ns. Without it the cast to
  // unsigned below would produce a wrong fraction.
  if (rest < 0) {
    rest += kNanosPerSecond;
    seconds -= 1;
  }
  // Seconds before 1970 wrap in the cast, and the addition wraps them back; the mask then drops
  // the era.
  std::uint64_t ntpSeconds = (static_cast<std::uint64_t>(seconds) + kSecondsFrom1900To1970) & 0xffffffffULL;
  // The rest is below 2^30, so the shift cannot overflow 64 bits. Half a second, 500,000,000 ns,
  // becomes 0x80000000.
  std::uint64_t fraction = (static_cast<std::uint64_t>(rest) << 32) / kNanosPerSecond;
  return (ntpSeconds << 32) | fraction;
}

std::array<std::uint8_t, kNTPPacketSize> BuildNTPRequest(std::uint64_t transmit) {
  std::array<std::uint8_t, kNTPPacketSize> p{};
  // Comes to 0x23. The rest of the header stays zero apart from the transmit timestamp.
  p[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  // Most significant byte first, as ReadU64 expects. The server copies these eight bytes to offset
  // 24 of its answer, which is how the answer is tied to its request.
  for (size_t i = 0; i < 8; ++i) p[40 + i] = static_cast<std::uint8_t>(transmit >> (56 - 8 * i));
  return p;
}

base::Result<std::chrono::nanoseconds> ClockOffsetFromAnswer(std::span<const std::uint8_t> answer,
                                                             std::uint64_t sentTransmit,
                                                             std::chrono::system_clock::time_point t1,
                                                             std::chrono::system_clock::time_point t4) {
  // The length check must stay first, because the reads below go up to byte 47 unchecked.
  if (answer.size() < kNTPPacketSize) return base::Wrap(ErrNTPShortAnswer, fmt::format("{} bytes", answer.size()));
  int leap = answer[0] >> 6;
  int mode = answer[0] & 0x7;
  int stratum = answer[1];
  if (mode != 4) return base::Wrap(ErrNTPInvalidMode, fmt::format("{}", mode));
  // Tested before the leap indicator, so a stratum 0 answer that also says "unsynchronised" still
  // reports its kiss code.
  if (stratum == 0) return base::Wrap(ErrNTPKissOfDeath, KissCode(answer.subspan(12, 4)));
  if (leap == 3) return ErrNTPUnsynchronised;
  if (stratum > 15) return base::Wrap(ErrNTPInvalidStratum, fmt::format("{}", stratum));
  std::uint64_t origin = ReadU64(answer, 24);
  std::uint64_t t2 = ReadU64(answer, 32);
  std::uint64_t t3 = ReadU64(answer, 40);
  if (origin != sentTransmit) return base::Wrap(ErrNTPOriginMismatch, "origin timestamp differs");
  if (t3 == 0) return ErrNTPInvalidTransmitTime;
  std::int64_t there = DiffNanos(t2, ToNTPTime(t1));
  std::int64_t back = DiffNanos(t3, ToNTPTime(t4));
  // Equal delays both ways cancel out. With the server 10 s ahead and 0.1 s each way, `there` is
  // 10.1 s and `back` 9.9 s, so the offset is 10 s. Each term is within about 2^31 seconds, so the
  // sum fits in 64 bits.
  return std::chrono::nanoseconds((there + back) / 2);
}

std::optional<NtpRequests::Request> NtpRequests::Matching(std::span<const std::uint8_t> answer) const {
  if (answer.size() < kNTPPacketSize) return std::nullopt;
  const std::uint64_t origin = ReadU64(answer, 24);
  // Searches all requests, not just the latest, so a slow answer to an earlier one still counts
  // and is measured against that request's own t1.
  for (const auto& r : sent_)
    if (r.transmit == origin) return r;
  return std::nullopt;
}

namespace {

// A random transmit timestamp: the answer must echo it, which an off-path
// sender cannot guess.
base::Result<std::uint64_t> RandomTransmit() {
  std::array<std::uint8_t, 8> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return base::Error::New(reason);
  }
  return ReadU64(random, 0);
}

}  // namespace

base::Result<std::chrono::nanoseconds> QueryClockOffset(const NtpOptions& options, NtpTrace* trace) {
  using std::chrono::system_clock;
  using Steady = std::chrono::steady_clock;
  NtpTrace ignoredTrace;
  NtpTrace& seen = trace != nullptr ? *trace : ignoredTrace;
  // Steady time bounds the exchange, so a step of the system clock, the very thing being measured,
  // cannot stretch or cut the wait.
  const Deadline deadline = Steady::now() + options.timeout;
  auto now = options.now ? options.now : [] { return system_clock::now(); };
  const std::string address = AddressText(options.server, options.port);

  auto addresses = ResolveIPv4(options.server, deadline, options.stop);
  if (!addresses)
    return WithFailure(base::Error::New(fmt::format("ntp: {}", addresses.error().Text())), FailureOf(addresses.error()));

  asio::io_context io;
  asio::ip::udp::socket socket(io);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  // Connecting a UDP socket sends nothing; it limits reception to this peer and lets a refusal
  // surface as an error of the socket. Just the first resolved address is used.
  if (!ec) socket.connect(asio::ip::udp::endpoint(addresses->front(), options.port), ec);
  if (ec)
    return FailureError(fmt::format("ntp: dial udp {}: {}", address, platform::ErrorText(ec)), FailureOfErrorCode(ec));

  std::array<std::uint8_t, 1500> buffer{};
  bool got = false;
  std::size_t received = 0;
  std::error_code readError;
  auto arm = [&] {
    got = false;
    socket.async_receive(asio::buffer(buffer), [&](std::error_code e, std::size_t n) {
      readError = e;
      received = n;
      got = true;
    });
  };
  // Every way out closes the socket and runs the receive's handler while what it refers to exists.
  auto finish = [&]<class R>(R result) -> R {
    std::error_code ignored;
    socket.close(ignored);
    // The context may be stopped by an earlier run, and run() would then return without calling
    // the cancelled handler.
    io.restart();
    io.run();
    return result;
  };
  using Result = base::Result<std::chrono::nanoseconds>;

  NtpRequests requests(options.resendInterval);
  std::optional<base::Error> invalidAnswer;  // the last matching answer that was not valid
  std::array<std::uint8_t, kNTPPacketSize> lastRequest{};
  std::uint64_t lastTransmit = 0;
  arm();
  // Each pass sends a request if one is due, then waits for an answer until the next is due or the
  // deadline comes. With the default 5000 ms and 1000 ms, a silent server gets at most five
  // requests.
  for (;;) {
    const auto at = Steady::now();
    if (at >= deadline) break;
    if (requests.Due(at)) {
      auto transmit = RandomTransmit();
      if (!transmit) return finish(Result(transmit.error()));
      lastRequest = BuildNTPRequest(*transmit);
      lastTransmit = *transmit;
      // Taken right before the send, after the random bytes are drawn, so that work does not count
      // as network delay.
      const system_clock::time_point t1 = now();
      socket.send(asio::buffer(lastRequest), 0, ec);
      if (ec)
        return finish(Result(FailureError(fmt::format("ntp: write udp {}: {}", address, platform::ErrorText(ec)),
                                          FailureOfErrorCode(ec))));
      requests.Sent(at, {*transmit, t1});
      seen.requests = requests.Count();
    }
    // When a wait ends without an answer the receive stays armed, so the next pass must not arm
    // another.
    if (!RunUntil(io, got, std::min(requests.NextDue(Steady::now()), deadline), options.stop)) {
      if (options.stop.stop_requested())
        return finish(Result(base::Error::New(fmt::format("ntp: read udp {}: {}", address, base::ErrCanceled.Text()))));
      continue;
    }
    const system_clock::time_point t4 = now();
    if (readError) {
      const std::error_code e = readError;
      if (platform::ConditionOf(e) == platform::NetCondition::Refused) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        seen.icmp = IcmpAfterRefusal(SocketAddress{addresses->front(), options.port}, lastRequest,
                                     std::min(options.icmpWait, left));
      }
      return finish(Result(FailureError(fmt::format("ntp: read udp {}: {}", address, platform::ErrorText(e)),
                                        FailureOfErrorCode(e))));
    }
    const std::span<const std::uint8_t> answer(buffer.data(), received);
    if (auto request = requests.Matching(answer)) {
      auto offset = ClockOffsetFromAnswer(answer, request->transmit, request->t1, t4);
      if (offset) return finish(Result(*offset));
      invalidAnswer = offset.error();
    } else if (!invalidAnswer) {
      // It matches no request, so it cannot be valid; what is wrong with it is
      // the result should nothing better come.
      if (auto e = ClockOffsetFromAnswer(answer, lastTransmit, t4, t4); !e) invalidAnswer = e.error();
    }
    // Armed again after the datagram has been evaluated, because `answer` points into the buffer
    // that the next receive overwrites.
    arm();
  }
  // The server answered, with no time to take: an answer, not silence.
  if (invalidAnswer) return finish(Result(WithFailure(*invalidAnswer, FailureCode::BadAnswer)));
  return finish(Result(WithFailure(base::Wrap(ErrNTPTimeout, fmt::format("read udp {}", address)), FailureCode::Timeout)));
}

}  // namespace checker
