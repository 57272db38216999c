#pragma once
// The clock check: the offset of the local clock against an NTP server (SNTP, version 4).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.hpp"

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
  // Bounds the whole exchange: resolution, request and answer.
  std::chrono::milliseconds timeout{5000};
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

// One SNTP exchange with options.server over UDP/IPv4. Errors: lookup errors,
// ErrNTPTimeout wrapped with the address after options.timeout, socket errors
// ("ntp: read udp <address>: ..."), and those of ClockOffsetFromAnswer.
base::Result<std::chrono::nanoseconds> QueryClockOffset(const NtpOptions& options);

}  // namespace checker
