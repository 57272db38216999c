// The dial plan: RFC 8305 for TCP, rotation across addresses for UDP.
#include "shared/dial_plan.hpp"

#include <algorithm>

namespace shared {

std::string_view AddressFamilyName(AddressFamily family) {
  switch (family) {
    case AddressFamily::Any: return "any";
    case AddressFamily::IPv4: return "ipv4";
    case AddressFamily::IPv6: return "ipv6";
  }
  return "any";
}

std::string_view AttemptOutcomeName(AttemptOutcome outcome) {
  switch (outcome) {
    case AttemptOutcome::Pending: return "pending";
    case AttemptOutcome::Connected: return "connected";
    case AttemptOutcome::Answered: return "answered";
    case AttemptOutcome::Invalid: return "invalid";
    case AttemptOutcome::Refused: return "refused";
    case AttemptOutcome::Reset: return "reset";
    case AttemptOutcome::Silent: return "silent";
    case AttemptOutcome::Unreachable: return "unreachable";
    case AttemptOutcome::BlockedLocally: return "blocked_locally";
    case AttemptOutcome::Abandoned: return "abandoned";
    case AttemptOutcome::Failed: return "failed";
  }
  return "failed";
}

std::vector<asio::ip::address> DialOrder(std::span<const asio::ip::address> resolved, AddressFamily family) {
  std::vector<asio::ip::address> first, other;
  bool firstIsV6 = false;
  bool seenFirst = false;
  for (const auto& a : resolved) {
    if (!InFamily(a, family)) continue;
    if (std::find(first.begin(), first.end(), a) != first.end() ||
        std::find(other.begin(), other.end(), a) != other.end())
      continue;
    if (!seenFirst) {
      seenFirst = true;
      firstIsV6 = a.is_v6();
    }
    (a.is_v6() == firstIsV6 ? first : other).push_back(a);
  }
  std::vector<asio::ip::address> order;
  order.reserve(first.size() + other.size());
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

namespace {

// An outcome that rules the address out for the rest of the plan.
bool HardFailure(AttemptOutcome o) {
  switch (o) {
    case AttemptOutcome::Invalid:
    case AttemptOutcome::Refused:
    case AttemptOutcome::Reset:
    case AttemptOutcome::Unreachable:
    case AttemptOutcome::BlockedLocally:
    case AttemptOutcome::Failed:
      return true;
    case AttemptOutcome::Silent:
    case AttemptOutcome::Pending:
    case AttemptOutcome::Connected:
    case AttemptOutcome::Answered:
    case AttemptOutcome::Abandoned:
      return false;
  }
  return false;
}

}  // namespace

DialPlan::DialPlan(std::span<const asio::ip::address> resolved, std::uint16_t port, DialPlanSettings settings,
                   TimePoint checkStart, TimePoint deadline)
    : settings_(settings),
      order_(DialOrder(resolved, settings.family)),
      checkStart_(checkStart),
      deadline_(deadline),
      waited_(order_.size(), false),
      nextStep_(checkStart) {
  attempts_.reserve(order_.size());
  for (const auto& a : order_) {
    DialAttempt attempt;
    attempt.address = a;
    attempt.port = port;
    attempts_.push_back(std::move(attempt));
  }
  if (order_.empty()) {
    finished_ = true;
    nextStep_.reset();
  }
}

bool DialPlan::IsPending(std::size_t attempt) const {
  return attempt < tried_ && attempts_[attempt].outcome == AttemptOutcome::Pending;
}

void DialPlan::Start(std::size_t attempt, TimePoint now) {
  attempts_[attempt].started = Since(now);
  tried_ = attempt + 1;
}

std::optional<DialPlan::Step> DialPlan::PollAttempt(TimePoint now) {
  if (finished_) return std::nullopt;
  if (now >= deadline_) {
    HandleTimeout(now);
    return std::nullopt;
  }
  if (!nextStep_ || now < *nextStep_) return std::nullopt;
  if (settings_.transport == DialTransport::Udp) return NextDatagram(now);
  if (tried_ == order_.size()) return std::nullopt;
  const std::size_t i = tried_;
  Start(i, now);
  const std::size_t left = order_.size() - tried_;
  if (left > 0) {
    // Every address gets its start within the budget: the delay shrinks
    // when the budget left could not fit the usual one for each.
    const auto share = (deadline_ - now) / static_cast<long>(left + 1);
    nextStep_ = now + std::min<Clock::duration>(
                          std::chrono::duration_cast<Clock::duration>(settings_.attemptDelay), share);
  } else {
    nextStep_.reset();
  }
  return Step{i, order_[i], attempts_[i].port, deadline_};
}

std::size_t DialPlan::NextUdpAddress() const {
  const std::size_t n = order_.size();
  if (tried_ < n) return tried_;
  const std::size_t from = current_ ? *current_ + 1 : 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t j = (from + k) % n;
    if (!HardFailure(attempts_[j].outcome)) return j;
  }
  return from % n;
}

std::optional<DialPlan::Step> DialPlan::NextDatagram(TimePoint now) {
  if (finished_ || settings_.transport != DialTransport::Udp) return std::nullopt;
  if (now >= deadline_) {
    HandleTimeout(now);
    return std::nullopt;
  }
  const std::size_t i = NextUdpAddress();
  // The address asked last had its wait: the next datagram goes elsewhere
  // only once that is over (or it failed).
  if (current_ && *current_ != i && IsPending(*current_)) waited_[*current_] = true;
  if (i >= tried_) Start(i, now);
  attempts_[i].datagrams++;
  current_ = i;
  const std::size_t left = order_.size() - tried_;
  auto wait = std::chrono::duration_cast<Clock::duration>(settings_.resendInterval);
  if (left > 0) wait = std::min<Clock::duration>(wait, (deadline_ - now) / static_cast<long>(left + 1));
  nextStep_ = std::min(now + wait, deadline_);
  return Step{i, order_[i], attempts_[i].port, *nextStep_};
}

std::optional<DialPlan::TimePoint> DialPlan::NextWakeup() const {
  if (finished_) return std::nullopt;
  if (nextStep_ && (settings_.transport == DialTransport::Udp || tried_ < order_.size()))
    return std::min(*nextStep_, deadline_);
  return deadline_;
}

void DialPlan::Finish(std::optional<std::size_t> winner, AttemptOutcome winnerOutcome, TimePoint now) {
  if (winner) {
    auto& w = attempts_[*winner];
    w.outcome = winnerOutcome;
    w.duration = Since(now) - w.started;
    w.error.clear();
    w.icmp.reset();
    winner_ = winner;
  }
  for (std::size_t j = 0; j < tried_; ++j) {
    if (winner && j == *winner) continue;
    auto& a = attempts_[j];
    if (a.outcome != AttemptOutcome::Pending) continue;
    a.outcome = settings_.transport == DialTransport::Udp && waited_[j] ? AttemptOutcome::Silent
                                                                        : AttemptOutcome::Abandoned;
    a.duration = Since(now) - a.started;
  }
  finished_ = true;
  nextStep_.reset();
}

bool DialPlan::AllFailed() const {
  if (order_.empty() || tried_ < order_.size()) return false;
  for (std::size_t j = 0; j < tried_; ++j) {
    const auto o = attempts_[j].outcome;
    // TCP: an attempt the system gave up on has failed; UDP: a silent
    // address may still answer, however late.
    const bool failed = HardFailure(o) || (settings_.transport == DialTransport::Tcp && o == AttemptOutcome::Silent);
    if (!failed) return false;
  }
  return true;
}

void DialPlan::FinishIfAllFailed() {
  // A UDP plan goes on: a refusing server may answer a later datagram, and
  // its sender decides when to give up.
  if (settings_.transport != DialTransport::Tcp || !AllFailed()) return;
  finished_ = true;
  nextStep_.reset();
}

void DialPlan::HandleConnected(std::size_t attempt, TimePoint now) {
  if (finished_ || settings_.transport != DialTransport::Tcp || !IsPending(attempt)) return;
  Finish(attempt, AttemptOutcome::Connected, now);
}

void DialPlan::HandleAnswer(std::size_t attempt, TimePoint now) {
  if (finished_ || settings_.transport != DialTransport::Udp || attempt >= tried_) return;
  Finish(attempt, AttemptOutcome::Answered, now);
}

void DialPlan::HandleInvalid(std::size_t attempt, TimePoint now) {
  if (finished_ || settings_.transport != DialTransport::Udp || !IsPending(attempt)) return;
  auto& a = attempts_[attempt];
  a.outcome = AttemptOutcome::Invalid;
  a.duration = Since(now) - a.started;
  if (current_ == attempt) nextStep_ = now;
  FinishIfAllFailed();
}

void DialPlan::HandleFailure(std::size_t attempt, AttemptOutcome outcome, TimePoint now, std::string error,
                             std::optional<platform::IcmpError> icmp) {
  if (finished_ || !IsPending(attempt)) return;
  // Only failures are failures; anything else is taken as the caller's error.
  switch (outcome) {
    case AttemptOutcome::Refused:
    case AttemptOutcome::Reset:
    case AttemptOutcome::Silent:
    case AttemptOutcome::Unreachable:
    case AttemptOutcome::BlockedLocally:
    case AttemptOutcome::Failed:
      break;
    default:
      outcome = AttemptOutcome::Failed;
  }
  auto& a = attempts_[attempt];
  a.outcome = outcome;
  a.duration = Since(now) - a.started;
  a.error = std::move(error);
  a.icmp = std::move(icmp);
  if (settings_.transport == DialTransport::Tcp) {
    // The next address starts at once.
    if (tried_ < order_.size()) nextStep_ = nextStep_ ? std::min(*nextStep_, now) : now;
  } else if (current_ == attempt) {
    nextStep_ = now;
  }
  FinishIfAllFailed();
}

void DialPlan::HandleTimeout(TimePoint now) {
  if (finished_ || now < deadline_) return;
  for (std::size_t j = 0; j < tried_; ++j) {
    auto& a = attempts_[j];
    if (a.outcome != AttemptOutcome::Pending) continue;
    a.outcome = AttemptOutcome::Silent;
    a.duration = Since(now) - a.started;
  }
  finished_ = true;
  nextStep_.reset();
}

void DialPlan::Cancel(TimePoint now) {
  if (finished_) return;
  // What had its whole wait is silent, as when another address wins.
  Finish(std::nullopt, AttemptOutcome::Abandoned, now);
}

std::vector<std::size_t> DialPlan::Pending() const {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < tried_; ++j)
    if (attempts_[j].outcome == AttemptOutcome::Pending) out.push_back(j);
  return out;
}

}  // namespace shared
