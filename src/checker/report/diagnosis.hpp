#pragma once
// What a run's results say about the network: findings read across the checks.
//
// One failed check says little (a lost packet, a server restarting); the
// pattern across checks says what the network does: UDP unanswered while TCP
// works, every HTTPS host signed by a root nobody expects, names that resolve
// to 0.0.0.0. Diagnose reads a whole run record and names those patterns, each
// with the checks it rests on and what the network's administrator should
// change. It does no I/O and reads no clock.
#include <string>
#include <string_view>
#include <vector>

#include "checker/report/report_model.hpp"

namespace checker {

enum class Severity {
  Blocking,  // the device will not work on this network
  Warning,   // it will work worse, or may fail
  Info,      // nothing to change (all_clear)
};

// "blocking", "warning", "info".
std::string_view SeverityName(Severity severity);

struct Finding {
  std::string code;  // stable: "udp_blocked", "tls_interception", ...
  Severity severity = Severity::Warning;
  std::string summary;                // one sentence naming hosts and ports
  std::vector<std::string> evidence;  // the checks it rests on, as the report labels them
  std::string action;                 // what the network's administrator should change
};

// How the findings name a check: "public ip", "date", "regions", or a test's
// region header without its colon and its endpoint ("vpn eu vpn-eu.example.com
// 1194/UDP", "https pairing.example.com 443/TCP").
std::string CheckLabel(const Region& region, const ConnectivityTest& test);

// The findings of a run, most severe first (blocking, then warnings, each in
// the order of the rules): no_network alone when nothing answered at all;
// otherwise dns_filtering, dns_failure, captive_portal, tls_interception,
// udp_blocked, openvpn_filtered, port_blocked, endpoint_down, clock_skew,
// ntp_blocked as they apply; all_clear alone when none does.
std::vector<Finding> Diagnose(const RunRecord& run);

}  // namespace checker
