// Nothing answers: no network at all, a network that drops everything but
// its name server (and NTP at most), and one that refuses everything.
#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/diagnosis/texts.hpp"

#include <algorithm>

namespace checker::diagnosis {

namespace {

using FC = FailureCode;

// What a network that answers nothing shows: no check got any answer, not
// even a refusal, but what this computer refused to send itself (which says
// nothing of the network) and what an earlier finding explains (a test the
// regions answer gave no endpoint); NTP alone may answer where everything
// else is dropped (a network that lets only a proxy and NTP out, or a login
// page that lets NTP through), with a time or without one.
struct Silence {
  Items tests;           // the tests this computer did send
  bool ntpOnly = false;  // NTP answered, nothing else did
  bool resolved = false;  // a name resolved: the name server answered
  bool lookups = false;   // every test failed looking its name up
  bool refusedDns = false;  // every lookup was refused
};

bool Considered(const Unclaimed& open, const Check& c) { return open.Free(c) && !c.FailedWith({FC::BlockedLocally}); }

std::optional<Silence> NothingElseAnswers(const Facts& facts, const Unclaimed& open) {
  const Items rest = facts.Select([&](const Check& c) { return Considered(open, c); });
  const bool anyTest = std::any_of(rest.begin(), rest.end(), [](const Check* c) { return c->IsTest(); });
  Silence s;
  s.ntpOnly = facts.Date().AnswerCame() && std::none_of(rest.begin(), rest.end(), [](const Check* c) {
                return c->kind != Kind::Date && c->AnswerCame();
              });
  if (!anyTest || (!s.ntpOnly && std::any_of(rest.begin(), rest.end(), [](const Check* c) { return c->AnswerCame(); })))
    return std::nullopt;
  s.tests = facts.Select([&](const Check& c) { return c.IsTest() && Considered(open, c); });
  s.lookups = std::all_of(s.tests.begin(), s.tests.end(),
                          [](const Check* c) { return c->FailedWith({FC::DnsTimeout, FC::DnsRefused}); });
  s.refusedDns = std::all_of(s.tests.begin(), s.tests.end(), [](const Check* c) { return c->FailedWith({FC::DnsRefused}); });
  // A name that resolved is an answer of the name server: the network is there, and lets nothing out.
  s.resolved = std::any_of(s.tests.begin(), s.tests.end(), [](const Check* c) {
    return c->stage && *c->stage > Stage::Resolve && !c->FailedWith({FC::DnsTimeout, FC::DnsRefused});
  });
  return s;
}

Items NotBlockedHere(const Unclaimed& open) {
  return open.Select([](const Check& c) { return !c.FailedWith({FC::BlockedLocally}); });
}

// The same, but for an NTP query that answered (out of tolerance, or without a usable time): its
// answer is none of the silence, and another finding tells what it says.
Items SilentOnes(const Unclaimed& open) {
  return open.Select([](const Check& c) {
    return !c.FailedWith({FC::BlockedLocally}) && !(c.kind == Kind::Date && c.AnswerCame());
  });
}

// ---- no_network: nothing answers, and no name resolves ------------------------

std::optional<Claim<Silence>> NoNetworkMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  const auto s = NothingElseAnswers(facts, open);
  if (!s || s->resolved || s->ntpOnly) return std::nullopt;
  return Claim<Silence>{Severity::Blocking, NotBlockedHere(open), *s};
}

Said NoNetworkSay(const Facts& facts, const Claim<Silence>& claim) {
  return texts::NoNetwork(facts.Domain(), claim.params.lookups, claim.params.refusedDns);
}

// ---- all_dropped: names resolve, nothing else answers (NTP at most) --------------

std::optional<Claim<Silence>> AllDroppedMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  const auto s = NothingElseAnswers(facts, open);
  if (!s || !s->resolved) return std::nullopt;
  return Claim<Silence>{Severity::Blocking, SilentOnes(open), *s};
}

Said AllDroppedSay(const Facts& facts, const Claim<Silence>& claim) {
  const auto internal = facts.PrivateAddressesOnly(claim.params.tests);
  return texts::AllDropped(facts.Domain(), claim.params.ntpOnly, texts::TransportPorts(claim.params.tests),
                           internal.value_or(std::vector<std::string>{}),
                           texts::SharedAddressClause(facts, claim.params.tests));
}

// ---- all_rejected: every check refused or reset ---------------------------------

struct Rejected {
  Items tests;
};

std::optional<Claim<Rejected>> AllRejectedMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  const Items rest = NotBlockedHere(open);
  const Items tests = open.Select([](const Check& c) { return c.IsTest() && !c.FailedWith({FC::BlockedLocally}); });
  if (tests.size() < 2) return std::nullopt;
  const auto& checks = facts.Checks();
  if (std::any_of(checks.begin(), checks.end(), [](const Check& c) { return c.Passed(); })) return std::nullopt;
  const bool testsRejected = std::all_of(tests.begin(), tests.end(), [](const Check* c) {
    return (c->FailedWith({FC::ConnectionRefused, FC::ConnectionReset, FC::Unreachable}) && c->AtFirstStep()) ||
           c->FailedWith({FC::DnsRefused});
  });
  // The requests have no stage: anything but a sign that something served them.
  const bool othersRejected = std::all_of(rest.begin(), rest.end(), [](const Check* c) {
    return c->IsTest() || c->FailedWith({FC::ConnectionRefused, FC::ConnectionReset, FC::Unreachable, FC::DnsRefused,
                                          FC::Timeout, FC::Other});
  });
  if (!testsRejected || !othersRejected) return std::nullopt;
  return Claim<Rejected>{Severity::Blocking, rest, {tests}};
}

Said AllRejectedSay(const Facts& facts, const Claim<Rejected>& claim) {
  return texts::AllRejected(facts.Domain(), texts::TransportPorts(claim.params.tests));
}

}  // namespace

std::vector<Rule> NothingAnswersRules() {
  return {
      MakeRule<Silence>(FindingCode::NoNetwork, {}, NoNetworkMatch, NoNetworkSay),
      MakeRule<Silence>(FindingCode::AllDropped, {}, AllDroppedMatch, AllDroppedSay),
      MakeRule<Rejected>(FindingCode::AllRejected, {}, AllRejectedMatch, AllRejectedSay),
  };
}

}  // namespace checker::diagnosis
