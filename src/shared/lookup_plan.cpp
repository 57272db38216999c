// The name servers' order, rounds and waits, and what each one answered.
#include "shared/lookup_plan.hpp"

#include <algorithm>

namespace shared {

std::string_view DnsRecordTypeName(DnsRecordType type) { return type == DnsRecordType::A ? "A" : "AAAA"; }

std::string_view DnsAnswerKindName(DnsAnswerKind kind) {
  switch (kind) {
    case DnsAnswerKind::Addresses: return "addresses";
    case DnsAnswerKind::NoSuchName: return "nxdomain";
    case DnsAnswerKind::NoData: return "nodata";
    case DnsAnswerKind::ServerFailure: return "servfail";
    case DnsAnswerKind::Refused: return "refused";
    case DnsAnswerKind::NoAnswer: return "no_answer";
    case DnsAnswerKind::PortRefused: return "port_refused";
    case DnsAnswerKind::Unreachable: return "unreachable";
    case DnsAnswerKind::Other: return "other";
    case DnsAnswerKind::Abandoned: return "abandoned";
  }
  return "other";
}

bool IsFinalAnswer(DnsAnswerKind kind) {
  return kind == DnsAnswerKind::Addresses || kind == DnsAnswerKind::NoSuchName || kind == DnsAnswerKind::NoData;
}

LookupPlan::LookupPlan(std::vector<std::string> servers, AddressFamily family, LookupPlanSettings settings,
                       TimePoint checkStart, TimePoint deadline)
    : servers_(std::move(servers)), settings_(settings), checkStart_(checkStart), deadline_(deadline) {
  if (family != AddressFamily::IPv6) types_.push_back(DnsRecordType::A);
  if (family != AddressFamily::IPv4) types_.push_back(DnsRecordType::AAAA);
  for (auto t : types_)
    states_.push_back(TypeState{t, false, std::vector<bool>(servers_.size(), false),
                                std::vector<bool>(servers_.size(), false)});
  if (settings_.rounds < 1) settings_.rounds = 1;
  if (servers_.empty()) finished_ = true;
}

LookupPlan::TypeState* LookupPlan::State(DnsRecordType type) {
  for (auto& s : states_)
    if (s.type == type) return &s;
  return nullptr;
}

std::chrono::nanoseconds LookupPlan::RoundWait(int round) const {
  if (round == 0) return settings_.serverTimeout;
  // As the system's resolver waits in later rounds, at least a second.
  const auto wait = settings_.serverTimeout * (1 << std::min(round, 16)) / static_cast<long>(servers_.size());
  return std::max<std::chrono::nanoseconds>(wait, std::chrono::seconds(1));
}

std::optional<LookupPlan::Query> LookupPlan::NextCounted(TimePoint now) {
  const std::size_t n = servers_.size();
  // The types server `s` is asked for in round `round`.
  auto typesFor = [&](std::size_t s, int round) {
    std::vector<DnsRecordType> types;
    for (const auto& st : states_)
      if (!st.settled && (round == 0 ? !st.asked[s] : st.silent[s])) types.push_back(st.type);
    return types;
  };
  for (; round_ < settings_.rounds; ++round_, nextServer_ = 0) {
    for (; nextServer_ < n; ++nextServer_) {
      const std::size_t s = nextServer_;
      auto types = typesFor(s, round_);
      if (types.empty()) continue;
      long left = 0;
      for (std::size_t k = s; k < n; ++k)
        if (!typesFor(k, round_).empty()) ++left;
      const auto usual = RoundWait(round_);
      const auto wait = std::min<std::chrono::nanoseconds>(usual, (deadline_ - now) / left);
      ++nextServer_;
      for (auto t : types) State(t)->asked[s] = true;
      return Query{s, std::move(types), std::min(now + std::chrono::duration_cast<Clock::duration>(wait), deadline_),
                   true};
    }
  }
  return std::nullopt;
}

std::optional<LookupPlan::Query> LookupPlan::NextForTheRecord(TimePoint now) {
  const std::size_t n = servers_.size();
  if (!settings_.askOthersAfterNoSuchName || n < 2) return std::nullopt;
  auto typesFor = [&](std::size_t s) {
    std::vector<DnsRecordType> types;
    for (const auto& st : states_) {
      const auto* d = Decisive(st.type);
      if (d != nullptr && d->kind == DnsAnswerKind::NoSuchName && !st.asked[s]) types.push_back(st.type);
    }
    return types;
  };
  for (; nextRecordServer_ < n; ++nextRecordServer_) {
    const std::size_t s = nextRecordServer_;
    auto types = typesFor(s);
    if (types.empty()) continue;
    long left = 0;
    for (std::size_t k = s; k < n; ++k)
      if (!typesFor(k).empty()) ++left;
    const auto wait = std::min<std::chrono::nanoseconds>(settings_.serverTimeout, (deadline_ - now) / left);
    ++nextRecordServer_;
    return Query{s, std::move(types), std::min(now + std::chrono::duration_cast<Clock::duration>(wait), deadline_),
                 false};
  }
  return std::nullopt;
}

std::optional<LookupPlan::Query> LookupPlan::PollQuery(TimePoint now) {
  if (finished_ || current_) return std::nullopt;
  auto unsettled = [&] {
    return std::any_of(states_.begin(), states_.end(), [](const TypeState& s) { return !s.settled; });
  };
  if (now >= deadline_) {
    finished_ = true;
    if (!recordPhase_) ranOutOfTime_ = unsettled();
    return std::nullopt;
  }
  std::optional<Query> q;
  if (!recordPhase_) {
    q = NextCounted(now);
    if (!q) {
      // The system has its answer, or has asked everyone it would.
      recordPhase_ = true;
      ranOutOfTime_ = unsettled() && cutShort_;
    }
  }
  if (!q) q = NextForTheRecord(now);
  if (!q) {
    finished_ = true;
    return std::nullopt;
  }
  currentCut_ = q->counted && q->deadline - now < RoundWait(round_);
  for (auto t : q->types) {
    DnsServerAnswer a;
    a.server = q->server;
    a.serverText = servers_[q->server];
    a.type = t;
    a.started = Since(now);
    a.counted = q->counted;
    awaited_.push_back(answers_.size());
    answers_.push_back(std::move(a));
  }
  current_ = q;
  return q;
}

std::optional<LookupPlan::TimePoint> LookupPlan::NextWakeup() const {
  if (finished_) return std::nullopt;
  if (current_) return current_->deadline;
  return deadline_;
}

void LookupPlan::HandleAnswer(DnsRecordType type, DnsAnswerKind kind, TimePoint now,
                              std::vector<asio::ip::address> addresses, std::optional<platform::IcmpError> icmp,
                              std::string detail) {
  if (!current_ || kind == DnsAnswerKind::Abandoned) return;
  auto it = std::find_if(awaited_.begin(), awaited_.end(), [&](std::size_t i) { return answers_[i].type == type; });
  if (it == awaited_.end()) return;
  auto& a = answers_[*it];
  awaited_.erase(it);
  a.kind = kind;
  a.duration = Since(now) - a.started;
  if (kind == DnsAnswerKind::Addresses) a.addresses = std::move(addresses);
  a.icmp = std::move(icmp);
  a.detail = std::move(detail);
  if (a.counted) {
    auto* st = State(type);
    st->silent[a.server] = kind == DnsAnswerKind::NoAnswer;
    if (IsFinalAnswer(kind)) st->settled = true;
    if (kind == DnsAnswerKind::NoAnswer && currentCut_) cutShort_ = true;
  }
  if (awaited_.empty()) current_.reset();
}

void LookupPlan::CloseQuery(TimePoint now, DnsAnswerKind remaining) {
  for (std::size_t i : awaited_) {
    auto& a = answers_[i];
    a.kind = remaining;
    a.duration = Since(now) - a.started;
    if (a.counted && remaining == DnsAnswerKind::NoAnswer) {
      State(a.type)->silent[a.server] = true;
      if (currentCut_) cutShort_ = true;
    }
  }
  awaited_.clear();
  current_.reset();
}

void LookupPlan::HandleTimeout(TimePoint now) {
  if (finished_) return;
  if (current_) {
    if (now < current_->deadline) return;
    CloseQuery(now, DnsAnswerKind::NoAnswer);
  }
  if (now >= deadline_) {
    finished_ = true;
    const bool unsettled = std::any_of(states_.begin(), states_.end(), [](const TypeState& s) { return !s.settled; });
    // In the record phase the system's answer was in before the deadline.
    if (!recordPhase_) ranOutOfTime_ = unsettled;
  }
}

void LookupPlan::Cancel(TimePoint now) {
  if (finished_) return;
  CloseQuery(now, DnsAnswerKind::Abandoned);
  finished_ = true;
}

const DnsServerAnswer* LookupPlan::Decisive(DnsRecordType type) const {
  const DnsServerAnswer* last = nullptr;
  const DnsServerAnswer* settled = nullptr;
  for (const auto& a : answers_) {
    if (a.type != type || !a.counted) continue;
    // An answer still awaited is no answer yet.
    if (std::find_if(awaited_.begin(), awaited_.end(), [&](std::size_t i) { return &answers_[i] == &a; }) !=
        awaited_.end())
      continue;
    last = &a;
    if (IsFinalAnswer(a.kind) && settled == nullptr) settled = &a;
  }
  return settled != nullptr ? settled : last;
}

std::vector<asio::ip::address> LookupPlan::Addresses() const {
  std::vector<asio::ip::address> out;
  for (auto t : types_) {
    const auto* d = Decisive(t);
    if (d == nullptr || d->kind != DnsAnswerKind::Addresses) continue;
    for (const auto& a : d->addresses)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace shared
