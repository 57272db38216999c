// Endpoints and ports: a host down, a port blocked, an endpoint that refuses.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

// Breaks single endpoints, whole servers or every VPN endpoint in an otherwise passing run, and
// expects the diagnosis to tell a blocked port from a refusing service and from a server that is
// down. What separates them is mostly which other checks still pass, so a row's untouched
// endpoints matter as much as the failed ones. Evidence may therefore list a passing check beside
// the failed one, as with the broker's port 443 when 8883 is silent. Severity follows what is left
// working: losing one VPN transport is a warning, losing the last VPN endpoint is blocking.
const Case kCases[] = {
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
       // The healthy run holds web hosts at index 0, the broker at 1 and vpn eu at 2, so the added
       // region lands at 3.
       r.regions.push_back(VpnRegion("us"));
       for (int region : {2, 3}) {
         // UDP has no connect step, so its first failure is recorded at the OpenVPN hard reset,
         // while the TCP endpoint fails at connect.
         Fail(VpnUdp(r, region), FailureCode::ConnectionRefused, Stage::OpenVPNReset);
         Fail(VpnTcp(r, region), FailureCode::ConnectionRefused, Stage::Connect);
       }
     },
     {"endpoint_refused/blocking"}},
    {"one region of three silent on both ports is down, not a blocked port",
     [](RunRecord& r) {
       r.regions.push_back(VpnRegion("us"));
       r.regions.push_back(VpnRegion("ap"));
       // Index 4 is ap. The eu and us regions still answer on both 1194/UDP and 443/TCP, which
       // rules out a block on the ports themselves.
       UdpSilent(r, 4);
       Fail(VpnTcp(r, 4), FailureCode::Timeout, Stage::Connect);
     },
     {"endpoint_down/warning"}, {"vpn ap vpn-ap.cloud.test 1194/UDP", "vpn ap vpn-ap.cloud.test 443/TCP"},
     "down, or its address is blocked", "port_blocked"},
    {"a region whose endpoints the list names differently is one server",
     [](RunRecord& r) {
       r.regions.push_back(VpnRegion("us"));
       r.regions[3].region.Tests[0].Host = "127.0.2.2";
       UdpSilent(r, 3);
       Fail(VpnTcp(r, 3), FailureCode::Timeout, Stage::Connect);
     },
     {"endpoint_down/warning"}, {"vpn us 127.0.2.2 1194/UDP", "vpn us vpn-us.cloud.test 443/TCP"},
     "the server of vpn us (127.0.2.2 and vpn-us.cloud.test) gets no answer"},
    {"the only VPN server silent on both ports while 443 works elsewhere",
     [](RunRecord& r) {
       // With eu as the only region this leaves no VPN endpoint, hence blocking. TCP to the same
       // server is silent too, so the finding must not be about UDP.
       UdpSilent(r);
       Fail(VpnTcp(r), FailureCode::Timeout, Stage::Connect);
     },
     {"endpoint_down/blocking"}, {kUdp, kTcp}, "while the same ports at other hosts answer", "udp_blocked"},
    {"the broker silent on both ports",
     [](RunRecord& r) {
       // Port 443 still answers at the web hosts and the VPN server, so silence on both broker
       // ports points at the broker's host.
       Fail(Broker(r, 0), FailureCode::Timeout, Stage::Connect);
       Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect);
     },
     {"endpoint_down/blocking"}, {kBroker443, kBroker8883}, "while the same ports at other hosts answer"},
    {"guard: one web host silent once is unexplained",
     [](RunRecord& r) { FailWeb(r, 0, FailureCode::Timeout, Stage::Connect); }, {"unexplained/warning"}, {kPairing}},
    // ---- where only a part of the network answers
    {"a port silent on a path that lost packets names the loss too",
     [](RunRecord& r) {
       Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect);
       // The UDP check still passes; its three resent control packets are the only sign of loss.
       // The next row has the same silent port without resends, and there the word "lost" may not
       // appear.
       VpnFacts(VpnUdp(r)).controlPacketsRetransmitted = 3;
     },
     {"port_blocked/blocking"}, {kBroker8883, kBroker443}, "or the path lost its packets"},
    // ---- where only a part of the network answers
    {"a port silent on a path without loss names the firewall alone",
     [](RunRecord& r) { Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect); },
     {"port_blocked/blocking"}, {kBroker8883, kBroker443}, "a firewall drops the port", "lost"},

    // ---- a reset right after connect, tried again (5)
    {"a reset right after connect at one port, again on its second try, while the host answers on another",
     [](RunRecord& r) {
       Fail(VpnTcp(r), FailureCode::ConnectionReset, Stage::Connect);
       // Set this after Fail, which replaces the whole outcome and carries over only the facts and
       // the remote address; a second try stored earlier would be dropped.
       VpnTcp(r).secondTry = SecondTry{false, FailureCode::ConnectionReset, Stage::Connect};
     },
     {"port_blocked/warning"}, {kTcp, kUdp}, "reset right after"},
    {"guard: a reset right after connect that its second try got past is a one-off",
     [](RunRecord& r) {
       Fail(VpnTcp(r), FailureCode::ConnectionReset, Stage::Connect);
       // The second try succeeded, so the reset is not repeatable and no port may be called
       // blocked.
       VpnTcp(r).secondTry = SecondTry{true};
     },
     {"unexplained/warning"}, {kTcp}, "", "port_blocked"},

    // ---- a region's two endpoints on two hosts (11)
    {"a silent port whose region answers on another host names both causes",
     [](RunRecord& r) {
       r.regions.push_back(VpnRegion("us"));  // UDP works elsewhere: no udp_blocked
       r.regions[2].region.Tests[0].Host = "vpn-eu-udp.cloud.test";
       // The name and the address both move, so the UDP endpoint is really another host than the
       // TCP one. A passing TCP check then no longer proves that the UDP host is up, and the
       // summary has to name both causes.
       VpnUdp(r).remoteAddress = At("127.0.2.9", 1194);
       UdpSilent(r);
     },
     {"port_blocked/warning"}, {"vpn eu vpn-eu-udp.cloud.test 1194/UDP", kTcp}, "or vpn-eu-udp.cloud.test is down"},
    {"all UDP silent where the region's UDP endpoint is another host than its TCP one names both causes",
     [](RunRecord& r) {
       // Same split as the row above, but without a second region no VPN endpoint answers over
       // UDP, which turns the finding from one blocked port into blocked UDP.
       r.regions[2].region.Tests[0].Host = "vpn-eu-udp.cloud.test";
       VpnUdp(r).remoteAddress = At("127.0.2.9", 1194);
       UdpSilent(r);
     },
     {"udp_blocked/warning"}, {"vpn eu vpn-eu-udp.cloud.test 1194/UDP", kTcp}, "or vpn-eu-udp.cloud.test"},
};

[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

INSTANTIATE_TEST_SUITE_P(Endpoints, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
