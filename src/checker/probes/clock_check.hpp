#pragma once
// The clock check: the offset of the local clock against an NTP server (SNTP, version 4).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "checker/report/report_model.hpp"

namespace checker {

inline const base::Error ErrNTPShortAnswer = base::Error::New("ntp: answer too short");
inline const base::Error ErrNTPInvalidMode = base::Error::New("ntp: invalid mode in answer");
inline const base::Error ErrNTPKissOfDeath = base::Error::New("ntp: kiss of death received");
inline const base::Error ErrNTPUnsynchronised = base::Error::New("ntp: server clock not synchronised");
inline const base::Error ErrNTPInvalidStratum = base::Error::New("ntp: invalid stratum in answer");
inline const base::Error ErrNTPOriginMismatch = base::Error::New("ntp: answer does not match the request");
inline const base::Error ErrNTPInvalidTransmitTime = base::Error::New("ntp: invalid transmit time in answer");
inline const base::Error ErrNTPTimeout = base::Error::New("ntp: i/o timeout");

inline constexpr size_t kNTPPacketSize = 48;

struct NtpOptions {
  std::string server;
  std::uint16_t port = 123;
  // Bounds the whole exchange: resolution, requests and answer.
  std::chrono::milliseconds timeout{5000};
  // A new request goes out this long after the last while no valid answer came.
  std::chrono::milliseconds resendInterval{1000};
  // How long the follow-up datagram after a refusal waits for its ICMP error
  // (within the time-out).
  std::chrono::milliseconds icmpWait{1000};
  // The local clock (t1 and t4 of the exchange); system_clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Ends the query early, failed, once requested (Ctrl+C).
  std::stop_token stop;
};

// A time as an NTP timestamp: seconds since 1900 in the high 32 bits (modulo
// 2^32) and the binary fraction of a second in the low 32 bits.
std::uint64_t ToNTPTime(std::chrono::system_clock::time_point t);

// A client request (version 4, mode 3) carrying `transmit` as its transmit timestamp.
std::array<std::uint8_t, kNTPPacketSize> BuildNTPRequest(std::uint64_t transmit);

// Checks the answer to the request that carried `sentTransmit` and returns the
// offset ((t2 - t1) + (t3 - t4)) / 2 in nanoseconds, positive when the server's
// clock is ahead; t1 is when the request left, t4 when the answer came.
// Errors (each wrapped with its detail): ErrNTPShortAnswer, ErrNTPInvalidMode
// (not mode 4), ErrNTPKissOfDeath (stratum 0, with the kiss code),
// ErrNTPUnsynchronised (leap indicator 3), ErrNTPInvalidStratum (above 15),
// ErrNTPOriginMismatch (origin timestamp is not sentTransmit),
// ErrNTPInvalidTransmitTime (zero transmit timestamp).
base::Result<std::chrono::nanoseconds> ClockOffsetFromAnswer(std::span<const std::uint8_t> answer,
                                                             std::uint64_t sentTransmit,
                                                             std::chrono::system_clock::time_point t1,
                                                             std::chrono::system_clock::time_point t4);

// The requests of one clock check, sent from one socket: a new one whenever
// `interval` has passed since the last without a valid answer, each with its
// own transmit timestamp; an answer counts for the request whose timestamp it
// echoes. Plain state: the caller passes the time.
class NtpRequests {
 public:
  using Steady = std::chrono::steady_clock;
  struct Request {
    std::uint64_t transmit = 0;
    std::chrono::system_clock::time_point t1;  // when it left, by the local clock
  };

  explicit NtpRequests(std::chrono::milliseconds interval) : interval_(interval) {}

  // Whether a request is due at `now`: none went out yet, or the interval has
  // passed since the last.
  bool Due(Steady::time_point now) const { return sent_.empty() || now - last_ >= interval_; }
  // When the next request is due (now, before the first).
  Steady::time_point NextDue(Steady::time_point now) const { return sent_.empty() ? now : last_ + interval_; }
  void Sent(Steady::time_point now, Request request) {
    last_ = now;
    sent_.push_back(request);
  }
  // The request whose transmit timestamp `answer` echoes as its origin; nothing
  // for a short answer or one that matches none.
  std::optional<Request> Matching(std::span<const std::uint8_t> answer) const;
  std::size_t Count() const { return sent_.size(); }

 private:
  std::chrono::milliseconds interval_;
  Steady::time_point last_{};  // when the last request left; meaningful once one was sent
  std::vector<Request> sent_;
};

// What a clock check saw besides its result.
struct NtpTrace {
  std::optional<IcmpReport> icmp;  // the ICMP error behind a refused query, when the system told it
  std::size_t requests = 0;        // the requests sent
};

// The SNTP exchange with options.server over UDP/IPv4: requests as
// NtpRequests schedules them until a valid answer to one of them comes or
// options.timeout passes. An answer that matches none is ignored; one that
// matches but is not valid (ClockOffsetFromAnswer's errors) does not end the
// wait, and is the result when no valid one comes (carrying BadAnswer: the
// server answered). Errors: lookup errors,
// ErrNTPTimeout wrapped with the address after options.timeout, socket errors
// ("ntp: read udp <address>: ..."; after a refusal the trace gets the ICMP
// error when the system tells it), and those of ClockOffsetFromAnswer.
base::Result<std::chrono::nanoseconds> QueryClockOffset(const NtpOptions& options, NtpTrace* trace = nullptr);

}  // namespace checker
