// OpenVPN: UDP dropped while TCP works, and OpenVPN cut inside a connection that gets through.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

// Table of runs in which the VPN endpoints fail over UDP, over TCP or both, with the findings each
// must give. The stage of a failure carries the meaning: silence at the hard reset points to
// blocked UDP, while a cut or stall once OpenVPN has begun points to filtering. Severity follows
// what is left, a warning while the other transport works and blocking when neither does.
const Case kCases[] = {
    // ---- UDP and OpenVPN
    {"udp unanswered, tcp fallback works",
     [](RunRecord& r) { UdpSilent(r); }, {"udp_blocked/warning"}, {kUdp, kTcp}, "falls back to TCP", "fail too"},
    {"all UDP silent, NTP and OpenVPN: one cause",
     [](RunRecord& r) {
       UdpSilent(r);
       NtpFails(r, FailureCode::Timeout);
     },
     {"udp_blocked/warning"}, {kUdp, "date", kTcp}, "nor does NTP", "ntp_blocked"},
    {"udp unanswered in a run without a TCP fallback",
     [](RunRecord& r) {
       UdpSilent(r);
       // Tests and outcomes run in step, so both lose their last entry, the TCP endpoint. With no
       // fallback left the same UDP silence becomes blocking.
       r.regions[2].region.Tests.pop_back();
       r.regions[2].outcomes.pop_back();
     },
     {"udp_blocked/blocking"}, {kUdp}, "no TCP endpoint to fall back to", "fail too"},
    {"guard: no udp_blocked when the TCP fallback is refused",
     [](RunRecord& r) {
       UdpSilent(r);
       Fail(VpnTcp(r), FailureCode::ConnectionRefused, Stage::Connect);
     },
     {"endpoint_refused/blocking", "unexplained/warning"}, {kTcp}, "", "udp_blocked"},
    {"guard: one region's UDP silent while others' works is no udp_blocked",
     [](RunRecord& r) {
       // The new region must be added before UdpSilent can address it as index 3. The first VPN
       // region keeps its working UDP, which rules out udp_blocked.
       r.regions.push_back(VpnRegion("us"));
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
       // The TCP connection got through and was cut at the reset, so one openvpn_filtered finding
       // takes in the silent UDP endpoint too. The pairing host is cited because it shows port 443
       // itself works.
       Fail(VpnTcp(r), FailureCode::ConnectionReset, Stage::OpenVPNReset);
     },
     {"openvpn_filtered/blocking"}, {kTcp, kUdp, kPairing}, "while pairing.cloud.test 443/TCP works", "udp_blocked"},

    // ---- a cut tried again (5)
    {"guard: openvpn over tcp cut once and passing its second try is a one-off",
     [](RunRecord& r) {
       Fail(VpnTcp(r), FailureCode::Eof, Stage::OpenVPNReset);
       VpnTcp(r).secondTry = SecondTry{true};
     },
     {"unexplained/warning"}, {kTcp}, "", "openvpn_filtered"},
    {"openvpn over tcp cut again on its second try is filtered",
     [](RunRecord& r) {
       Fail(VpnTcp(r), FailureCode::Eof, Stage::OpenVPNReset);
       // The second try need not fail in the same way: Eof first and ConnectionReset next both
       // count as a cut at the hard reset.
       VpnTcp(r).secondTry = SecondTry{false, FailureCode::ConnectionReset, Stage::OpenVPNReset};
     },
     {"openvpn_filtered/warning"}, {kTcp, kUdp}, "is cut at the hard reset"},
};

[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

INSTANTIATE_TEST_SUITE_P(OpenVPN, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
