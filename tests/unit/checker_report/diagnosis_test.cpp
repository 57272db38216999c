// The findings of hand-made run records: which patterns across checks each
// rule names, what each rule must not name (its guard), and that one flaky
// check makes nothing but `unexplained`.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checker/report/diagnosis.hpp"
#include "checker/report/text_report.hpp"
#include "support/build_paths.hpp"

namespace checker {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;

// The run's start, in this computer's clock.
const sys_seconds kStart = std::chrono::sys_days{std::chrono::year{2027} / 1 / 3} + 10h;

// A pass without facts or address, enough for the broker's plain TCP checks. Https and Vpn start
// from it and add what they saw.
ProbeOutcome Ok() { return ProbeOutcome(CheckResult::Success()); }

// make_address throws on text that is no IP address, so a mistyped literal fails the test instead
// of passing as an empty address.
SocketAddress At(const char* ip, std::uint16_t port) { return SocketAddress{asio::ip::make_address(ip), port}; }

// The message is just the code's name, so a case speaks through its code and stage and not through
// any wording.
ProbeOutcome Failed(FailureCode code, Stage stage) {
  ProbeOutcome o(CheckResult::Failure(FailureError(std::string(FailureName(code)), code)));
  o.stage = stage;
  return o;
}

// The bare error, for what is not a ProbeOutcome: the public address, the clock's offset and the
// regions request.
base::Error Error(FailureCode code) { return FailureError(std::string(FailureName(code)), code); }

// A root signs itself, so one name serves as both subject and issuer. The chain ends of kind
// Unknown in the table leave the third field empty.
ChainEnd RootEnd(RootKind kind, std::string subject) { return ChainEnd{subject, subject, std::string(64, 'a'), kind}; }

// A leaf for `host`, valid from 30 days before the run to a year after it.
CertificateFacts Leaf(const std::string& host, const std::string& issuer = "CN=Cloud Root") {
  // With kStart at 2027-01-03 10:00 the leaf is valid from 2026-12-04 10:00 to 2028-01-03 10:00.
  // Cases move one of these ends to make a date failure.
  CertificateFacts c{"CN=" + host, host, issuer, kStart + 365 * 24h, "", {host}};
  c.notBefore = kStart - 30 * 24h;
  return c;
}

// The certificate names the host and the chain ends at the cloud's own root, whose name is also
// Leaf's default issuer. Cases break one of these facts at a time.
ProbeOutcome Https(const std::string& host) {
  ProbeOutcome o = Ok();
  HttpsFacts f;
  f.certificate = Leaf(host);
  f.certificateMatchesHost = true;
  f.chainEnd = RootEnd(RootKind::Cloud, "CN=Cloud Root");
  o.facts = f;
  return o;
}

ProbeOutcome Vpn(const std::string& transport, const std::string& host) {
  ProbeOutcome o = Ok();
  OpenVPNFacts f;
  f.transport = transport;
  f.certificate = Leaf(host);
  f.auth = PushAuth::Rejected;  // AUTH_FAILED: the server answered as an OpenVPN server
  o.facts = f;
  o.remoteAddress = At("127.0.2.1", transport == "udp" ? 1194 : 443);
  return o;
}

// A VPN region of the cloud: UDP 1194 and TCP 443 at vpn-<name>.cloud.test.
RegionRecord VpnRegion(const std::string& name) {
  const std::string host = "vpn-" + name + ".cloud.test";
  // Outcome i belongs to test i, here and in each other region. VpnUdp and VpnTcp pick by
  // position, so UDP has to stay first and TCP second.
  return {Region{name, "vpn", {{host, "udp", 1194, "openvpn"}, {host, "tcp", 443, "openvpn"}}},
          {Vpn("udp", host), Vpn("tcp", host)}};
}

// A network where every check passes: two web hosts, the broker's two ports,
// one VPN region over UDP and TCP.
RunRecord Healthy() {
  // The order of the regions is fixed: 0 is the web hosts, 1 the broker, 2 the VPN region eu. The
  // accessors below index by it, and a region that a case adds becomes 3, then 4.
  RunRecord run;
  run.domain = "cloud.test";
  run.startedAt = kStart;
  run.publicIp = PublicIpRecord{std::string("203.0.113.7")};
  // A zero offset is an answer from the time server as well as a right clock, so cases that leave
  // it alone keep one working UDP exchange.
  run.clock = ClockRecord{0ns, "ntp.test"};
  run.regions.push_back({Region{"https", "", {{"pairing.cloud.test", "tcp", 443, "https"},
                                              {"api.cloud.test", "tcp", 443, "https"}}},
                         {Https("pairing.cloud.test"), Https("api.cloud.test")}});
  run.regions.push_back({Region{"iot", "", {{"broker.cloud.test", "tcp", 443, "tcp"},
                                            {"broker.cloud.test", "tcp", 8883, "tcp"}}},
                         {Ok(), Ok()}});
  run.regions.push_back(VpnRegion("eu"));
  return run;
}

// Returns a reference into the record. Adding a region or outcome may move the storage, so cases
// add first and take references afterwards.
ProbeOutcome& Web(RunRecord& r, int i) { return *r.regions[0].outcomes[i]; }
// std::get throws if the outcome holds other facts or none. It still works after FailWeb because
// Fail puts the facts back.
HttpsFacts& WebFacts(RunRecord& r, int i) { return std::get<HttpsFacts>(Web(r, i).facts); }
ProbeOutcome& Broker(RunRecord& r, int i) { return *r.regions[1].outcomes[i]; }
// The default region is eu. Once a case has removed that region this index is out of range, so
// such cases do not call it.
ProbeOutcome& VpnUdp(RunRecord& r, int region = 2) { return *r.regions[region].outcomes[0]; }
ProbeOutcome& VpnTcp(RunRecord& r, int region = 2) { return *r.regions[region].outcomes[1]; }
OpenVPNFacts& VpnFacts(ProbeOutcome& o) { return std::get<OpenVPNFacts>(o.facts); }

// A check's failure that keeps the facts (and address) it saw.
void Fail(ProbeOutcome& o, FailureCode code, Stage stage) {
  // Copies are taken because the assignment replaces the whole outcome. Nothing else survives it:
  // icmp, smallSegments and secondTry have to be set after Fail, never before.
  auto facts = o.facts;
  auto remote = o.remoteAddress;
  o = Failed(code, stage);
  o.facts = facts;
  o.remoteAddress = remote;
}
void FailWeb(RunRecord& r, int i, FailureCode code, Stage stage) { Fail(Web(r, i), code, stage); }

// Every test of every region fails with `code` at `stage`.
void FailAllTests(RunRecord& r, FailureCode code, Stage stage) {
  // This reaches the region checks alone; the public address, the clock and the regions request
  // must be failed separately. UDP checks get the same stage as TCP ones, so a case that needs
  // OpenVPNReset there loops over the protocol or calls Fail again.
  for (auto& region : r.regions)
    for (auto& o : region.outcomes) Fail(*o, code, stage);
}

// The UDP endpoint gets no answer to its hard reset.
void UdpSilent(RunRecord& r, int region = 2) { Fail(VpnUdp(r, region), FailureCode::Timeout, Stage::OpenVPNReset); }

// The UDP endpoint's datagrams draw an ICMP error from `source`.
void UdpIcmp(RunRecord& r, int type, int code, std::string source) {
  // The code is ConnectionRefused whatever the ICMP type, so the rules have to read the report to
  // tell port unreachable (3/3) from administratively prohibited (3/13).
  Fail(VpnUdp(r), FailureCode::ConnectionRefused, Stage::OpenVPNReset);
  // Set after Fail, which would drop it. Fail kept the endpoint's address, and that is what the
  // source can be compared with.
  VpnUdp(r).icmp = IcmpReport{type, code, false, asio::ip::make_address(source)};
}

// Both web hosts answer with a certificate whose chain ends at `end`.
void WebChainsTo(RunRecord& r, ChainEnd end) {
  // The checks stay passed. What these cases test is that a finding can come from the facts of a
  // successful handshake.
  for (int i : {0, 1}) WebFacts(r, i).chainEnd = end;
}

// A positive offset means this computer is behind: the right time is kStart plus offset, and 3600s
// reads as "1 h 0 min 0 s behind".
void ClockOff(RunRecord& r, std::chrono::seconds offset) { r.clock->offset = offset; }
// The error takes the place of the offset, so a run has either a measured skew or a failed query,
// and the later of two calls wins.
void NtpFails(RunRecord& r, FailureCode code) { r.clock->offset = Error(code); }

// One row of the table. The last four fields default to empty, which switches their check off.
// They are positional, so a row that needs `nowhere` alone passes "" for the summary, and one that
// needs `somewhere` fills both before it.
struct Case {
  const char* name;
  // Receives a fresh Healthy() run, so a row states just what differs from a network where
  // everything passes.
  std::function<void(RunRecord&)> change;
  std::vector<std::string> codes;          // "code/severity", in order
  std::vector<std::string> evidence = {};  // of the first finding, when given
  std::string summaryHas = "";             // a piece of the first finding's summary
  std::string nowhere = "";                // a piece that no finding's text may have
  std::string somewhere = "";              // a piece that some finding's summary has
};

// Text such as "udp_blocked/warning" lets one comparison cover the number, order, code and
// severity of the findings, and prints readably when it fails.
std::vector<std::string> CodesOf(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(std::string(FindingName(f.code)) + "/" + std::string(SeverityName(f.severity)));
  return out;
}

// A label is built from the region, the host, the port and the protocol in capitals. Region{"eu",
// "vpn"} gives "vpn eu", while "https" and "iot" have an empty second field and show one word.
// These strings must stay above kCases, which copies them while it is initialized.
const std::string kUdp = "vpn eu vpn-eu.cloud.test 1194/UDP";
const std::string kTcp = "vpn eu vpn-eu.cloud.test 443/TCP";
const std::string kPairing = "https pairing.cloud.test 443/TCP";
const std::string kApi = "https api.cloud.test 443/TCP";
const std::string kBroker443 = "iot broker.cloud.test 443/TCP";
const std::string kBroker8883 = "iot broker.cloud.test 8883/TCP";

// Rows named "guard" hold a near miss, a run close to a pattern that must not be given its code.
// When a rule's threshold changes, its guard and the matching positive row have to be looked at
// together.
const Case kCases[] = {
    // ---- the calm codes
    {"healthy", [](RunRecord&) {}, {"all_clear/info"}, {}, "Every check passed"},
    {"lossy path that still succeeds and a refused login",
     [](RunRecord& r) { VpnFacts(VpnUdp(r)).controlPacketsRetransmitted = 3; }, {"all_clear/info"}},
    {"one flaky check alone is unexplained, never all clear",
     [](RunRecord& r) { Fail(VpnUdp(r), FailureCode::Other, Stage::KeyExchange); }, {"unexplained/warning"}, {kUdp},
     "no pattern"},
    {"a failed clock query of an odd kind is unexplained",
     [](RunRecord& r) { NtpFails(r, FailureCode::Other); }, {"unexplained/warning"}, {"date"}},
    {"a regions request that timed out is unexplained",
     [](RunRecord& r) { r.regionsError = Error(FailureCode::Timeout); }, {"unexplained/warning"}, {"regions"},
     "no VPN endpoint was tested"},
    {"an empty public address is unexplained",
     [](RunRecord& r) { r.publicIp->address = std::string(); }, {"unexplained/warning"}, {"public ip"}},

    // ---- nothing answers
    {"nothing resolves, nothing answers",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::DnsTimeout);
       NtpFails(r, FailureCode::DnsTimeout);
       // Every lookup times out, the clock's too, so no name server is the one cause that covers
       // the whole run.
       FailAllTests(r, FailureCode::DnsTimeout, Stage::Resolve);
     },
     {"no_network/blocking"}, {}, "no working name server"},
    {"nothing answers at all",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::Timeout);
       NtpFails(r, FailureCode::Timeout);
       // The stage follows the protocol, because a UDP check has no connection to open and its
       // silence shows at the hard reset. Tests[i] supplies the protocol for outcomes[i].
       for (auto& region : r.regions)
         for (size_t i = 0; i < region.outcomes.size(); ++i)
           Fail(*region.outcomes[i], FailureCode::Timeout,
                region.region.Tests[i].Proto == "udp" ? Stage::OpenVPNReset : Stage::Connect);
     },
     {"all_dropped/blocking"}, {"public ip", "date", kPairing, kApi, kBroker443, kBroker8883, kUdp, kTcp},
     "Names resolve, but nothing else answers", "no working name server"},
    {"nothing answers and no name resolves, but not for want of a name server",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::Timeout);
       NtpFails(r, FailureCode::Timeout);
       FailAllTests(r, FailureCode::Timeout, Stage::Connect);
       // This overwrites one connect timeout with a lookup timeout. The other checks got past
       // their lookup, so the run must remain all_dropped and not become no_network.
       FailWeb(r, 0, FailureCode::DnsTimeout, Stage::Resolve);
     },
     {"all_dropped/blocking"}, {}, "drops everything that goes out directly"},
    {"every check refused or reset, nothing passing",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::ConnectionRefused);
       NtpFails(r, FailureCode::ConnectionRefused);
       for (auto& region : r.regions)
         for (size_t i = 0; i < region.outcomes.size(); ++i)
           Fail(*region.outcomes[i], FailureCode::ConnectionRefused,
                region.region.Tests[i].Proto == "udp" ? Stage::OpenVPNReset : Stage::Connect);
     },
     {"all_rejected/blocking"}, {"public ip", "date", kPairing, kApi, kBroker443, kBroker8883, kUdp, kTcp},
     "a firewall rejects all traffic"},
    {"guard: refusals everywhere while the clock answers is no reject-all",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::ConnectionRefused);
       FailAllTests(r, FailureCode::ConnectionRefused, Stage::Connect);
       // Replaces the Connect stage that FailAllTests gave the UDP check. The clock still answers,
       // and that one answer rules out a firewall that rejects all traffic.
       Fail(VpnUdp(r), FailureCode::ConnectionRefused, Stage::OpenVPNReset);
     },
     {"endpoint_refused/blocking", "unexplained/warning"}, {}, "", "not blocked here"},

    // ---- this computer
    {"this computer's firewall refuses to send",
     [](RunRecord& r) { Fail(Broker(r, 1), FailureCode::BlockedLocally, Stage::Connect); },
     {"local_firewall/blocking"}, {kBroker8883}, "This computer's own firewall blocks broker.cloud.test 8883/TCP"},
    {"the clock's query blocked by this computer alone is a warning",
     [](RunRecord& r) { NtpFails(r, FailureCode::BlockedLocally); }, {"local_firewall/warning"}, {"date"}},
    {"guard: a local block everywhere is no no_network",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::BlockedLocally);
       // Together with the public address this makes seven local blocks, and a single finding must
       // explain them all.
       FailAllTests(r, FailureCode::BlockedLocally, Stage::Connect);
     },
     {"local_firewall/blocking"}},

    // ---- the name server
    {"a name sunk to 0.0.0.0",
     [](RunRecord& r) { FailWeb(r, 1, FailureCode::DnsBlocked, Stage::Resolve); }, {"dns_filtering/blocking"},
     {kApi}, "api.cloud.test resolves to a sink address"},
    {"a sink on the public-address request too",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::DnsBlocked, Stage::Resolve);
       // The expected evidence names the public address before the web host although it fails
       // second here: evidence does not follow the order in which a case sets its failures.
       r.publicIp->address = Error(FailureCode::DnsBlocked);
     },
     {"dns_filtering/blocking"}, {"public ip", kApi}},
    {"a name that does not exist while its siblings resolve",
     [](RunRecord& r) { FailWeb(r, 0, FailureCode::DnsNoSuchHost, Stage::Resolve); }, {"dns_failure/blocking"},
     {kPairing}, "the record may be missing on the cloud's side"},
    {"a name server that says no such host for every name is no no_network",
     [](RunRecord& r) {
       FailAllTests(r, FailureCode::DnsNoSuchHost, Stage::Resolve);
       r.publicIp->address = Error(FailureCode::DnsNoSuchHost);
       // "No such host" is itself an answer from the name server, so a run where each name fails
       // this way is dns_failure and not no_network.
       r.regionsError = Error(FailureCode::DnsNoSuchHost);
     },
     {"dns_failure/blocking"}, {}, "The name server answers but resolves none of the cloud's names", "no_network"},
    {"a name server that refuses while the clock answers",
     [](RunRecord& r) {
       FailAllTests(r, FailureCode::DnsRefused, Stage::Resolve);
       // The clock still answers, so there is a network and the refusing name server is the fault.
       r.publicIp->address = Error(FailureCode::DnsRefused);
     },
     {"dns_failure/blocking"}, {}, "does not answer, or refuses"},
    {"guard: one lookup left unanswered is unexplained",
     [](RunRecord& r) { FailWeb(r, 0, FailureCode::DnsTimeout, Stage::Resolve); }, {"unexplained/warning"}, {kPairing}},
    {"two names left unanswered while others resolve",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::DnsTimeout, Stage::Resolve);
       // The second name makes the pattern. The guard above leaves one lookup unanswered and stays
       // unexplained.
       FailWeb(r, 1, FailureCode::DnsTimeout, Stage::Resolve);
     },
     {"dns_failure/blocking"}, {kPairing, kApi}, "does not answer for"},

    // ---- the clock
    {"clock an hour slow", [](RunRecord& r) { ClockOff(r, 3600s); }, {"clock_skew/warning"}, {"date"},
     "1 h 0 min 0 s behind ntp.test"},
    {"a clock off with every certificate verified claims no refused certificate",
     [](RunRecord& r) { ClockOff(r, -400s); }, {"clock_skew/warning"}, {"date"}, "no check failed for it here",
     "look not yet valid"},
    {"guard: the clock at the tolerance is fine", [](RunRecord& r) { ClockOff(r, -300s); }, {"all_clear/info"}},
    {"a clock 4000 s behind makes the certificates not yet valid: blocking, first, with the date failures",
     [](RunRecord& r) {
       ClockOff(r, 4000s);
       for (int i : {0, 1}) {
         // By this computer's clock the certificate starts 3900 s in the future. By the right
         // time, kStart + 4000 s, it has been valid for 100 s, so the clock alone is to blame.
         WebFacts(r, i).certificate->notBefore = kStart + 3900s;
         FailWeb(r, i, FailureCode::TlsExpired, Stage::Certificate);
       }
       // An unrelated failure, added to show that the clock's finding comes first and does not
       // swallow the blocked port.
       Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect);
     },
     {"clock_skew/blocking", "port_blocked/blocking"}, {"date", kPairing, kApi}, "not yet valid", "tls_interception"},
    {"openvpn certificates not yet valid by a slow clock: the clock, never interception",
     [](RunRecord& r) {
       ClockOff(r, 4000s);
       for (auto* o : {&VpnUdp(r), &VpnTcp(r)}) {
         VpnFacts(*o).certificate->notBefore = kStart + 3900s;
         // The code says unknown authority although the dates are at fault, so the rule has to go
         // by the certificate's notBefore and not by the code.
         Fail(*o, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         VpnFacts(*o).chainEnd = ChainEnd{"CN=vpn-eu.cloud.test", "CN=Cloud Root", "", RootKind::Unknown};
       }
     },
     {"clock_skew/blocking"}, {"date", kUdp, kTcp}},
    {"a clock that hides an expired certificate",
     [](RunRecord& r) {
       ClockOff(r, 2 * 86400s);
       // By this computer's clock the certificate has a day left, but the right time is kStart + 2
       // days, a day past its expiry. The check passed, yet the finding is blocking and cites it.
       WebFacts(r, 0).certificate->expiry = kStart + 86400s;
     },
     {"clock_skew/blocking"}, {"date", kPairing}, "by the right time the certificate of pairing.cloud.test"},
    {"a date failure with the clock off and no dates seen is the clock's",
     [](RunRecord& r) {
       ClockOff(r, -7200s);
       // A failed request carries no certificate to compare with. A date error while the clock is
       // 7200 s ahead is enough to put it down to the clock.
       r.regionsError = Error(FailureCode::TlsExpired);
     },
     {"clock_skew/blocking"}, {"date", "regions"}},

    // ---- certificates
    {"an expired cloud certificate with the clock right",
     [](RunRecord& r) {
       // One day before kStart is 2027-01-02, the date the summary must give. With a zero offset
       // the clock cannot be the cause.
       WebFacts(r, 0).certificate->expiry = kStart - 86400s;
       FailWeb(r, 0, FailureCode::TlsExpired, Stage::Certificate);
     },
     {"certificate_fault/blocking"}, {kPairing}, "expired on 2027-01-02", "clock_skew"},
    {"an expired certificate while the clock is unknown names the clock",
     [](RunRecord& r) {
       WebFacts(r, 0).certificate->expiry = kStart - 86400s;
       FailWeb(r, 0, FailureCode::TlsExpired, Stage::Certificate);
       // With no offset measured, an expired certificate and a fast clock look alike, so the
       // summary has to name the clock as a condition.
       NtpFails(r, FailureCode::Timeout);
     },
     {"certificate_fault/blocking", "ntp_blocked/warning"}, {kPairing}, "unless this computer's clock is wrong"},
    {"openvpn server certificates expired with the clock right: the cloud's, never interception",
     [](RunRecord& r) {
       for (auto* o : {&VpnUdp(r), &VpnTcp(r)}) {
         // The same code and chain end as in the slow-clock case, but the offset is zero and the
         // expiry has passed, so the finding moves from the clock to the certificate.
         VpnFacts(*o).certificate->expiry = kStart - 86400s;
         Fail(*o, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         VpnFacts(*o).chainEnd = ChainEnd{"CN=vpn-eu.cloud.test", "CN=Cloud Root", "", RootKind::Unknown};
       }
     },
     {"certificate_fault/blocking"}, {kUdp, kTcp}, "expired on", "inspects"},
    {"openvpn server certificate from another root: the cloud's, never interception",
     [](RunRecord& r) {
       Fail(VpnTcp(r), FailureCode::TlsUnknownAuthority, Stage::Certificate);
       // An unknown root on an OpenVPN certificate is laid at the cloud's door, not called
       // inspection. UDP still works, which keeps it a warning.
       VpnFacts(VpnTcp(r)).chainEnd = ChainEnd{"CN=vpn-eu.cloud.test", "CN=Firewall CA", "", RootKind::Unknown};
     },
     {"certificate_fault/warning"}, {kTcp}, "CN=Firewall CA", "inspects"},
    {"an openvpn certificate failure without dates while the clock is off names the clock",
     [](RunRecord& r) {
       ClockOff(r, 4000s);
       for (auto* o : {&VpnUdp(r), &VpnTcp(r)}) {
         Fail(*o, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         // Without a certificate there are no dates to test against the offset. The clock finding
         // stays a warning, and certificate_fault must mention the clock as a possible cause.
         VpnFacts(*o).certificate.reset();
       }
     },
     {"clock_skew/warning", "certificate_fault/blocking"}, {"date"}, "", "tls_interception",
     "unless this computer's clock, which is off, is the cause"},
    {"an expired certificate stays the cloud's when the clock is off the other way",
     [](RunRecord& r) {
       ClockOff(r, -3600s);
       // The clock is an hour ahead, so the right time is kStart - 3600 s. The expiry lies 30 days
       // back and has passed by either clock, so correcting the clock would not help.
       WebFacts(r, 0).certificate->expiry = kStart - 30 * 86400s;
       FailWeb(r, 0, FailureCode::TlsExpired, Stage::Certificate);
     },
     {"clock_skew/warning", "certificate_fault/blocking"}, {"date"}, "", "with this computer's clock right", "by the right time too"},
    {"a certificate for another name from the cloud's root is no portal",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::TlsNameMismatch, Stage::Certificate);
       WebFacts(r, 0).certificate = Leaf("other.cloud.test");
       WebFacts(r, 0).certificateMatchesHost = false;
       // The issuer is the cloud's root, which a login page could not sign with; a wrong name
       // alone must not give captive_portal.
       WebFacts(r, 0).chainEnd = ChainEnd{"CN=other.cloud.test", "CN=Cloud Root", "", RootKind::Unknown};
     },
     {"certificate_fault/blocking"}, {kPairing}, "is not for pairing.cloud.test", "login page"},
    {"a chain without its intermediate is incomplete, not inspected",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::TlsUnknownAuthority, Stage::Certificate);
       WebFacts(r, 0).chainEnd = ChainEnd{"CN=pairing.cloud.test", "CN=Cloud Intermediate", "", RootKind::Unknown};
       // This fact says that the chain would reach the cloud's root if the intermediate had been
       // sent, which separates a server's mistake from inspection.
       WebFacts(r, 0).missingIntermediateRoot = RootKind::Cloud;
     },
     {"certificate_fault/blocking"}, {kPairing}, "without its intermediate", "inspects"},

    {"a leaf sent alone whose issuer signs a verified sibling is an incomplete chain",
     [](RunRecord& r) {
       // Both leaves name the same issuer and the second host's check passes. That vouches for
       // "CN=Cloud CA 2", so the first host's unknown authority means an incomplete chain.
       for (int i : {0, 1}) WebFacts(r, i).certificate = Leaf(i == 0 ? "pairing.cloud.test" : "api.cloud.test", "CN=Cloud CA 2");
       FailWeb(r, 0, FailureCode::TlsUnknownAuthority, Stage::Certificate);
       WebFacts(r, 0).chainEnd = ChainEnd{"CN=pairing.cloud.test", "CN=Cloud CA 2", "", RootKind::Unknown};
     },
     {"certificate_fault/blocking"}, {kPairing}, "incomplete chain", "inspects"},
    {"a certificate for another name from a public root at one host is the cloud's fault",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::TlsNameMismatch, Stage::Certificate);
       WebFacts(r, 0).certificate = Leaf("www.example.com", "CN=Public CA");
       WebFacts(r, 0).certificateMatchesHost = false;
       // One host alone shows the foreign name while the other verifies. The next case puts one
       // such certificate on both hosts, and that becomes a portal.
       WebFacts(r, 0).chainEnd = ChainEnd{"CN=Public CA", "CN=Public Root", "", RootKind::Unknown};
     },
     {"certificate_fault/blocking"}, {kPairing}, "it names www.example.com", "login page"},
    {"one publicly signed certificate for another name at every web host is a portal",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::TlsNameMismatch, Stage::Certificate);
         WebFacts(r, i).certificate = Leaf("hotspot.example.net", "CN=Public CA");
         WebFacts(r, i).certificateMatchesHost = false;
         WebFacts(r, i).chainEnd = ChainEnd{"CN=Public CA", "CN=Public Root", "", RootKind::Unknown};
       }
     },
     {"captive_portal/blocking"}, {kPairing, kApi}, "the same for all of them"},

    // ---- who answers in the cloud's place
    {"web hosts verified up to a root of nobody's",
     [](RunRecord& r) { WebChainsTo(r, RootEnd(RootKind::Other, "CN=Inspect CA")); }, {"tls_interception/blocking"},
     {kPairing, kApi}, "CN=Inspect CA"},
    {"guard: a public root is no interception",
     [](RunRecord& r) { WebFacts(r, 0).chainEnd = RootEnd(RootKind::Public, "CN=Public Root"); }, {"all_clear/info"}},
    {"web certificates for the right names from an unknown root name both causes",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         // The names are right and only the root is strange, so inspection and a server with a
         // root of its own both remain possible and the summary has to say so.
         WebFacts(r, i).chainEnd = ChainEnd{"CN=Proxy CA", "CN=Proxy Root", "", RootKind::Unknown};
       }
       r.regionsError = Error(FailureCode::TlsUnknownAuthority);
     },
     {"tls_interception/blocking"}, {kPairing, kApi, "regions"}, "root of its own"},
    {"names that all reached one address name a DNS filter's block page too",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         WebFacts(r, i).chainEnd = ChainEnd{"CN=Block CA", "CN=Block CA", "", RootKind::Unknown};
         // Two names that ended at one address are the sign of a DNS filter's block page, and the
         // summary must quote the address.
         Web(r, i).remoteAddress = At("146.112.61.106", 443);
       }
     },
     {"tls_interception/blocking"}, {kPairing, kApi}, "one address, 146.112.61.106: a DNS filter"},
    {"names at their own addresses name no block page",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         WebFacts(r, i).chainEnd = ChainEnd{"CN=Proxy CA", "CN=Proxy Root", "", RootKind::Unknown};
         // The same failures at two different addresses: the block page must now go unmentioned.
         Web(r, i).remoteAddress = At(i == 0 ? "192.0.2.10" : "192.0.2.11", 443);
       }
     },
     {"tls_interception/blocking"}, {kPairing, kApi}, "root of its own", "block page"},
    {"refused names at one address name a DNS filter's block page too",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         Fail(Web(r, i), FailureCode::ConnectionRefused, Stage::Connect);
         // The shared address counts for refused connections too, though no certificate was ever
         // seen.
         Web(r, i).remoteAddress = At("10.0.0.1", 443);
       }
     },
     {"endpoint_refused/blocking"}, {kPairing, kApi}, "one address, 10.0.0.1"},
    {"portal certificate on every web host",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         WebFacts(r, i).certificate = Leaf("login.portal.test", "CN=Portal");
         // Wrong name and unknown root together on both hosts give captive_portal, where the right
         // names with an unknown root give tls_interception.
         WebFacts(r, i).certificateMatchesHost = false;
         WebFacts(r, i).chainEnd = ChainEnd{"CN=login.portal.test", "CN=Portal", "", RootKind::Unknown};
       }
     },
     {"captive_portal/blocking"}, {kPairing, kApi}, "login.portal.test"},
    {"the public-address request redirected to another host",
     [](RunRecord& r) {
       // The redirect alone identifies the portal: each cloud check still passes in this run.
       // BadAnswer is what the request then yields in place of an address.
       r.publicIp->request.redirectHost = "login.portal.test";
       r.publicIp->address = Error(FailureCode::BadAnswer);
     },
     {"captive_portal/blocking"}, {"public ip"}, "redirected to login.portal.test"},

    // ---- the regions service
    {"the regions service answers 500",
     [](RunRecord& r) {
       r.regionsError = FailureError("regions: HTTP 500", FailureCode::HttpStatus);
       // A list that never came leaves no VPN region to test, so the region goes along with the
       // error.
       r.regions.pop_back();
     },
     {"regions_unavailable/blocking"}, {"regions"}, "so no VPN endpoint was tested"},
    {"the regions body cut in the middle",
     [](RunRecord& r) {
       r.regionsError = Error(FailureCode::BadAnswer);
       r.regions.pop_back();
     },
     {"regions_unavailable/blocking"}, {"regions"}, "does not decode"},

    // ---- TLS that stops after the connection
    {"TLS reset after the ClientHello at two web hosts",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::ConnectionReset, Stage::TLSHandshake);
       FailWeb(r, 1, FailureCode::ConnectionReset, Stage::TLSHandshake);
     },
     {"tls_filtering/blocking"}, {kPairing, kApi}, "SNI filtering"},
    {"guard: one reset alone is unexplained",
     [](RunRecord& r) { FailWeb(r, 0, FailureCode::ConnectionReset, Stage::TLSHandshake); }, {"unexplained/warning"},
     {kPairing}},
    {"a web host that stalls, small segments too",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::Timeout, Stage::TLSHandshake);
       // The values are the segment size, whether the retry ran and whether it passed. It ran and
       // stalled too, so size is ruled out.
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, false};
     },
     {"tls_filtering/blocking"}, {kApi}, "with small segments too", "MTU black hole",
     "or the server accepts connections and never serves them"},
    {"a stall that could not be retried names both causes",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::Timeout, Stage::TLSHandshake);
       // The retry never ran, so its failed result proves nothing and the black hole stays a
       // possible cause.
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, false, false};
     },
     {"tls_filtering/blocking"}, {kApi}, "an MTU black hole"},
    {"a stall that small segments get through",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::Timeout, Stage::TLSHandshake);
       // 1200 bytes of payload plus 20 for IP and 20 for TCP make the 1240 bytes named in the
       // summary.
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, true};
     },
     {"mtu_blackhole/blocking"}, {kApi}, "packets above about 1240 bytes are dropped on the path"},
    {"requests that time out behind a black hole are its evidence too",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::Timeout, Stage::TLSHandshake);
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, true};
       r.publicIp->address = Error(FailureCode::Timeout);
       r.regionsError = Error(FailureCode::Timeout);
       r.regions.pop_back();
     },
     {"mtu_blackhole/blocking"}, {kApi, "public ip", "regions"}, "time out as a request behind such a path does"},
    {"an OpenVPN TCP stall behind a black hole names it",
     [](RunRecord& r) {
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, true};
       // The web host passes here and merely carries the retry that reveals the path. OpenVPN
       // keeps its own finding, which must refer to the black hole.
       Fail(VpnTcp(r), FailureCode::Timeout, Stage::TLSHandshake);
     },
     {"mtu_blackhole/blocking", "openvpn_filtered/warning"}, {kApi}, "", "", "the MTU black hole found on this path"},
    {"a check passed by its small-segment retry still shows the path",
     [](RunRecord& r) { Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, true}; }, {"mtu_blackhole/blocking"},
     {kApi}},

    // ---- UDP and OpenVPN
    {"udp unanswered, tcp fallback works",
     [](RunRecord& r) { UdpSilent(r); }, {"udp_blocked/warning"}, {kUdp, kTcp}, "falls back to TCP", "fail too"},
    {"all UDP silent, NTP and OpenVPN: one cause",
     [](RunRecord& r) {
       UdpSilent(r);
       // Two UDP services are silent at once, so udp_blocked takes the clock's failure as evidence
       // and no separate ntp_blocked may appear.
       NtpFails(r, FailureCode::Timeout);
     },
     {"udp_blocked/warning"}, {kUdp, "date", kTcp}, "nor does NTP", "ntp_blocked"},
    {"udp unanswered in a run without a TCP fallback",
     [](RunRecord& r) {
       UdpSilent(r);
       // Test and outcome are removed as a pair to keep the two lists in step. What remains is UDP
       // alone, so its silence is blocking.
       r.regions[2].region.Tests.pop_back();
       r.regions[2].outcomes.pop_back();
     },
     {"udp_blocked/blocking"}, {kUdp}, "no TCP endpoint to fall back to", "fail too"},
    {"guard: no udp_blocked when the TCP fallback is refused",
     [](RunRecord& r) {
       UdpSilent(r);
       // With TCP refused there is no working transport to contrast with, so the UDP silence is
       // left unexplained.
       Fail(VpnTcp(r), FailureCode::ConnectionRefused, Stage::Connect);
     },
     {"endpoint_refused/blocking", "unexplained/warning"}, {kTcp}, "", "udp_blocked"},
    {"guard: one region's UDP silent while others' works is no udp_blocked",
     [](RunRecord& r) {
       r.regions.push_back(VpnRegion("us"));
       // Region 3 is the "us" region just added. UDP still works to eu, so the fault lies with one
       // endpoint and not with UDP as a whole.
       UdpSilent(r, 3);
     },
     {"port_blocked/warning"}, {"vpn us vpn-us.cloud.test 1194/UDP", "vpn us vpn-us.cloud.test 443/TCP"}},
    {"openvpn over tcp cut after the reset while udp works",
     [](RunRecord& r) { Fail(VpnTcp(r), FailureCode::Eof, Stage::OpenVPNReset); }, {"openvpn_filtered/warning"},
     {kTcp, kUdp}, "a load balancer in front of the server has no working back end"},
    {"openvpn over udp answers the reset, then stalls, while tcp works",
     [](RunRecord& r) { Fail(VpnUdp(r), FailureCode::Timeout, Stage::TLSHandshake); }, {"openvpn_filtered/warning"},
     {kUdp, kTcp}, "answers the hard reset over UDP, then leaves the TLS handshake unanswered", "udp_blocked"},
    {"openvpn cut over tcp and silent over udp",
     [](RunRecord& r) {
       UdpSilent(r);
       // A cut during OpenVPN's own exchange outweighs the UDP silence: one finding covers both
       // endpoints and is blocking, as neither works.
       Fail(VpnTcp(r), FailureCode::ConnectionReset, Stage::OpenVPNReset);
     },
     {"openvpn_filtered/blocking"}, {kTcp, kUdp, kPairing}, "while pairing.cloud.test 443/TCP works", "udp_blocked"},

    // ---- endpoints and ports
    {"a broker port dropped while the other answers",
     [](RunRecord& r) { Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect); }, {"port_blocked/blocking"},
     {kBroker8883, kBroker443}, "broker.cloud.test 8883/TCP gets no answer"},
    {"only the TCP fallback dropped while UDP works is a warning",
     [](RunRecord& r) { Fail(VpnTcp(r), FailureCode::Timeout, Stage::Connect); }, {"port_blocked/warning"},
     {kTcp, kUdp}},
    {"a TCP reset at connect says both causes",
     [](RunRecord& r) { Fail(Broker(r, 1), FailureCode::ConnectionRefused, Stage::Connect); },
     {"endpoint_refused/blocking"}, {kBroker8883}, "the service is down there, or a firewall rejects it",
     "not blocked here"},
    {"ICMP port unreachable from the endpoint itself",
     [](RunRecord& r) { UdpIcmp(r, 3, 3, "127.0.2.1"); }, {"endpoint_refused/warning"}, {kUdp}, "", "not blocked here"},
    {"ICMP administratively prohibited names a filter",
     [](RunRecord& r) { UdpIcmp(r, 3, 13, "127.0.2.1"); }, {"port_blocked/warning"}, {kUdp},
     "administratively prohibited"},
    {"ICMP port unreachable from another address names who rejected",
     [](RunRecord& r) { UdpIcmp(r, 3, 3, "10.0.0.1"); }, {"port_blocked/warning"}, {kUdp}, "10.0.0.1"},
    {"a TCP connect the system reports unreachable",
     [](RunRecord& r) { Fail(Broker(r, 1), FailureCode::Unreachable, Stage::Connect); }, {"port_blocked/blocking"},
     {kBroker8883}, "rejected by a filter"},
    {"an unreachable where nothing else of the host answers says both causes",
     [](RunRecord& r) { Fail(Web(r, 0), FailureCode::Unreachable, Stage::Connect); }, {"endpoint_refused/blocking"},
     {kPairing}, "an ICMP unreachable", "rejected by a filter"},
    {"every VPN endpoint refused: one blocking finding",
     [](RunRecord& r) {
       r.regions.push_back(VpnRegion("us"));
       for (int region : {2, 3}) {
         Fail(VpnUdp(r, region), FailureCode::ConnectionRefused, Stage::OpenVPNReset);
         // Four refused endpoints in two regions must fold into one finding, blocking because no
         // VPN endpoint is left.
         Fail(VpnTcp(r, region), FailureCode::ConnectionRefused, Stage::Connect);
       }
     },
     {"endpoint_refused/blocking"}},
    {"one region of three silent on both ports is down, not a blocked port",
     [](RunRecord& r) {
       r.regions.push_back(VpnRegion("us"));
       r.regions.push_back(VpnRegion("ap"));
       UdpSilent(r, 4);
       // Both ports of region 4 are silent while two regions answer, so the server is down and
       // neither port is singled out.
       Fail(VpnTcp(r, 4), FailureCode::Timeout, Stage::Connect);
     },
     {"endpoint_down/warning"}, {"vpn ap vpn-ap.cloud.test 1194/UDP", "vpn ap vpn-ap.cloud.test 443/TCP"},
     "down, or its address is blocked", "port_blocked"},
    {"a region whose endpoints the list names differently is one server",
     [](RunRecord& r) {
       r.regions.push_back(VpnRegion("us"));
       // The UDP test now names an address and the TCP test a host name. They still have to be
       // taken as one server, because they belong to the same region.
       r.regions[3].region.Tests[0].Host = "127.0.2.2";
       UdpSilent(r, 3);
       Fail(VpnTcp(r, 3), FailureCode::Timeout, Stage::Connect);
     },
     {"endpoint_down/warning"}, {"vpn us 127.0.2.2 1194/UDP", "vpn us vpn-us.cloud.test 443/TCP"},
     "the server of vpn us (127.0.2.2 and vpn-us.cloud.test) gets no answer"},
    {"the only VPN server silent on both ports while 443 works elsewhere",
     [](RunRecord& r) {
       UdpSilent(r);
       // This is the only VPN region, so there is no sister region to compare with. The web hosts
       // and the broker answering on 443 show that the port is open, and the loss of all VPN makes
       // it blocking.
       Fail(VpnTcp(r), FailureCode::Timeout, Stage::Connect);
     },
     {"endpoint_down/blocking"}, {kUdp, kTcp}, "while the same ports at other hosts answer", "udp_blocked"},
    {"the broker silent on both ports",
     [](RunRecord& r) {
       Fail(Broker(r, 0), FailureCode::Timeout, Stage::Connect);
       Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect);
     },
     {"endpoint_down/blocking"}, {kBroker443, kBroker8883}, "while the same ports at other hosts answer"},
    {"guard: one web host silent once is unexplained",
     [](RunRecord& r) { FailWeb(r, 0, FailureCode::Timeout, Stage::Connect); }, {"unexplained/warning"}, {kPairing}},

    // ---- NTP
    {"ntp unanswered while the rest passes",
     [](RunRecord& r) { NtpFails(r, FailureCode::Timeout); }, {"ntp_blocked/warning"}, {"date"}, "ntp.test 123/UDP"},
    {"ntp refused",
     [](RunRecord& r) {
       NtpFails(r, FailureCode::ConnectionRefused);
       r.clock->icmp = IcmpReport{3, 3, false, asio::ip::make_address("127.0.0.1")};
     },
     {"ntp_blocked/warning"}, {"date"}, "refused"},

    // ---- where only a part of the network answers
    {"everything dropped but NTP is all_dropped",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::Timeout);
       for (auto& region : r.regions)
         for (size_t i = 0; i < region.outcomes.size(); ++i)
           Fail(*region.outcomes[i], FailureCode::Timeout,
                region.region.Tests[i].Proto == "udp" ? Stage::OpenVPNReset : Stage::Connect);
     },
     {"all_dropped/blocking"}, {"public ip", kPairing, kApi, kBroker443, kBroker8883, kUdp, kTcp}, "NTP answers"},
    {"every HTTPS check and both requests reset names a login page too",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::ConnectionReset, Stage::TLSHandshake);
       FailWeb(r, 1, FailureCode::ConnectionReset, Stage::TLSHandshake);
       r.publicIp->address = Error(FailureCode::ConnectionReset);
       r.regionsError = Error(FailureCode::ConnectionReset);
       // With the region gone and both requests reset, no HTTPS exchange works at all, which is
       // when a login page becomes a possible cause.
       r.regions.pop_back();
     },
     {"tls_filtering/blocking"}, {kPairing, kApi, "public ip", "regions"}, "login page"},
    {"one of two HTTPS checks reset twice names no login page",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::ConnectionReset, Stage::TLSHandshake);
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, false};
     },
     {"tls_filtering/blocking"}, {kApi}, "SNI filtering", "login page"},

    {"a port silent on a path that lost packets names the loss too",
     [](RunRecord& r) {
       Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect);
       // Three retransmissions on a check that passed show a lossy path, so the silent port may be
       // loss. The next case has none and must blame the firewall alone.
       VpnFacts(VpnUdp(r)).controlPacketsRetransmitted = 3;
     },
     {"port_blocked/blocking"}, {kBroker8883, kBroker443}, "or the path lost its packets"},
    {"a port silent on a path without loss names the firewall alone",
     [](RunRecord& r) { Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect); },
     {"port_blocked/blocking"}, {kBroker8883, kBroker443}, "a firewall drops the port", "lost"},

    // ---- the regions list
    {"a regions list without a VPN region is no all clear",
     [](RunRecord& r) {
       r.regions.pop_back();
       // A list was received and holds no VPN region. That has to be blocking, or a run that
       // tested no VPN would look clear.
       r.regionsKnown = true;
     },
     {"regions_unavailable/blocking"}, {"regions"}, "lists no VPN region"},
    {"a regions list with its VPN region is all clear",
     [](RunRecord& r) { r.regionsKnown = true; }, {"all_clear/info"}},

    // ---- order
    {"root causes first, in the order of the codes",
     [](RunRecord& r) {
       // The expected order follows the codes and not the severity: clock_skew comes before
       // endpoint_refused although it is a warning and the other is blocking.
       ClockOff(r, -400s);
       FailWeb(r, 1, FailureCode::DnsBlocked, Stage::Resolve);
       Fail(Broker(r, 1), FailureCode::ConnectionRefused, Stage::Connect);
     },
     {"dns_filtering/blocking", "clock_skew/warning", "endpoint_refused/blocking"}},
};

class DiagnoseTable : public ::testing::TestWithParam<Case> {};

// Each row starts from its own Healthy() run, is changed once and diagnosed once. The first
// finding is held to the row's evidence and summary, then every finding to the rules that apply to
// all runs.
TEST_P(DiagnoseTable, FindsExactlyItsFindings) {
  const Case& c = GetParam();
  RunRecord run = Healthy();
  c.change(run);
  const auto findings = Diagnose(run);
  EXPECT_EQ(CodesOf(findings), c.codes);
  // ASSERT and not EXPECT, because front() on an empty vector below is undefined.
  ASSERT_FALSE(findings.empty());
  if (!c.evidence.empty()) {
    EXPECT_EQ(findings.front().evidence, c.evidence);
  }
  // An empty summaryHas is found at position 0, so rows without one pass here with no special
  // case.
  EXPECT_NE(findings.front().summary.find(c.summaryHas), std::string::npos) << findings.front().summary;
  std::set<std::string> codes;
  for (const auto& f : findings) {
    const std::string code(FindingName(f.code));
    // insert reports false for a code already in the set, so two findings of the same code fail
    // even if their order and severity were expected.
    EXPECT_TRUE(codes.insert(code).second) << "two findings " << code;
    EXPECT_FALSE(f.action.empty()) << code;
    EXPECT_EQ(f.summary.find('\n'), std::string::npos) << code;
    if (f.code != FindingCode::AllClear) {
      EXPECT_FALSE(f.evidence.empty()) << code;
    }
    if (!c.nowhere.empty()) {
      // The text is searched for in the code as well as in summary and action, so a row can bar a
      // whole finding by its name, such as "udp_blocked".
      EXPECT_EQ(code.find(c.nowhere), std::string::npos) << code;
      EXPECT_EQ(f.summary.find(c.nowhere), std::string::npos) << f.summary;
      EXPECT_EQ(f.action.find(c.nowhere), std::string::npos) << f.action;
    }
  }
  if (!c.somewhere.empty()) {
    EXPECT_TRUE(std::any_of(findings.begin(), findings.end(),
                            [&](const Finding& f) { return f.summary.find(c.somewhere) != std::string::npos; }))
        << c.somewhere;
  }
  // all_clear only alone, and only when every check passed.
  if (codes.count("all_clear") > 0) {
    EXPECT_EQ(findings.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, DiagnoseTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           // GoogleTest accepts letters, digits and underscores in a parameter
                           // name, so "udp unanswered, tcp fallback works" becomes
                           // "udp_unanswered__tcp_fallback_works". Names must still differ after
                           // this. The cast is needed because isalnum is undefined for negative
                           // values.
                           for (const char* p = info.param.name; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// Cuts "clock_skew/warning" down to "clock_skew" and requires each name in kFindingCodes to occur
// in the table, so a new code fails here until a row expects it.
TEST(Diagnose, TheTableGivesEveryCode) {
  std::set<std::string> seen;
  for (const auto& c : kCases)
    for (const auto& code : c.codes) seen.insert(code.substr(0, code.find('/')));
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
  UdpSilent(run);
  std::set<std::string> labels;
  for (const auto& f : Diagnose(run))
    for (const auto& e : f.evidence)
      if (e != kTcp) {
        EXPECT_TRUE(labels.insert(e).second) << e << " in two findings";
      }
  // The exact set also catches a failed check that no finding cites, which the duplicate test
  // above would miss.
  EXPECT_EQ(labels, (std::set<std::string>{"date", kPairing, kApi, kUdp}));
}

TEST(Diagnose, IsAPureFunctionOfTheRecord) {
  RunRecord run = Healthy();
  UdpSilent(run);
  const auto first = Diagnose(run);
  const auto second = Diagnose(run);
  // Must stop on a difference, since the loop indexes both vectors by the size of the first.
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
  // A host name with an escape sequence that clears a terminal. It stays raw in the evidence, and
  // turning it into visible text is the job of DiagnosisPart.
  run.regions[2].region.Tests[1].Host = "vpn\x1b[2J.cloud.test";
  Fail(VpnTcp(run), FailureCode::Timeout, Stage::Connect);
  const auto findings = Diagnose(run);
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings.front().evidence.front(), "vpn eu vpn\x1b[2J.cloud.test 443/TCP");
  // With colours off the block has no escape bytes of its own, so one found below could only have
  // come from the host name.
  const std::string block = DiagnosisPart(findings, Palette(false));
  EXPECT_EQ(block.find('\x1b'), std::string::npos) << block;
  EXPECT_NE(block.find("vpn\\x1b[2J.cloud.test"), std::string::npos) << block;
}

// The schema's enums are the program's lists.
nlohmann::json Schema() {
  std::ifstream in(testsupport::SourceDir() / "docs" / "report.schema.json");
  // A file that cannot be opened gives a null JSON value, which the caller tests for. Malformed
  // JSON makes parse throw and fails the test instead.
  if (!in) return nullptr;
  return nlohmann::json::parse(in);
}

TEST(ReportSchema, FailureCodesAreTheProgramsList) {
  const auto schema = Schema();
#ifdef _WIN32
  // On Windows alone a schema that cannot be opened skips the test; elsewhere the assertion below
  // makes it a failure.
  if (schema.is_null()) GTEST_SKIP() << "the checkout is not reachable from here";
#endif
  ASSERT_FALSE(schema.is_null());
  nlohmann::json want = nlohmann::json::array();
  for (FailureCode code : kFailureCodes) want.push_back(std::string(FailureName(code)));
  want.push_back(nullptr);
  // JSON arrays compare in order, so a code added in the middle of kFailureCodes must go to the
  // same place in the schema, with null kept last.
  EXPECT_EQ(schema["$defs"]["failure"]["enum"], want);
}

TEST(DiagnosisPart, ColouredVerdictPerFindingWithItsActionEscaped) {
  // The first finding carries an escape sequence in its summary and a line break in its action.
  // Both must come out as visible text, so that each finding keeps to two lines.
  const std::vector<Finding> findings = {
      {FindingCode::TlsInterception, Severity::Blocking, "Root \x1b[2J Evil", {"https a 443/TCP"}, "Exempt\nit."},
      {FindingCode::UdpBlocked, Severity::Warning, "UDP unanswered.", {}, "Allow UDP."},
      {FindingCode::Unexplained, Severity::Warning, "One check failed.", {"date"}, "Run again."},
      {FindingCode::AllClear, Severity::Info, "Fine.", {}, "Nothing to change."},
  };
  // Blocking shows as KO, a warning as !! and the all clear as OK, each followed by its action as
  // INFO. The evidence given above does not appear in the text.
  EXPECT_EQ(DiagnosisPart(findings, Palette(true)),
            "\x1b[36mdiagnosis:\x1b[0m\n"
            "[\x1b[31mKO\x1b[0m] tls_interception: Root \\x1b[2J Evil\n"
            "[\x1b[35mINFO\x1b[0m] Exempt\\nit.\n"
            "[\x1b[33m!!\x1b[0m] udp_blocked: UDP unanswered.\n"
            "[\x1b[35mINFO\x1b[0m] Allow UDP.\n"
            "[\x1b[33m!!\x1b[0m] unexplained: One check failed.\n"
            "[\x1b[35mINFO\x1b[0m] Run again.\n"
            "[\x1b[32mOK\x1b[0m] all_clear: Fine.\n"
            "[\x1b[35mINFO\x1b[0m] Nothing to change.\n"
            "\n");
  // Without colours the layout is the same, down to the blank line that closes the block.
  EXPECT_EQ(DiagnosisPart({findings[3]}, Palette(false)),
            "diagnosis:\n[OK] all_clear: Fine.\n[INFO] Nothing to change.\n\n");
}

}  // namespace
}  // namespace checker
