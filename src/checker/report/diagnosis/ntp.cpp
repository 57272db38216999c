// NTP: the clock's query gets no answer, or a no.
#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/diagnosis/texts.hpp"

namespace checker::diagnosis {

namespace {

using FC = FailureCode;

struct NtpNo {
  texts::NtpFailure how = texts::NtpFailure::Silent;
  // Stays empty unless the check holds an ICMP message with a known source.
  std::optional<texts::IcmpWords> icmp;
};

std::optional<Claim<NtpNo>> NtpBlockedMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  const Check& date = facts.Date();
  // A silent query that udp_blocked already took as evidence is no longer open, so it makes no
  // second finding here. Failures with other codes, such as DnsTimeout, are left unexplained by
  // this rule.
  if (!open.Has(date) || !date.FailedWith({FC::Timeout, FC::ConnectionRefused, FC::Unreachable})) return std::nullopt;
  NtpNo n;
  if (date.FailedWith({FC::Timeout})) {
    n.how = texts::NtpFailure::Silent;
  } else if (date.RejectedByFilter()) {
    // Asked before the plain codes, or a filter's no that came as Unreachable would be told as a
    // mere unreachable.
    n.how = texts::NtpFailure::Filtered;
  } else if (date.FailedWith({FC::Unreachable})) {
    // An unreachable alone: a router's "host unreachable" reads the same as a filter's no.
    n.how = texts::NtpFailure::Unreachable;
  } else {
    // Of the three codes let in above, just ConnectionRefused is left here.
    n.how = texts::NtpFailure::Refused;
  }
  if (date.icmp != nullptr && date.icmp->source)
    n.icmp = texts::IcmpWords{date.icmp->source->to_string(), date.icmp->type, date.icmp->code,
                              date.icmp->AdministrativelyProhibited()};
  return Claim<NtpNo>{Severity::Warning, {&date}, n};
}

Said NtpBlockedSay(const Facts& facts, const Claim<NtpNo>& claim) {
  return texts::NtpBlocked(facts.NtpServer(), claim.params.how, claim.params.icmp);
}

}  // namespace

std::vector<Rule> NtpRules() { return {MakeRule<NtpNo>(FindingCode::NtpBlocked, {}, NtpBlockedMatch, NtpBlockedSay)}; }

}  // namespace checker::diagnosis
