// Names: a name server that sinks the cloud's names (a DNS filter), or that fails for them.
#include <algorithm>

#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/diagnosis/texts.hpp"

namespace checker::diagnosis {

namespace {

using FC = FailureCode;

// ---- dns_filtering: names that resolve to a sink ---------------------------------

struct Sunk {};

std::optional<Claim<Sunk>> DnsFilteringMatch(const Facts&, const Unclaimed& open, const Conclusions&) {
  const Items sunk = open.Select([](const Check& c) { return c.FailedWith({FC::DnsBlocked}); });
  if (sunk.empty()) return std::nullopt;
  return Claim<Sunk>{Severity::Blocking, sunk, {}};
}

Said DnsFilteringSay(const Facts& facts, const Claim<Sunk>& claim) {
  return texts::DnsFiltering(facts.Domain(), texts::NamesLookedUp(facts, claim.evidence), Hosts(claim.evidence));
}

// ---- dns_failure: names the name server does not resolve ---------------------------

struct Unresolved {
  bool noneResolved = false;  // no name of the cloud resolved
  Items failed;               // every lookup that failed
  Items missing;              // no such host
  Items unanswered;           // no answer, or refused
  bool unansweredCount = false;  // the unanswered lookups are part of the finding
  bool domainResolves = false;   // a name in the domain resolved (else only names outside it did)
};

std::optional<Claim<Unresolved>> DnsFailureMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  Unresolved u;
  u.failed = open.Select([](const Check& c) {
    return c.FailedWith({FC::DnsNoSuchHost, FC::DnsTimeout, FC::DnsRefused}) &&
           (!c.IsTest() || c.stage == Stage::Resolve || !c.stage);
  });
  if (u.failed.empty()) return std::nullopt;
  // Names of the cloud that did resolve (the clock's server may be an address: it proves nothing).
  const Items resolved = facts.Select([](const Check& c) {
    if (c.kind == Kind::Date) return false;
    if (c.Passed()) return true;
    if (c.IsTest()) return c.stage && *c.stage > Stage::Resolve;
    return false;
  });
  u.missing = FailedWith(u.failed, {FC::DnsNoSuchHost});
  // The requests ask a name in the domain (the cloud's service host).
  u.domainResolves = std::any_of(resolved.begin(), resolved.end(),
                                 [&](const Check* c) { return !c->IsTest() || facts.InDomain(c->Host()); });
  u.unanswered = FailedWith(u.failed, {FC::DnsTimeout, FC::DnsRefused});
  if (resolved.empty()) {
    u.noneResolved = true;
    return Claim<Unresolved>{Severity::Blocking, u.failed, u};
  }
  // Some names resolve: a missing name is a record (or a filter) of its own;
  // lookups left unanswered count only when more than one lookup shows it
  // (two names, or the two checks of one name failing alike).
  Items evidence = u.missing;
  u.unansweredCount = u.unanswered.size() >= 2;
  if (u.unansweredCount) evidence = Concat(evidence, u.unanswered);
  if (evidence.empty()) return std::nullopt;
  return Claim<Unresolved>{facts.ImpactOf(evidence), evidence, u};
}

Said DnsFailureSay(const Facts& facts, const Claim<Unresolved>& claim) {
  const Unresolved& u = claim.params;
  if (u.noneResolved)
    return texts::DnsFailureForEveryName(facts.Domain(), texts::NamesLookedUp(facts, u.failed), u.unanswered.empty(),
                                         !u.missing.empty());
  return texts::DnsFailureForSomeNames(facts.Domain(), texts::NamesLookedUp(facts, u.missing),
                                       u.unansweredCount ? texts::NamesLookedUp(facts, u.unanswered)
                                                         : std::vector<std::string>{},
                                       texts::NamesLookedUp(facts, claim.evidence), u.domainResolves);
}

}  // namespace

std::vector<Rule> NamesRules() {
  return {
      MakeRule<Sunk>(FindingCode::DnsFiltering, {}, DnsFilteringMatch, DnsFilteringSay),
      MakeRule<Unresolved>(FindingCode::DnsFailure, {}, DnsFailureMatch, DnsFailureSay),
  };
}

}  // namespace checker::diagnosis
