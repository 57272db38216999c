// The clock: this computer's clock off, and the certificates it makes fail or look valid.
#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/diagnosis/texts.hpp"

namespace checker::diagnosis {

namespace {

using FC = FailureCode;

struct Skew {
  std::int64_t seconds = 0;  // the NTP server's clock minus this computer's
  Items explained;           // checks that fail by this clock and pass by the NTP server's
  Items notYet;              // of those, certificates not yet valid here
  Items expired;             // of those, certificates expired here
  Items hidden;              // checks that pass here with a certificate outside its validity by the NTP server's clock
};

std::optional<Claim<Skew>> ClockSkewMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  const auto offset = facts.ClockOffset();
  if (!offset) return std::nullopt;
  const bool off = facts.ClockOff();
  Skew s;
  for (const auto& c : facts.Checks()) {
    if (!open.Free(c)) continue;
    const bool dateFailure = c.FailedWith({FC::TlsExpired}) || (c.failed && c.stage == Stage::Certificate);
    const auto* cert = c.Certificate();
    if (cert != nullptr && c.IsTest()) {
      const Validity here = facts.ValidityHere(c, *cert);
      const Validity right = facts.ValidityByNtp(c, *cert);
      if (here == Validity::Unknown) {
        if (c.FailedWith({FC::TlsExpired}) && off) s.explained.push_back(&c);
        continue;
      }
      if (c.failed && dateFailure && here != Validity::Inside && right == Validity::Inside) {
        s.explained.push_back(&c);
        (here == Validity::Before ? s.notYet : s.expired).push_back(&c);
      } else if (c.Passed() && here == Validity::Inside && right != Validity::Inside) {
        s.hidden.push_back(&c);
      }
      continue;
    }
    // The requests show no certificate: their date failures are the clock's when it is off.
    if (c.failed && c.FailedWith({FC::TlsExpired}) && off) s.explained.push_back(&c);
  }
  // Within the tolerance the clock is not at fault: a certificate whose edge
  // lies inside the offset is at its edge by the right time too (the
  // certificates' rule tells it).
  if (!off) return std::nullopt;
  s.seconds = OffsetSeconds(*offset);
  Items evidence = {&facts.Date()};
  evidence = Concat(evidence, s.explained);
  evidence = Concat(evidence, s.hidden);
  const Severity severity = s.explained.empty() && s.hidden.empty() ? Severity::Warning : Severity::Blocking;
  return Claim<Skew>{severity, evidence, s};
}

Said ClockSkewSay(const Facts& facts, const Claim<Skew>& claim) {
  const Skew& s = claim.params;
  const Items rest = facts.Select([&](const Check& c) {
    return Contains(s.explained, &c) && !Contains(s.notYet, &c) && !Contains(s.expired, &c);
  });
  return texts::ClockSkew(facts.NtpServer(), s.seconds, texts::Names(facts, s.notYet), texts::Names(facts, s.expired),
                          texts::Names(facts, rest), s.explained.size(), texts::Names(facts, s.hidden));
}

}  // namespace

std::vector<Rule> ClockRules() { return {MakeRule<Skew>(FindingCode::ClockSkew, {}, ClockSkewMatch, ClockSkewSay)}; }

}  // namespace checker::diagnosis
