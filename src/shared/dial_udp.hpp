#pragma once
// A UDP request sent again until an answer comes, each datagram to the next
// address of the name (the dial plan's rotation), on an io_context.
//
// One connected socket per address asked (so that the system reports that
// address's refusals and unreachables on it, with the ICMP error where it
// tells one: platform/icmp.hpp), a receive pending on each; the plan's next
// wake-up is one timer raced against them. The first answer the caller's
// validator accepts, from any address, ends it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "shared/dial_plan.hpp"

namespace shared {

struct UdpExchangeOptions {
  // The datagram to send for `step` (its attempt is the address's record, so
  // the caller can keep what it sent where: an NTP request's transmit time).
  std::function<std::vector<std::uint8_t>(const DialPlan::Step& step)> request;
  // Whether `answer`, from the address of attempt `attempt`, is an answer to
  // what was sent there. A rejected one is recorded (Invalid) and the
  // exchange goes on.
  std::function<bool(std::span<const std::uint8_t> answer, std::size_t attempt)> validate;
};

struct UdpExchangeResult {
  std::optional<std::size_t> winner;  // the attempt whose answer counted
  std::vector<std::uint8_t> answer;   // that answer
  // When it arrived, on both clocks (an NTP client wants the wall clock).
  std::chrono::steady_clock::time_point answeredAt{};
  std::chrono::system_clock::time_point answeredAtSystem{};
  std::vector<DialAttempt> attempts;  // every address asked, in the order first asked
  bool timedOut = false;   // the plan's deadline ended it without an answer
  bool cancelled = false;  // the coroutine was cancelled first
};

// What a datagram socket's error says: refused (an ICMP "port unreachable",
// reported as a refusal or, on Windows, a reset), unreachable, blocked
// locally, or failed.
AttemptOutcome UdpOutcomeOf(const std::error_code& ec);

// Runs a UDP `plan` on the caller's executor (which must run on one thread)
// until it is finished: a valid answer, every address refused or failed, or
// its deadline; every socket is closed then. A terminal cancellation of the
// coroutine ends it at once. (Make the plan and the options before the
// co_await: GCC 12 destroys class temporaries of a coroutine's call inside a
// co_await expression twice.)
asio::awaitable<UdpExchangeResult> RotatingUdpExchange(DialPlan plan, UdpExchangeOptions options);

}  // namespace shared
