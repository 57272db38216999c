#pragma once
// What a run's results say about the network: findings read across the checks.
//
// One failed check says little (a lost packet, a server restarting); the
// pattern across checks says what the network does: UDP unanswered while TCP
// works, every HTTPS host signed by a root nobody expects, names that resolve
// to 0.0.0.0. Diagnose reads a whole run record and names those patterns, each
// with the checks it rests on, what its evidence proves (and, where two causes
// fit, both and how to tell them apart) and what the technician can do. It does
// no I/O and reads no clock.
//
// The package: facts.hpp (the checks as items and what they establish),
// rule.hpp (a rule as a value), one file per family of rules, engine.hpp (the
// table, run in its order, and the claiming) and texts.hpp (every sentence).
#include <vector>

#include "checker/report/finding.hpp"
#include "checker/report/report_model.hpp"

namespace checker {

// The findings of a run, in the order of their codes' rank (root causes first),
// at most one per code. A check that a finding explains is its evidence and
// no later finding's; the failed checks that no rule explains make
// `unexplained`; `all_clear` comes alone, and only when every check passed
// (an OpenVPN server's AUTH_FAILED counts as passed).
std::vector<Finding> Diagnose(const RunRecord& run);

}  // namespace checker
