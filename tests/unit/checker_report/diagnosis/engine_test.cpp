// The engine: the table's order and claiming, across every family's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "checker/report/diagnosis/engine.hpp"
#include "checker/report/text_report.hpp"
#include "fixture.hpp"
#include "support/throwing_panic.hpp"

namespace checker::diagnosistest {
namespace {

using diagnosis::Claim;
using diagnosis::Conclusions;
using diagnosis::Facts;
using diagnosis::Items;
using diagnosis::MakeRule;
using diagnosis::Rule;
using diagnosis::RuleTable;
using diagnosis::RunRules;
using diagnosis::Said;
using diagnosis::Unclaimed;

// Checks the rule engine itself instead of one family of faults: the order of the findings, which
// rule gets to explain a failed check, and what a badly ordered rule table does. The first tests
// run the real table through Diagnose; the later ones build small tables from a configurable rule
// and pass them to RunRules. This one row mixes three unrelated faults to pin the order across
// families.
const Case kCases[] = {
    // ---- order
    {"root causes first, in the order of the codes",
     [](RunRecord& r) {
       // The faults are applied in another order than the findings are expected in. The clock
       // warning also comes before the blocking refusal, so rank goes by code and not by severity.
       ClockOff(r, -400s);
       FailWeb(r, 1, FailureCode::DnsBlocked, Stage::Resolve);
       Fail(Broker(r, 1), FailureCode::ConnectionRefused, Stage::Connect);
     },
     {"dns_filtering/blocking", "clock_skew/warning", "endpoint_refused/blocking"}},
};

[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

INSTANTIATE_TEST_SUITE_P(Order, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

TEST(Diagnose, TheTableGivesEveryCode) {
  std::set<std::string> seen;
  // The tables register themselves during static initialisation, so they are all present once a
  // test body runs. A code counts as covered when some row expects it, whatever the severity:
  // "clock_skew/warning" is stored as "clock_skew".
  for (const auto& table : CaseTables())
    for (const auto& c : table)
      for (const auto& code : c.codes) seen.insert(code.substr(0, code.find('/')));
  // A new finding code fails here until a row in some registered table expects it.
  for (const FindingCodeRow& row : kFindingCodes) EXPECT_EQ(seen.count(std::string(row.name)), 1u) << row.name;
}

TEST(Diagnose, AFindingExplainsEachFailedCheckOnce) {
  // The clock explains the date failures: they are its evidence, not findings of their own.
  RunRecord run = Healthy();
  ClockOff(run, 4000s);
  for (int i : {0, 1}) {
    WebFacts(run, i).certificate->notBefore = kStart + 3900s;
    FailWeb(run, i, FailureCode::TlsExpired, Stage::Certificate);
  }
  // An unrelated fault beside the clock, so that at least two findings compete for the failed
  // checks.
  UdpSilent(run);
  std::set<std::string> labels;
  for (const auto& f : Diagnose(run))
    for (const auto& e : f.evidence)
      if (e != kTcp) {
        // The insert reports false for a label already seen, in this finding or an earlier one.
        // The passing TCP endpoint is left out of the count because it may be cited as the working
        // counterpart of a failed check.
        EXPECT_TRUE(labels.insert(e).second) << e << " in two findings";
      }
  // Exact equality also catches the opposite error, a failed check that no finding explains.
  EXPECT_EQ(labels, (std::set<std::string>{"date", kPairing, kApi, kUdp}));
}

TEST(Diagnose, IsAPureFunctionOfTheRecord) {
  RunRecord run = Healthy();
  UdpSilent(run);
  const auto first = Diagnose(run);
  const auto second = Diagnose(run);
  // Stops the test on a mismatch, since the loop indexes both lists by the size of the first.
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].code, second[i].code);
    EXPECT_EQ(first[i].summary, second[i].summary);
    EXPECT_EQ(first[i].evidence, second[i].evidence);
    EXPECT_EQ(first[i].action, second[i].action);
  }
}

TEST(Diagnose, LabelsAreRawAndTheBlockEscapesThem) {
  RunRecord run = Healthy();
  // The host holds a real ESC byte, the start of a terminal control sequence, as a hostile or
  // broken region list could deliver it.
  run.regions[2].region.Tests[1].Host = "vpn\x1b[2J.cloud.test";
  Fail(VpnTcp(run), FailureCode::Timeout, Stage::Connect);
  const auto findings = Diagnose(run);
  ASSERT_FALSE(findings.empty());
  // The finding keeps the byte as it came. Escaping belongs to the text block, so other users of
  // the evidence can still compare it with the record's labels.
  EXPECT_EQ(findings.front().evidence.front(), "vpn eu vpn\x1b[2J.cloud.test 443/TCP");
  const std::string block = DiagnosisPart(findings, Palette(false));
  // The palette must add no escape sequences of its own here, or this search would find those
  // instead of the host's.
  EXPECT_EQ(block.find('\x1b'), std::string::npos) << block;
  EXPECT_NE(block.find("vpn\\x1b[2J.cloud.test"), std::string::npos) << block;
}

TEST(RuleTable, OneRulePerCodeEachAfterTheRulesItNeeds) {
  const auto& table = RuleTable();
  // Equal sizes together with no repeated code mean that no finding code is left without a rule.
  ASSERT_EQ(table.size(), std::size(kFindingCodes));
  std::vector<FindingCode> seen;
  for (const auto& rule : table) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), rule.code), 0) << FindingName(rule.code);
    for (FindingCode need : rule.needs)
      EXPECT_NE(std::find(seen.begin(), seen.end(), need), seen.end())
          << FindingName(rule.code) << " needs " << FindingName(need) << " before it";
    // Added only after its needs were checked, so a rule that names its own code as a need fails
    // too.
    seen.push_back(rule.code);
  }
}

// A rule for the engine's own tests: it claims the checks `pick` selects among the unexplained ones.
struct Picked {
  std::size_t count = 0;
};
// The match function's signature has no room for a test's own settings, so they travel through
// these two globals. They are read when a rule runs, not when MakeRule builds it, and keep their
// value until the next test sets them.
std::function<bool(const diagnosis::Check&)> gPick;
std::optional<FindingCode> gAsk;

std::optional<Claim<Picked>> PickMatch(const Facts&, const Unclaimed& open, const Conclusions& conclusions) {
  if (gAsk && !conclusions.Found(*gAsk)) return std::nullopt;
  const Items picked = open.Select(gPick);
  // No claim means no finding, which is how a rule drops out once an earlier one has taken its
  // checks.
  if (picked.empty()) return std::nullopt;
  return Claim<Picked>{Severity::Warning, picked, {picked.size()}};
}
Said PickSay(const Facts&, const Claim<Picked>& claim) { return {std::to_string(claim.params.count), "act"}; }

TEST(RunRules, WhatARuleClaimsNoLaterRuleSeesAndFindingsComeInRankOrder) {
  RunRecord run = Healthy();
  UdpSilent(run);
  FailWeb(run, 0, FailureCode::Timeout, Stage::Connect);
  const Facts facts(run);
  gPick = [](const diagnosis::Check& c) { return c.kind == diagnosis::Kind::VpnUdp; };
  gAsk.reset();
  const Rule first = MakeRule<Picked>(FindingCode::UdpBlocked, {}, PickMatch, PickSay);
  // It has the same pick as the first rule but another code, because a table with two rules of one
  // code is rejected.
  const Rule again = MakeRule<Picked>(FindingCode::NoNetwork, {}, PickMatch, PickSay);
  const Rule rest = MakeRule<Picked>(FindingCode::Unexplained, {}, [](const Facts&, const Unclaimed& open,
                                                                      const Conclusions&) -> std::optional<Claim<Picked>> {
    // Accepts whatever is still open. Only failed checks are ever open, so after the UDP rule has
    // run this leaves just the pairing host.
    const Items left = open.Select([](const diagnosis::Check&) { return true; });
    return Claim<Picked>{Severity::Warning, left, {left.size()}};
  }, PickSay);
  const auto findings = RunRules({first, again, rest}, facts);
  // The second rule of the same pick finds nothing: the first has claimed it.
  ASSERT_EQ(CodesOf(findings), (std::vector<std::string>{"udp_blocked/warning", "unexplained/warning"}));
  EXPECT_EQ(findings[0].evidence, std::vector<std::string>{kUdp});
  EXPECT_EQ(findings[1].evidence, std::vector<std::string>{kPairing});
  // Run first, the rest claims both, and the UDP rule finds nothing left.
  EXPECT_EQ(CodesOf(RunRules({rest, first}, facts)), (std::vector<std::string>{"unexplained/warning"}));
  // Listed by rank, whatever order they ran in.
  const Rule web = MakeRule<Picked>(FindingCode::Unexplained, {}, [](const Facts&, const Unclaimed& open,
                                                                     const Conclusions&) -> std::optional<Claim<Picked>> {
    const Items picked = open.Select([](const diagnosis::Check& c) { return c.kind == diagnosis::Kind::Web; });
    return Claim<Picked>{Severity::Blocking, picked, {picked.size()}};
  }, PickSay);
  // The web rule runs first and its finding is blocking, yet the UDP warning is listed first:
  // neither run order nor severity decides.
  EXPECT_EQ(CodesOf(RunRules({web, first}, facts)),
            (std::vector<std::string>{"udp_blocked/warning", "unexplained/blocking"}));
}

TEST(RunRules, ARuleReadsOnlyTheConclusionsItNeedsAndATableOutOfOrderStops) {
  // Turns the program stop of a broken table into a std::runtime_error for this scope, so that
  // EXPECT_THROW can observe it.
  testsupport::ThrowingPanic panic;
  RunRecord run = Healthy();
  UdpSilent(run);
  const Facts facts(run);
  gPick = [](const diagnosis::Check& c) { return c.kind == diagnosis::Kind::VpnUdp; };
  // The codes serve only as identities here; the matching is done by PickMatch, not by the real
  // rules of these codes.
  const Rule blackhole = MakeRule<Picked>(FindingCode::MtuBlackhole, {}, PickMatch, PickSay);
  // Needs the black hole and reads it: allowed.
  gAsk = FindingCode::MtuBlackhole;
  const Rule reader = MakeRule<Picked>(FindingCode::OpenVPNFiltered, {FindingCode::MtuBlackhole}, PickMatch, PickSay);
  gAsk.reset();
  EXPECT_NO_THROW(RunRules({blackhole, reader}, facts));
  // Reads a conclusion it did not declare: a broken table, which stops the program.
  gAsk = FindingCode::MtuBlackhole;
  const Rule sneaky = MakeRule<Picked>(FindingCode::OpenVPNFiltered, {}, PickMatch, PickSay);
  EXPECT_THROW(RunRules({blackhole, sneaky}, facts), std::runtime_error);
  // Needs a rule that does not run before it.
  gAsk.reset();
  // With no question set, neither rule reads a conclusion, so the throw comes from the declared
  // need alone: the rule it names stands later in the table.
  EXPECT_THROW(RunRules({reader, blackhole}, facts), std::runtime_error);
  // Two rules of one code.
  EXPECT_THROW(RunRules({blackhole, blackhole}, facts), std::runtime_error);
}

}  // namespace
}  // namespace checker::diagnosistest
