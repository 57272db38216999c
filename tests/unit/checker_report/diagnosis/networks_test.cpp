// Bad networks that the lab does not build, as the probes would record them, and the findings
// each must give: only what its evidence proves, both causes where two fit (the guards say what
// must not be claimed).
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

// What the probes record beside a failure, in words a network engineer would use.
void CutAgainOnSecondTry(ProbeOutcome& o) { o.secondTry = SecondTry{false, FailureCode::ConnectionReset, o.stage}; }
// Only the first member is given, because a retry that passed has no failure code or stage to
// record. CutAgainOnSecondTry above copies o.stage, so it must run after the Fail that sets the
// stage.
void PassedOnSecondTry(ProbeOutcome& o) { o.secondTry = SecondTry{true}; }
// A stall once connected, tried with small segments (through or not) and at the normal size (stalled again or not).
void Stalled(ProbeOutcome& o, bool smallThrough, bool normalStalledAgain, bool smallSupported = true) {
  // The order differs from the parameters': smallSupported is the last parameter, for its default,
  // but the second member here. All three are bools, so a swap would still compile. For example,
  // Stalled(o, false, true, false) gives {1200, false, false, true, 1460}.
  o.smallSegments = SmallSegmentRetry{1200, smallSupported, smallThrough, normalStalledAgain, 1460};
}
// Sets the target host and the flag together: the flag is what lets a redirect to another host
// count as the cloud's own doing and not as a login page's.
void RedirectedByAVerifiedServer(RunRecord& r, const std::string& host) {
  r.publicIp->request.redirectHost = host;
  r.publicIp->request.redirectFromVerifiedServer = true;
}

// Every test of the VPN regions (from region 2 on) fails as `fail` says.
void FailVpn(RunRecord& r, FailureCode udp, Stage udpStage, FailureCode tcp, Stage tcpStage, size_t from = 2) {
  // The regions before index 2 hold the web hosts and the broker, which must keep their results.
  // Regions added by a row are covered only if they are pushed before this call, and each must
  // have a UDP and a TCP endpoint.
  for (size_t i = from; i < r.regions.size(); ++i) {
    Fail(VpnUdp(r, static_cast<int>(i)), udp, udpStage);
    Fail(VpnTcp(r, static_cast<int>(i)), tcp, tcpStage);
  }
}

// Labels for the region that VpnRegion("us") adds, spelled as the evidence spells them: kind,
// region, host, then port/protocol. They fit only rows that push that region.
const std::string kUs = "vpn us vpn-us.cloud.test 1194/UDP";
const std::string kUsTcp = "vpn us vpn-us.cloud.test 443/TCP";

// Many rows come in near pairs that differ by one fact, such as a second try that passes or is cut
// again, or one dead region against all of them. When a rule changes, read both rows of a pair:
// one holds the claim, the other its limit.
const Case kCases[] = {
    // ---- a port open on one host but not on another
    {"one web host silent on 443 while the other answers: too little to name a cause",
     [](RunRecord& r) { FailWeb(r, 1, FailureCode::Timeout, Stage::Connect); }, {"unexplained/warning"}, {kApi}, "",
     "port_blocked"},
    {"the broker's 8883 silent while its 443 answers",
     [](RunRecord& r) { Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect); }, {"port_blocked/blocking"},
     {kBroker8883, kBroker443}, "a firewall drops the port"},

    // ---- a region whose two endpoints are different hosts
    {"a region's UDP host silent while its TCP host (another address) answers and other regions' UDP works",
     [](RunRecord& r) {
       // The second region keeps its UDP working, so UDP as a whole is not blocked. UdpSilent then
       // touches only region 2, whose UDP endpoint gets a host name and an address of its own; the
       // TCP answer therefore says nothing about that host, and the finding may not speak of "the
       // same host".
       r.regions.push_back(VpnRegion("us"));
       r.regions[2].region.Tests[0].Host = "udp.vpn-eu.cloud.test";
       VpnUdp(r).remoteAddress = At("198.51.100.20", 1194);
       UdpSilent(r);
     },
     {"port_blocked/warning"}, {"vpn eu udp.vpn-eu.cloud.test 1194/UDP", kTcp}, "or udp.vpn-eu.cloud.test is down",
     "the same host"},

    // ---- partial loss
    {"a lossy path: handshakes resent, one web connect lost, nothing else",
     [](RunRecord& r) {
       // The VPN check still passes; the four resent packets are only a sign of loss. Together
       // with a single lost connect they must not grow into a firewall finding.
       VpnFacts(VpnUdp(r)).controlPacketsRetransmitted = 4;
       FailWeb(r, 0, FailureCode::Timeout, Stage::Connect);
     },
     {"unexplained/warning"}, {kPairing}, "", "firewall"},
    {"a lossy path and a silent broker port name the loss beside the firewall",
     [](RunRecord& r) {
       // The same four resent packets as in the row above, now beside a silent 8883. The
       // port_blocked finding stays, but its summary has to offer packet loss as the other cause.
       VpnFacts(VpnUdp(r)).controlPacketsRetransmitted = 4;
       Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect);
     },
     {"port_blocked/blocking"}, {kBroker8883, kBroker443}, "or the path lost its packets"},

    // ---- a proxy that answers 403 pages
    {"a company proxy inspects TLS with a root this computer trusts and answers the requests with 403",
     [](RunRecord& r) {
       // The web checks go on passing, since this computer trusts the proxy's root; only the end
       // of their chains gives the inspection away. The 403 answers then belong to the same
       // finding, not to a separate failure of the regions service.
       WebChainsTo(r, RootEnd(RootKind::Other, "CN=Corp Proxy Root"));
       r.publicIp->address = FailureError("http status code not valid: 403 Forbidden", FailureCode::HttpStatus);
       r.regionsRequest = RequestRecord{};
       r.regionsError = FailureError("http status code not valid: 403 Forbidden", FailureCode::HttpStatus);
       // The VPN region is the last one in the record. With the regions request failed there is no
       // list to take it from, so it is removed to keep the record consistent.
       r.regions.pop_back();
     },
     {"tls_interception/blocking"}, {kPairing, kApi, "public ip", "regions"}, "antivirus or by its company's proxy",
     "regions service fails", "or the cloud's service"},

    // ---- a name server that answers for some names only
    {"a name server that says no such name for the VPN names only",
     [](RunRecord& r) {
       // Both endpoints share one host name, so this is one missing name seen twice. The other
       // names resolve, which leaves two causes open: a missing record or a name server that
       // filters it.
       Fail(VpnUdp(r), FailureCode::DnsNoSuchHost, Stage::Resolve);
       Fail(VpnTcp(r), FailureCode::DnsNoSuchHost, Stage::Resolve);
     },
     {"dns_failure/blocking"}, {kUdp, kTcp}, "or the name server filters it"},
    {"a name server that leaves the VPN name unanswered while the others resolve",
     [](RunRecord& r) {
       // The same two checks, but with no answer in place of a "no such host". The summary must
       // then speak of a server that does not answer for the name, not of a missing record.
       Fail(VpnUdp(r), FailureCode::DnsTimeout, Stage::Resolve);
       Fail(VpnTcp(r), FailureCode::DnsTimeout, Stage::Resolve);
     },
     {"dns_failure/blocking"}, {kUdp, kTcp}, "does not answer for vpn-eu.cloud.test"},

    // ---- one dead region among many
    {"one dead region among three",
     [](RunRecord& r) {
       // The pushes put "us" at index 3 and "ap" at index 4, so the calls with 3 below are valid
       // only after them. Two regions still work, hence a warning; when all regions are dead the
       // same code is blocking.
       r.regions.push_back(VpnRegion("us"));
       r.regions.push_back(VpnRegion("ap"));
       UdpSilent(r, 3);
       Fail(VpnTcp(r, 3), FailureCode::Timeout, Stage::Connect);
     },
     {"endpoint_down/warning"}, {kUs, kUsTcp}, "or its address is blocked"},

    // ---- a certificate for the right name from the wrong root, at one host only
    {"the right name from an unknown root at one host only names the server's own root too",
     [](RunRecord& r) {
       // The name in the certificate is right and only the root is unknown, while the other web
       // host still shows the cloud's chain. Interception is therefore not the only reading, and
       // the summary must also allow for a root of the server's own.
       FailWeb(r, 0, FailureCode::TlsUnknownAuthority, Stage::Certificate);
       WebFacts(r, 0).certificate = Leaf("pairing.cloud.test", "CN=Other CA");
       WebFacts(r, 0).chainEnd = ChainEnd{"CN=Other CA", "CN=Other CA", "", RootKind::Unknown};
     },
     {"tls_interception/blocking"}, {kPairing}, "or the server sends a certificate of a root of its own"},

    // ---- what this computer's own software does
    {"this computer's antivirus inspects TLS with its own root",
     [](RunRecord& r) { WebChainsTo(r, RootEnd(RootKind::Other, "CN=Avast Web/Mail Shield Root")); },
     {"tls_interception/blocking"}, {kPairing, kApi}, "antivirus", "", "another computer on this network"},

    // ---- a firewall that lets only 443 out
    {"only TCP 443 gets out: UDP, NTP and 8883 dropped",
     [](RunRecord& r) {
       // The silent VPN endpoint and the silent NTP are both UDP, so they support one udp_blocked
       // finding, with the working TCP 443 as the contrast. Port 8883 is TCP and gets a finding of
       // its own. The expected order is that of the findings, with the warning before the blocking
       // one.
       UdpSilent(r);
       NtpFails(r, FailureCode::Timeout);
       Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect);
     },
     {"udp_blocked/warning", "port_blocked/blocking"}, {kUdp, "date", kTcp}, "nor does NTP"},
    {"only TCP 443 gets out, the rest rejected with administratively prohibited from the firewall",
     [](RunRecord& r) {
       UdpIcmp(r, 3, 13, "10.0.0.1");
       Fail(Broker(r, 1), FailureCode::Unreachable, Stage::Connect);
       NtpFails(r, FailureCode::Unreachable);
       r.clock->icmp = IcmpReport{3, 13, false, asio::ip::make_address("10.0.0.1")};
     },
     {"port_blocked/blocking", "ntp_blocked/warning"}, {kBroker8883, kUdp}, "rejected by a filter"},

    // ---- a VPN server whose one port is down
    {"the VPN server's TCP port refused while its UDP works",
     [](RunRecord& r) { Fail(VpnTcp(r), FailureCode::ConnectionRefused, Stage::Connect); },
     {"endpoint_refused/warning"}, {kTcp}, "the service is down there, or a firewall rejects it"},

    // ---- OpenVPN over TCP that stalls in its TLS handshake, nothing else
    {"openvpn over tcp stalls in its TLS handshake while UDP works: large packets fit too",
     [](RunRecord& r) { Fail(VpnTcp(r), FailureCode::Timeout, Stage::TLSHandshake); }, {"openvpn_filtered/warning"},
     {kTcp, kUdp}, "or the path drops large packets"},
    {"openvpn over tcp cut once at the hard reset and passing its second try",
     [](RunRecord& r) {
       // An end of stream at the hard reset looks like filtering, but the second try passed, so
       // the row allows no more than unexplained. The next row is the same stage cut on both
       // tries, which is enough for openvpn_filtered.
       Fail(VpnTcp(r), FailureCode::Eof, Stage::OpenVPNReset);
       PassedOnSecondTry(VpnTcp(r));
     },
     {"unexplained/warning"}, {kTcp}, "", "openvpn_filtered"},
    {"openvpn over tcp cut at the hard reset on both tries",
     [](RunRecord& r) {
       Fail(VpnTcp(r), FailureCode::ConnectionReset, Stage::OpenVPNReset);
       CutAgainOnSecondTry(VpnTcp(r));
     },
     {"openvpn_filtered/warning"}, {kTcp, kUdp}, "is cut at the hard reset"},

    // ---- TLS on the path
    {"every web host stalls once connected where small segments cannot be tried (Windows), again at the normal size",
     [](RunRecord& r) {
       // The arguments read: small segments did not get through, the normal size stalled again,
       // small segments are not supported. Without that trial a black hole can be neither shown
       // nor ruled out, so the summary names it as a possible cause while the code mtu_blackhole
       // must not appear.
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::Timeout, Stage::TLSHandshake);
         Stalled(Web(r, i), false, true, false);
       }
     },
     {"tls_filtering/blocking"}, {kPairing, kApi}, "an MTU black hole", "mtu_blackhole"},
    {"one web host stalls once, small segments get through, and the normal size passes too: a one-off",
     [](RunRecord& r) {
       // Small segments that get through point to a black hole only if the normal size stalls
       // again. Here it passes as well, so the trial proves nothing.
       FailWeb(r, 0, FailureCode::Timeout, Stage::TLSHandshake);
       Stalled(Web(r, 0), true, false);
     },
     {"unexplained/warning"}, {kPairing}, "", "black hole"},
    {"a web host reset once after the ClientHello and passing its second try: a one-off",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::ConnectionReset, Stage::TLSHandshake);
       PassedOnSecondTry(Web(r, 0));
     },
     {"unexplained/warning"}, {kPairing}, "", "SNI"},
    {"an allow-list proxy resets the cloud's hosts and lets the fixed web host through",
     [](RunRecord& r) {
       // Tests and outcomes are matched by index, so a host is added to both. This third web host
       // passes, which shows that port 443 and TLS work in general; a reset and an end of stream
       // on the other two both count as cut.
       r.regions[0].region.Tests.push_back({"www.reachmark-cloud.com", "tcp", 443, "https"});
       r.regions[0].outcomes.push_back(Https("www.reachmark-cloud.com"));
       FailWeb(r, 0, FailureCode::ConnectionReset, Stage::TLSHandshake);
       FailWeb(r, 1, FailureCode::Eof, Stage::TLSHandshake);
     },
     {"tls_filtering/blocking"}, {kPairing, kApi}, "(cut)", "login page"},

    // ---- names sent elsewhere
    {"a DNS hijack sends every name to one address that refuses",
     [](RunRecord& r) {
       // Two different names refusing at one and the same address is the sign of names being
       // redirected. The code stays endpoint_refused, and the DNS filter is named only in the
       // summary.
       for (int i : {0, 1}) {
         Fail(Web(r, i), FailureCode::ConnectionRefused, Stage::Connect);
         Web(r, i).remoteAddress = At("192.0.2.53", 443);
       }
     },
     {"endpoint_refused/blocking"}, {kPairing, kApi}, "a DNS filter that answers blocked names"},
    {"only the cloud's service name is sunk by a DNS filter",
     [](RunRecord& r) {
       // The web, broker and VPN names are not touched by the filter; only the two requests to the
       // service meet it. The VPN region goes because its list was never received.
       r.publicIp->address = Error(FailureCode::DnsBlocked);
       r.regionsRequest = RequestRecord{};
       r.regionsError = Error(FailureCode::DnsBlocked);
       r.regions.pop_back();
     },
     {"dns_filtering/blocking"}, {"public ip", "regions"}, "the name of the public-address request"},

    // ---- the clock
    {"a clock 200 s ahead and a certificate that ended 100 s ago by it: the certificate, not the clock",
     [](RunRecord& r) {
       // The offset is what must be added to this computer's clock, so a clock 200 s ahead has
       // -200 s. The right time is then kStart - 200 s, and the certificate ends at kStart - 100
       // s: expired for 100 s by the local clock, yet valid for another 100 s by the right one. So
       // small a skew must not be reported as clock_skew.
       ClockOff(r, -200s);
       WebFacts(r, 1).certificate->expiry = kStart - 100s;
       FailWeb(r, 1, FailureCode::TlsExpired, Stage::Certificate);
     },
     {"certificate_fault/blocking"}, {kApi}, "by the right time it is still valid", "clock_skew"},
    {"an NTP server on the path that a router calls unreachable",
     [](RunRecord& r) {
       // ICMP type 3 code 1 means "host unreachable", which a router may send without any filter.
       // The code is the same ntp_blocked as for code 13, but the summary must leave both causes
       // open.
       NtpFails(r, FailureCode::Unreachable);
       r.clock->icmp = IcmpReport{3, 1, false, asio::ip::make_address("10.0.0.1")};
     },
     {"ntp_blocked/warning"}, {"date"}, "a router says the server's host or network cannot be reached, or a filter",
     "is rejected by a filter"},
    {"an NTP server that answers with a kiss of death while everything else works",
     [](RunRecord& r) { r.clock->offset = Error(FailureCode::BadAnswer); }, {"unexplained/warning"}, {"date"}, "",
     "gets no answer"},

    // ---- the regions answer
    {"the regions answer lists a region with port 0 for its UDP endpoint",
     [](RunRecord& r) {
       // Port 0 cannot be reached, so the refusal recorded below follows from the answer's own
       // gap. The finding must name the missing port and not say that a server refuses.
       r.regions[2].region.Tests[0].Port = 0;
       Fail(VpnUdp(r), FailureCode::ConnectionRefused, Stage::OpenVPNReset);
     },
     {"regions_incomplete/warning"}, {"vpn eu vpn-eu.cloud.test 0/UDP"}, "no port for the UDP endpoint", "refuse"},
    {"a regions list whose only region's names do not exist",
     [](RunRecord& r) { FailVpn(r, FailureCode::DnsNoSuchHost, Stage::Resolve, FailureCode::DnsNoSuchHost, Stage::Resolve); },
     {"dns_failure/blocking"}, {kUdp, kTcp}, "the record may be missing on the cloud's side"},

    // ---- a redirect
    {"the cloud redirects its public-address service elsewhere over verified TLS",
     [](RunRecord& r) { RedirectedByAVerifiedServer(r, "status.example.net"); }, {"all_clear/info"}, {}, "",
     "captive_portal"},

    // ---- the requests alone
    {"the cloud's service host times out while the web hosts answer",
     [](RunRecord& r) {
       // Both requests time out and the web hosts still pass, so no cause is proven. With the
       // regions list gone no VPN endpoint could be tried, and the summary has to say so, or the
       // run would look as if the VPN had passed.
       r.publicIp->address = Error(FailureCode::Timeout);
       r.regionsRequest = RequestRecord{};
       r.regionsError = Error(FailureCode::Timeout);
       r.regions.pop_back();
     },
     {"unexplained/warning"}, {"public ip", "regions"}, "no VPN endpoint was tested"},

    // ---- every VPN port silent while the web works
    {"every VPN server silent on both ports in two regions while web 443 works",
     [](RunRecord& r) {
       // The push comes first so that FailVpn covers both regions. UDP has no connect to fail, so
       // its silence shows at the hard reset, while TCP's shows at the connect. No region is left
       // working, which makes endpoint_down blocking here.
       r.regions.push_back(VpnRegion("us"));
       FailVpn(r, FailureCode::Timeout, Stage::OpenVPNReset, FailureCode::Timeout, Stage::Connect);
     },
     {"endpoint_down/blocking"}, {kUdp, kTcp, kUs, kUsTcp}, "down, or their address is blocked"},

    // ---- more networks: what each would have over-claimed
    {"every name of the domain missing while a name outside it resolves: the domain, not one record",
     [](RunRecord& r) {
       // The added host lies outside cloud.test and resolves, which proves that the name server
       // works. FailAllTests would fail this host too, so the web, broker and VPN checks are
       // failed one group at a time.
       r.regions[0].region.Tests.push_back({"www.reachmark-cloud.com", "tcp", 443, "https"});
       r.regions[0].outcomes.push_back(Https("www.reachmark-cloud.com"));
       for (int i : {0, 1}) FailWeb(r, i, FailureCode::DnsNoSuchHost, Stage::Resolve);
       for (int i : {0, 1}) Fail(Broker(r, i), FailureCode::DnsNoSuchHost, Stage::Resolve);
       FailVpn(r, FailureCode::DnsNoSuchHost, Stage::Resolve, FailureCode::DnsNoSuchHost, Stage::Resolve);
       r.publicIp->address = Error(FailureCode::DnsNoSuchHost);
     },
     {"dns_failure/blocking"}, {}, "No name of cloud.test exists", "other names of cloud.test resolve",
     "not the cloud's domain"},
    {"an NTP server an hour off while every certificate verifies: the two clocks disagree, nothing tells which",
     [](RunRecord& r) { ClockOff(r, 3600s); }, {"clock_skew/warning"}, {"date"}, "or the NTP server's", "",
     "nothing in this run tells which"},
    {"one web host shows a self-signed certificate for another name while the other passes: no login page",
     [](RunRecord& r) {
       // Leaf only builds the certificate; whether it matches the host is a fact of its own and is
       // set by hand. The wrong name sets this apart from the unknown root with the right name
       // above, and since the other web host passes, a login page is ruled out.
       FailWeb(r, 0, FailureCode::TlsUnknownAuthority, Stage::Certificate);
       WebFacts(r, 0).certificate = Leaf("localhost", "CN=localhost");
       WebFacts(r, 0).certificateMatchesHost = false;
       WebFacts(r, 0).chainEnd = ChainEnd{"CN=localhost", "CN=localhost", "", RootKind::Unknown};
     },
     {"certificate_fault/blocking"}, {kPairing}, "another server", "captive_portal"},
    {"one web host's chain ends at a root this computer trusts while the other is the cloud's: selective inspection, or that root is the server's",
     [](RunRecord& r) { WebFacts(r, 0).chainEnd = RootEnd(RootKind::Other, "CN=Corp Root"); },
     {"tls_interception/blocking"}, {kPairing}, "only some of the web hosts", "", "the cloud's server there"},
    {"two web hosts reset after the ClientHello: a filter, or the servers' own load balancer",
     [](RunRecord& r) {
       // Both hosts are cut on both tries, so this is no one-off. The cut cannot show who made it,
       // so the summary must also allow for the servers and suggest a test from another network.
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::ConnectionReset, Stage::TLSHandshake);
         CutAgainOnSecondTry(Web(r, i));
       }
     },
     {"tls_filtering/blocking"}, {kPairing, kApi}, "or the servers", "", "from another network"},
    {"a server that answered the hard reset and then stalled counts no loss for another port",
     [](RunRecord& r) {
       // This server answered the hard reset and stalled only in TLS, so its resent packets come
       // from the stall and are no sign of a lossy path. The silent 8883 must therefore not be put
       // down to lost packets.
       r.regions.push_back(VpnRegion("us"));
       Fail(VpnUdp(r, 3), FailureCode::Timeout, Stage::TLSHandshake);
       VpnFacts(VpnUdp(r, 3)).controlPacketsRetransmitted = 6;  // its unanswered TLS packets, sent again
       Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect);
     },
     {"openvpn_filtered/warning", "port_blocked/blocking"}, {kUs, kUdp}, "", "lost its packets"},
    {"the regions request ended by a TLS alert: the cloud's server, or a filter",
     [](RunRecord& r) {
       // An alert is an answer from something that speaks TLS, so this earns regions_unavailable,
       // where a timeout of both requests stays unexplained.
       r.regionsRequest = RequestRecord{};
       r.regionsError = Error(FailureCode::TlsAlert);
       r.regions.pop_back();
     },
     {"regions_unavailable/blocking"}, {"regions"}, "or a filter on the path"},
    {"openvpn over tcp whose hard reset goes unanswered names no large packets: the reset's are small",
     [](RunRecord& r) { Fail(VpnTcp(r), FailureCode::Timeout, Stage::OpenVPNReset); }, {"openvpn_filtered/warning"},
     {kTcp, kUdp}, "left unanswered at the hard reset", "large packets"},
    {"every name resolves to a private address where nothing answers: split DNS fits beside a firewall",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::Timeout);
       int n = 10;
       for (auto& region : r.regions)
         for (size_t i = 0; i < region.outcomes.size(); ++i) {
           Fail(*region.outcomes[i], FailureCode::Timeout,
                region.region.Tests[i].Proto == "udp" ? Stage::OpenVPNReset : Stage::Connect);
           region.outcomes[i]->remoteAddress = At(("10.20.0." + std::to_string(n++)).c_str(), 443);
         }
     },
     {"all_dropped/blocking"}, {}, "NTP answers", "", "split DNS"},
    {"the broker refused on both ports while web 443 answers: its services are down, or it is rejected",
     [](RunRecord& r) {
       // Refusals on both ports of one host make endpoint_down; a single refused port, as in the
       // VPN row above, gives endpoint_refused. A refusal is an answer, so "gets no answer" would
       // be false.
       Fail(Broker(r, 0), FailureCode::ConnectionRefused, Stage::Connect);
       Fail(Broker(r, 1), FailureCode::ConnectionRefused, Stage::Connect);
     },
     {"endpoint_down/blocking"}, {kBroker443, kBroker8883}, "its services are down there, or a firewall rejects",
     "gets no answer"},
};

// RegisterCases takes a span, a view of the rows, so it relies on kCases being defined above it in
// this file and living as long as the program.
[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

// The prefix Networks keeps these rows apart from the other families' rows, which run through the
// same DiagnoseTable test.
INSTANTIATE_TEST_SUITE_P(Networks, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
