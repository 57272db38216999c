#pragma once
// What a diagnosis finds: every code a finding can have, one row each, and the finding itself.
//
// The code table is the one list of codes: the JSON schema's list, the findings
// table of docs/diagnosis.md and the Prometheus `reachmark_finding` series are
// read from it or checked against it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace checker {

enum class Severity {
  Blocking,  // the device will not work on this network
  Warning,   // it works worse, or a part of it fails
  Info,      // nothing is wrong
};

// "blocking", "warning", "info".
std::string_view SeverityName(Severity severity);

// Root causes first (nothing answers, this computer, the name server, the
// clock), then what the cloud's side or the network does to one kind of
// traffic, then what is left and the calm codes.
enum class FindingCode {
  NoNetwork,
  AllRejected,
  AllDropped,
  DnsFailure,
  DnsFiltering,
  ClockSkew,
  LocalFirewall,
  RegionsUnavailable,
  RegionsIncomplete,
  CaptivePortal,
  TlsInterception,
  CertificateFault,
  MtuBlackhole,
  TlsFiltering,
  UdpBlocked,
  OpenVPNFiltered,
  PortBlocked,
  EndpointRefused,
  EndpointDown,
  NtpBlocked,
  Unexplained,
  RegionsBypassed,
  AllClear,
};

// One code: its name in every output, its rank (findings are listed by it,
// lowest first), the severity it usually has (a finding carries its own: a
// blocked port with a working alternative is a warning), and what it means
// in one line.
struct FindingCodeRow {
  FindingCode code;
  std::string_view name;
  int rank;
  Severity usualSeverity;
  std::string_view meaning;
};

// Every code, one row each, in the order of the enum, which is the order of rank.
inline constexpr FindingCodeRow kFindingCodes[] = {
    {FindingCode::NoNetwork, "no_network", 1, Severity::Blocking,
     "nothing answers at all: no name server, no host, no NTP server, not even a refusal"},
    {FindingCode::AllRejected, "all_rejected", 2, Severity::Blocking,
     "every check is refused or reset and nothing passes: a firewall rejects all traffic"},
    {FindingCode::AllDropped, "all_dropped", 3, Severity::Blocking,
     "names resolve, but nothing else answers (NTP at most), not even a refusal"},
    {FindingCode::DnsFailure, "dns_failure", 4, Severity::Blocking,
     "the name server fails for the cloud's names: no such name, or no answer"},
    {FindingCode::DnsFiltering, "dns_filtering", 5, Severity::Blocking,
     "a name resolves to a sink (0.0.0.0, ::, 127.0.0.0/8): a DNS filter, or this computer's hosts file"},
    {FindingCode::ClockSkew, "clock_skew", 6, Severity::Warning,
     "this computer's clock is off; blocking when it makes certificate checks fail (or hides an expired one)"},
    {FindingCode::LocalFirewall, "local_firewall", 7, Severity::Blocking,
     "this computer's own firewall refused to send"},
    {FindingCode::RegionsUnavailable, "regions_unavailable", 8, Severity::Blocking,
     "the VPN regions could not be fetched, or the list has none, so no VPN endpoint was tested"},
    {FindingCode::RegionsIncomplete, "regions_incomplete", 9, Severity::Warning,
     "the regions answer lists an endpoint without a host or port, so it was not tested"},
    {FindingCode::CaptivePortal, "captive_portal", 10, Severity::Blocking,
     "a login page or proxy answers in the cloud's place"},
    {FindingCode::TlsInterception, "tls_interception", 11, Severity::Blocking,
     "HTTPS to the cloud ends at a root that is neither the cloud's nor a public one: TLS is inspected"},
    {FindingCode::CertificateFault, "certificate_fault", 12, Severity::Blocking,
     "the cloud's side serves a faulty certificate"},
    {FindingCode::MtuBlackhole, "mtu_blackhole", 13, Severity::Blocking,
     "large packets are dropped on the path (an MTU black hole)"},
    {FindingCode::TlsFiltering, "tls_filtering", 14, Severity::Blocking,
     "TCP connects, then TLS is cut or stalls after the ClientHello: SNI filtering or deep inspection"},
    {FindingCode::UdpBlocked, "udp_blocked", 15, Severity::Warning,
     "UDP is dropped on the way; the device falls back to TCP"},
    {FindingCode::OpenVPNFiltered, "openvpn_filtered", 16, Severity::Warning,
     "the TCP connection is accepted, the OpenVPN exchange cut"},
    {FindingCode::PortBlocked, "port_blocked", 17, Severity::Blocking, "a filter blocks the port"},
    {FindingCode::EndpointRefused, "endpoint_refused", 18, Severity::Blocking,
     "the endpoint refuses: the service is down there, or a firewall rejects it"},
    {FindingCode::EndpointDown, "endpoint_down", 19, Severity::Warning,
     "one host gets no answer, or is refused, on every port it was tried on while hosts of the same kind answer"},
    {FindingCode::NtpBlocked, "ntp_blocked", 20, Severity::Warning, "NTP gets no answer, or is rejected"},
    {FindingCode::Unexplained, "unexplained", 21, Severity::Warning, "checks failed in ways no rule explains"},
    {FindingCode::RegionsBypassed, "regions_bypassed", 22, Severity::Info,
     "the run did not ask for the VPN regions (--bypassregions), so no VPN endpoint was tested"},
    {FindingCode::AllClear, "all_clear", 23, Severity::Info, "every check passed"},
};

// The row of `code`.
const FindingCodeRow& RowOf(FindingCode code);

// The code's name ("udp_blocked").
std::string_view FindingName(FindingCode code);

// The code whose name is `name`; nothing for a name no row has.
std::optional<FindingCode> FindingCodeNamed(std::string_view name);

// One finding of a run.
struct Finding {
  FindingCode code = FindingCode::Unexplained;
  Severity severity = Severity::Warning;
  std::string summary;                // one sentence naming hosts and ports
  std::vector<std::string> evidence;  // the checks it rests on: "public ip", "date", "regions" or a CheckLabel
  std::string action;                 // what the technician can do
};

}  // namespace checker
