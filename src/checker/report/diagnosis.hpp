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
#include <string>
#include <string_view>
#include <vector>

#include "checker/report/finding_codes.hpp"
#include "checker/report/report_model.hpp"

namespace checker {

enum class Severity {
  Blocking,  // the device will not work on this network
  Warning,   // it works worse, or a part of it fails
  Info,      // nothing is wrong (all_clear)
};

// "blocking", "warning", "info".
std::string_view SeverityName(Severity severity);

struct Finding {
  std::string code;  // one of kFindingCodes
  Severity severity = Severity::Warning;
  std::string summary;                // one sentence naming hosts and ports
  std::vector<std::string> evidence;  // the checks it rests on: "public ip", "date", "regions" or a CheckLabel
  std::string action;                 // what the technician can do
};

// The findings of a run, in the order of kFindingCodes (root causes first),
// at most one per code. A check that a finding explains is its evidence and
// no later finding's; the failed checks that no rule explains make
// `unexplained`; `all_clear` comes alone, and only when every check passed
// (an OpenVPN server's AUTH_FAILED counts as passed).
std::vector<Finding> Diagnose(const RunRecord& run);

}  // namespace checker
