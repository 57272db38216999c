// This computer: its own firewall, which refused to send before anything reached the network.
#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/diagnosis/texts.hpp"

namespace checker::diagnosis {

namespace {

struct Blocked {};

std::optional<Claim<Blocked>> LocalFirewallMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  const Items blocked = open.Select([](const Check& c) { return c.FailedWith({FailureCode::BlockedLocally}); });
  if (blocked.empty()) return std::nullopt;
  return Claim<Blocked>{facts.ImpactOf(blocked), blocked, {}};
}

Said LocalFirewallSay(const Facts& facts, const Claim<Blocked>& claim) {
  return texts::LocalFirewall(texts::Names(facts, claim.evidence));
}

}  // namespace

std::vector<Rule> ThisComputerRules() {
  return {MakeRule<Blocked>(FindingCode::LocalFirewall, {}, LocalFirewallMatch, LocalFirewallSay)};
}

}  // namespace checker::diagnosis
