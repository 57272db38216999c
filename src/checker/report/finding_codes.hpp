#pragma once
// Every code a finding of the diagnosis can have, in the order findings are listed.
#include <string_view>

namespace checker {

// Root causes first (nothing answers, the name server, the clock), then what
// the cloud's side or the network does to one kind of traffic, then the calm
// codes. The JSON schema, the Prometheus series (one per code, always present)
// and the shipped alert rules all use these names.
inline constexpr std::string_view kFindingCodes[] = {
    "no_network",       "all_rejected",       "all_dropped",   "dns_failure",      "dns_filtering",   "clock_skew",
    "local_firewall",   "regions_unavailable", "captive_portal", "tls_interception", "certificate_fault",
    "mtu_blackhole",    "tls_filtering",      "udp_blocked",   "openvpn_filtered", "port_blocked",
    "endpoint_refused", "endpoint_down",      "ntp_blocked",   "unexplained",      "all_clear",
};

}  // namespace checker
