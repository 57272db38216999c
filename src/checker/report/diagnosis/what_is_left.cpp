// What is left: the failures no rule explains, and a run where nothing failed.
#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/diagnosis/texts.hpp"

#include <algorithm>

namespace checker::diagnosis {

namespace {

// ---- unexplained: every failed check no finding explains ------------------------------

struct Left {
  bool regions = false;  // the regions request is among them
};

std::optional<Claim<Left>> UnexplainedMatch(const Facts&, const Unclaimed& open, const Conclusions&) {
  const Items left = open.Select([](const Check&) { return true; });
  if (left.empty()) return std::nullopt;
  Left l;
  l.regions = std::any_of(left.begin(), left.end(), [](const Check* c) { return c->kind == Kind::Regions; });
  return Claim<Left>{Severity::Warning, left, l};
}

Said UnexplainedSay(const Facts&, const Claim<Left>& claim) {
  return texts::Unexplained(claim.evidence.size(), Labels(claim.evidence), claim.params.regions);
}

// ---- all_clear: no finding at all ------------------------------------------------------

struct Clear {
  bool bypassed = false;  // the VPN regions were not asked for: nothing was said of the VPN
};

// Every code but all_clear's own: all_clear comes only when none of them found
// anything but what is calm (what the command line left out, which it words).
std::vector<FindingCode> EveryOtherCode() {
  std::vector<FindingCode> codes;
  for (const auto& row : kFindingCodes)
    if (row.code != FindingCode::AllClear) codes.push_back(row.code);
  return codes;
}

std::optional<Claim<Clear>> AllClearMatch(const Facts&, const Unclaimed&, const Conclusions& conclusions) {
  for (FindingCode code : EveryOtherCode())
    if (RowOf(code).usualSeverity != Severity::Info && conclusions.Found(code)) return std::nullopt;
  return Claim<Clear>{Severity::Info, {}, {conclusions.Found(FindingCode::RegionsBypassed)}};
}

Said AllClearSay(const Facts& facts, const Claim<Clear>& claim) {
  return texts::AllClear(facts.Domain(), claim.params.bypassed);
}

}  // namespace

std::vector<Rule> WhatIsLeftRules() {
  return {
      MakeRule<Left>(FindingCode::Unexplained, {}, UnexplainedMatch, UnexplainedSay),
      MakeRule<Clear>(FindingCode::AllClear, EveryOtherCode(), AllClearMatch, AllClearSay),
  };
}

}  // namespace checker::diagnosis
