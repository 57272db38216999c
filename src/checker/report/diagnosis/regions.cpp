// The regions service: an answer whose entry gives an endpoint nothing to
// reach, a list that could not be had (so no VPN endpoint was tested), and a
// run that did not ask for it.
#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/diagnosis/texts.hpp"

namespace checker::diagnosis {

namespace {

using FC = FailureCode;

// ---- regions_incomplete: an entry without a host or port ------------------------------

struct Incomplete {
  std::vector<texts::MissingEndpoint> endpoints;
};

std::optional<Claim<Incomplete>> RegionsIncompleteMatch(const Facts& facts, const Unclaimed& open,
                                                        const Conclusions&) {
  // Whatever its probe then said (a lookup of an empty name, a connect to port 0): the answer gave it nothing.
  const Items missing = open.Select([](const Check& c) { return c.IsTest() && c.Vpn() && !c.EndpointGiven(); });
  if (missing.empty()) return std::nullopt;
  Incomplete i;
  for (const auto* c : missing)
    i.endpoints.push_back({c->region, c->kind == Kind::VpnUdp, c->Host().empty(), c->Port() < 1 || c->Port() > 65535});
  return Claim<Incomplete>{facts.ImpactOf(missing), missing, i};
}

Said RegionsIncompleteSay(const Facts&, const Claim<Incomplete>& claim) {
  return texts::RegionsIncomplete(claim.params.endpoints);
}

// ---- regions_unavailable: no list of VPN regions -----------------------------------------

struct Unavailable {
  texts::RegionsFailure how = texts::RegionsFailure::EmptyList;
  std::string error;  // the request's error text
};

std::optional<Claim<Unavailable>> RegionsUnavailableMatch(const Facts& facts, const Unclaimed& open,
                                                          const Conclusions&) {
  const Check* r = facts.Regions();
  if (r == nullptr || !open.Has(*r)) return std::nullopt;
  Unavailable u;
  if (facts.RegionsListEmpty()) return Claim<Unavailable>{Severity::Blocking, {r}, u};
  if (r->FailedWith({FC::HttpStatus})) {
    u.how = texts::RegionsFailure::HttpStatus;
  } else if (r->FailedWith({FC::BadAnswer})) {
    u.how = texts::RegionsFailure::BadAnswer;
  } else if (r->FailedWith({FC::TlsAlert})) {
    u.how = texts::RegionsFailure::TlsAlert;
  } else if (r->FailedWith({FC::TlsUnknownAuthority, FC::TlsNameMismatch, FC::TlsExpired, FC::TlsProtocolVersion})) {
    u.how = texts::RegionsFailure::Tls;
  } else {
    return std::nullopt;
  }
  u.error = facts.RegionsErrorText().value_or("");
  return Claim<Unavailable>{Severity::Blocking, {r}, u};
}

Said RegionsUnavailableSay(const Facts&, const Claim<Unavailable>& claim) {
  return texts::RegionsUnavailable(claim.params.how, claim.params.error);
}

// ---- regions_bypassed: the run did not ask -------------------------------------------------

struct Bypassed {};

std::optional<Claim<Bypassed>> RegionsBypassedMatch(const Facts& facts, const Unclaimed&, const Conclusions&) {
  // What the command line left out is no check that failed: calm, and resting on no check.
  if (!facts.RegionsBypassed()) return std::nullopt;
  return Claim<Bypassed>{Severity::Info, {}, {}};
}

Said RegionsBypassedSay(const Facts&, const Claim<Bypassed>&) { return texts::RegionsBypassed(); }

}  // namespace

std::vector<Rule> RegionsAnswerRules() {
  return {MakeRule<Incomplete>(FindingCode::RegionsIncomplete, {}, RegionsIncompleteMatch, RegionsIncompleteSay)};
}

std::vector<Rule> RegionsRules() {
  return {
      MakeRule<Unavailable>(FindingCode::RegionsUnavailable, {}, RegionsUnavailableMatch, RegionsUnavailableSay),
      MakeRule<Bypassed>(FindingCode::RegionsBypassed, {}, RegionsBypassedMatch, RegionsBypassedSay),
  };
}

}  // namespace checker::diagnosis
