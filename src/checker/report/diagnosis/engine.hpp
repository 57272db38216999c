#pragma once
// The engine of the diagnosis: runs the rule table in its order and keeps
// which failed checks the findings have explained.
//
// Each rule sees the failed checks no rule before it has explained and the
// conclusions of the rules it declared it needs; what it claims is explained
// from then on, and no later rule reads it as unexplained. Findings come out
// in the order of their codes' rank.
#include <vector>

#include "checker/report/diagnosis/facts.hpp"
#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/finding.hpp"

namespace checker::diagnosis {

// Every rule, in the order they run: a family after the families whose
// findings explain its checks first (what the regions answer left out,
// nothing answering, this computer, the name server, the clock, certificates,
// the regions service, then what the path does to one kind of traffic, then
// what is left).
const std::vector<Rule>& RuleTable();

// The findings of `table` over `facts`. A rule's needs must come before it in
// the table, and no two rules may share a code: the program stops otherwise
// (the table is the program's own, never input).
std::vector<Finding> RunRules(const std::vector<Rule>& table, const Facts& facts);

}  // namespace checker::diagnosis
