#pragma once
// The dial plan: which address of a name a check tries next, and until when.
//
// A name has several addresses, often of both families, and a network can
// break one of them (a dead member of a pool, IPv6 packets dropped) while the
// others work. A device that tries them all finds the working one; a check
// that tries only the first reports a broken network where the device would
// have been fine, and cannot tell one dead address from a blocked port. So
// every check dials through one plan, and the plan records every attempt.
//
// TCP, after RFC 8305 (Happy Eyeballs v2): the addresses are tried in the
// order below, a new attempt starting every `attemptDelay` (250 ms) while the
// earlier ones are still pending, or at once when the last one started has
// failed; the first connection wins, and the attempts still pending are
// abandoned (the caller closes them). The delay shrinks when the budget could
// not start every address otherwise, so that every address is tried within
// the budget.
//
// UDP (a request that is sent again until an answer comes: the OpenVPN hard
// reset, an NTP query): each datagram goes to the next address, so every
// address is asked within the budget, and the first valid answer from any of
// them counts, however late. A sender that paces itself asks the plan for its
// next datagram (NextDatagram); otherwise the plan paces it, one datagram
// every `resendInterval` (PollAttempt). An address that refused is skipped by
// later rounds while others may still answer; once all have failed, the
// sender decides whether to go on (AllFailed).
//
// The order: the resolver's order (which puts the system's preferred family
// first, RFC 6724), the first address's family first, then the families
// alternating (RFC 8305 section 4 with a First Address Family Count of 1):
// v6a, v4a, v6b, v4b, ... and the rest of the longer family at the end.
//
// No clock is read and nothing is sent here: every input carries `now`, and
// NextWakeup says when the caller must come back. Repeating an input (a
// second failure, an answer after the plan finished) changes nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/icmp.hpp"
#include "shared/address_family.hpp"

namespace shared {

enum class DialTransport { Tcp, Udp };

// What came of one attempt.
enum class AttemptOutcome {
  Pending,         // still under way
  Connected,       // TCP: the connection opened
  Answered,        // UDP: a valid answer came from this address
  Invalid,         // UDP: only answers the caller's validator rejected came from it
  Refused,         // TCP: a reset answered the connection request; UDP: an ICMP "port unreachable"
  Reset,           // the connection was reset while it was being made
  Silent,          // nothing came back within the budget (TCP: also the system giving up)
  Unreachable,     // no route: an ICMP unreachable other than "port", or no network
  BlockedLocally,  // this computer refused to send (its own firewall)
  Abandoned,       // still pending, within its first wait, when another address won or the caller stopped
  Failed,          // another error (its words are in DialAttempt::error)
};

// "pending", "connected", "answered", "invalid", "refused", "reset", "silent",
// "unreachable", "blocked_locally", "abandoned", "failed".
std::string_view AttemptOutcomeName(AttemptOutcome outcome);

// One address tried by a check.
struct DialAttempt {
  asio::ip::address address;
  std::uint16_t port = 0;
  AttemptOutcome outcome = AttemptOutcome::Pending;
  // When the attempt started (the first datagram, for UDP), from the check's
  // start, and how long until its outcome came (for a silent or abandoned
  // one: until the plan gave up on it).
  std::chrono::nanoseconds started{0};
  std::chrono::nanoseconds duration{0};
  int datagrams = 0;  // UDP: datagrams sent to this address; 0 for TCP
  // The ICMP error behind a refusal or an unreachable, where the system
  // tells it (platform/icmp.hpp).
  std::optional<platform::IcmpError> icmp;
  std::string error;  // the system's words for a failed attempt, "" otherwise

  bool IsV6() const { return address.is_v6(); }
};

struct DialPlanSettings {
  DialTransport transport = DialTransport::Tcp;
  // Only addresses of this family are tried (--ipv4, --ipv6).
  AddressFamily family = AddressFamily::Any;
  // TCP: the wait before the next attempt while the earlier ones are pending
  // (RFC 8305's Connection Attempt Delay).
  std::chrono::nanoseconds attemptDelay = std::chrono::milliseconds(250);
  // UDP paced by the plan: the wait for an answer before the next datagram
  // goes to the next address.
  std::chrono::nanoseconds resendInterval = std::chrono::seconds(1);
};

// The addresses of `resolved` that belong to `family`, without duplicates, in
// the order the plan tries them (see above).
std::vector<asio::ip::address> DialOrder(std::span<const asio::ip::address> resolved, AddressFamily family);

class DialPlan {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // What the caller does next: start an attempt (TCP) or send a datagram
  // (UDP) to `address`:`port`, the attempt Attempts()[attempt]. `deadline`:
  // for TCP the plan's deadline (every attempt may run until then); for UDP
  // when the next datagram is due to go elsewhere.
  struct Step {
    std::size_t attempt = 0;
    asio::ip::address address;
    std::uint16_t port = 0;
    TimePoint deadline;
  };

  // `resolved` in the resolver's order; attempt times count from
  // `checkStart`; nothing starts at or after `deadline` (the check's budget),
  // and what is pending then is silent. A plan left with no address (none of
  // the family) is finished at once, without attempts.
  DialPlan(std::span<const asio::ip::address> resolved, std::uint16_t port, DialPlanSettings settings,
           TimePoint checkStart, TimePoint deadline);

  // The addresses in the order they are tried.
  const std::vector<asio::ip::address>& Order() const { return order_; }
  const DialPlanSettings& Settings() const { return settings_; }
  TimePoint Deadline() const { return deadline_; }

  // The next step due at `now`, nothing when none is (yet). TCP: call until
  // it returns nothing; each call starts at most one attempt. UDP: the next
  // datagram when the last one's wait is over or it failed. At or past the
  // deadline this finishes the plan instead (as HandleTimeout).
  std::optional<Step> PollAttempt(TimePoint now);

  // UDP, for a sender that paces itself: where the datagram it sends now goes
  // (the next address in turn). Nothing once the plan is finished, or for TCP.
  std::optional<Step> NextDatagram(TimePoint now);

  // When the caller must next call PollAttempt or HandleTimeout: the next
  // step's time, or the deadline; nothing once finished.
  std::optional<TimePoint> NextWakeup() const;

  // TCP: the attempt's connection opened. It wins; the attempts still
  // pending are abandoned (the caller closes them) and the plan is finished.
  void HandleConnected(std::size_t attempt, TimePoint now);
  // UDP: a valid answer came from the attempt's address. It wins, as above.
  void HandleAnswer(std::size_t attempt, TimePoint now);
  // UDP: an answer the caller's validator rejected came from the address.
  // The plan goes on; the next datagram is due at once.
  void HandleInvalid(std::size_t attempt, TimePoint now);
  // The attempt failed with `outcome` (Refused, Reset, Silent, Unreachable,
  // BlockedLocally or Failed). The next attempt (TCP) or datagram (UDP) is due
  // at once. A TCP plan is finished, without a winner, once every address has
  // failed; a UDP plan goes on (AllFailed says so): a refusing server may
  // still answer a later datagram, and the rotation then goes round all of
  // them again.
  void HandleFailure(std::size_t attempt, AttemptOutcome outcome, TimePoint now, std::string error = {},
                     std::optional<platform::IcmpError> icmp = std::nullopt);
  // The deadline has come (ignored before it): what is pending is silent,
  // and the plan is finished.
  void HandleTimeout(TimePoint now);
  // The caller gave up (stopped, or its context ended): what is pending is
  // abandoned (UDP: silent when it had a whole wait of its own), and the plan
  // is finished.
  void Cancel(TimePoint now);

  bool Finished() const { return finished_; }
  // Every address was tried and failed (refused, unreachable, ...; for TCP
  // also silent): nothing is pending that may still answer.
  bool AllFailed() const;
  // The attempt that connected or answered.
  std::optional<std::size_t> Winner() const { return winner_; }
  // Every attempt made so far, in the order they started.
  std::span<const DialAttempt> Attempts() const { return {attempts_.data(), tried_}; }
  // The attempts still pending (the caller's sockets to close once finished).
  std::vector<std::size_t> Pending() const;

 private:
  bool IsPending(std::size_t attempt) const;
  void Start(std::size_t attempt, TimePoint now);
  void Finish(std::optional<std::size_t> winner, AttemptOutcome winnerOutcome, TimePoint now);
  void FinishIfAllFailed();
  std::size_t NextUdpAddress() const;
  std::chrono::nanoseconds Since(TimePoint t) const { return t - checkStart_; }

  DialPlanSettings settings_;
  std::vector<asio::ip::address> order_;
  TimePoint checkStart_;
  TimePoint deadline_;
  // One per address of order_, in that order: addresses are first tried in order.
  std::vector<DialAttempt> attempts_;
  // UDP: whether the attempt had a whole wait of its own without an answer.
  std::vector<bool> waited_;
  std::size_t tried_ = 0;
  std::optional<TimePoint> nextStep_;  // TCP: the next attempt's start; UDP: the next datagram's
  std::optional<std::size_t> current_;  // UDP: where the last datagram went
  std::optional<std::size_t> winner_;
  bool finished_ = false;
};

}  // namespace shared
