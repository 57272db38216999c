// Running the table: claiming, conclusions and the order of the findings.
#include "checker/report/diagnosis/engine.hpp"

#include <algorithm>

#include "checker/report/diagnosis/diagnosis.hpp"
#include "shared/panic.hpp"

namespace checker::diagnosis {

// Turns a run record into a sorted list of findings. Diagnose builds the facts once, and RunRules
// first checks the table itself, then lets the rules match in table order. A flag per check id
// records which failed checks a finding has explained, and the views handed to the next rule are
// built from these flags and the codes found so far. Sorting comes last, since the order of
// claiming and the order of reporting differ.
Items Unclaimed::Select(const std::function<bool(const Check&)>& pred) const {
  return facts_.Select([&](const Check& c) { return Has(c) && pred(c); });
}

bool Conclusions::Found(FindingCode code) const {
  // Stops even when the code was not found, so an undeclared need shows at the first read,
  // whatever the run holds.
  shared::PanicIfFalse(std::find(allowed_.begin(), allowed_.end(), code) != allowed_.end(),
                       "diagnosis: a rule read the conclusion of a rule it does not need");
  return std::find(found_.begin(), found_.end(), code) != found_.end();
}

const std::vector<Rule>& RuleTable() {
  static const std::vector<Rule> table = [] {
    std::vector<Rule> all;
    for (auto family : {RegionsAnswerRules, NothingAnswersRules, ThisComputerRules, NamesRules, ClockRules,
                        CertificatesRules, RegionsRules, TlsOnThePathRules, OpenVPNRules, EndpointsRules, NtpRules,
                        WhatIsLeftRules})
      for (auto& rule : family()) all.push_back(std::move(rule));
    return all;
  }();
  return table;
}

std::vector<Finding> RunRules(const std::vector<Rule>& table, const Facts& facts) {
  std::vector<FindingCode> ran;
  for (const auto& rule : table) {
    // This pass runs before any rule matches, so a wrong table stops the program on every run. A
    // code joins `ran` after its needs are checked, so a rule that needs itself is caught too.
    shared::PanicIfTrue(std::find(ran.begin(), ran.end(), rule.code) != ran.end(), "diagnosis: two rules of one code");
    for (FindingCode need : rule.needs)
      shared::PanicIfFalse(std::find(ran.begin(), ran.end(), need) != ran.end(),
                           "diagnosis: a rule needs one that does not run before it");
    ran.push_back(rule.code);
  }

  std::vector<bool> claimed(facts.Checks().size(), false);
  std::vector<FindingCode> found;
  std::vector<Finding> findings;
  for (const auto& rule : table) {
    // Made anew for each rule, so that it sees the claims and codes of the rules before it.
    const Unclaimed open(facts, claimed);
    const Conclusions conclusions(found, rule.needs);
    const auto claim = rule.match(facts, open, conclusions);
    if (!claim) continue;
    // What the finding explains is its evidence, and no later finding's.
    for (const auto* c : claim->evidence)
      if (c->failed) claimed[c->id] = true;
    found.push_back(rule.code);
    Said said = rule.say(facts, *claim);
    findings.push_back(Finding{rule.code, claim->severity, std::move(said.summary), Labels(claim->evidence),
                               std::move(said.action)});
  }
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return RowOf(a.code).rank < RowOf(b.code).rank; });
  return findings;
}

}  // namespace checker::diagnosis

namespace checker {

std::vector<Finding> Diagnose(const RunRecord& run) {
  const diagnosis::Facts facts(run);
  return diagnosis::RunRules(diagnosis::RuleTable(), facts);
}

}  // namespace checker
