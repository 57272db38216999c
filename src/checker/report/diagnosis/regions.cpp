// The regions service: the list of VPN regions could not be had, so no VPN endpoint was tested.
#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/diagnosis/texts.hpp"

namespace checker::diagnosis {

namespace {

using FC = FailureCode;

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
  } else if (r->FailedWith({FC::TlsUnknownAuthority, FC::TlsNameMismatch, FC::TlsExpired, FC::TlsAlert,
                             FC::TlsProtocolVersion})) {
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

}  // namespace

std::vector<Rule> RegionsRules() {
  return {MakeRule<Unavailable>(FindingCode::RegionsUnavailable, {}, RegionsUnavailableMatch, RegionsUnavailableSay)};
}

}  // namespace checker::diagnosis
