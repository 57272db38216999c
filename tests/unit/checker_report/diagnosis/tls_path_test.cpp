// TLS on the path: handshakes that stop once connected (a black hole, a filter, a login page).
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

// Table of runs in which a connection opens and TLS then stops, with the finding that tells the
// causes apart. The first failure gives the symptom (a cut, a stall or an alert), and the retries
// recorded beside it decide: smallSegments separates a black hole from a filter, secondTry
// separates a pattern from a one-off. Addresses and the fate of the other checks add or rule out
// further causes, such as a login page.
const Case kCases[] = {
    // ---- TLS that stops after the connection
    {"TLS reset after the ClientHello at two web hosts",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::ConnectionReset, Stage::TLSHandshake);
       // The second host turns the reset into a pattern; the guard below has one reset and stays
       // unexplained.
       FailWeb(r, 1, FailureCode::ConnectionReset, Stage::TLSHandshake);
     },
     {"tls_filtering/blocking"}, {kPairing, kApi}, "SNI filtering"},
    {"guard: one reset alone is unexplained",
     [](RunRecord& r) { FailWeb(r, 0, FailureCode::ConnectionReset, Stage::TLSHandshake); }, {"unexplained/warning"},
     {kPairing}},
    {"a web host that stalls, small segments too",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::Timeout, Stage::TLSHandshake);
       // The retry with 1200-byte segments ran and stalled as well, so packet size is not the
       // cause and the summary must not mention a black hole.
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, false};
     },
     {"tls_filtering/blocking"}, {kApi}, "with small segments too", "MTU black hole",
     "or the server accepts connections and never serves them"},
    {"a stall that could not be retried names both causes",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::Timeout, Stage::TLSHandshake);
       // The first false says that the retry did not run. Size is then neither proved nor ruled
       // out, and the summary names both causes.
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, false, false};
     },
     {"tls_filtering/blocking"}, {kApi}, "an MTU black hole"},
    {"a stall that small segments get through",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::Timeout, Stage::TLSHandshake);
       // Small segments pass and the last true says the full size failed again, which together
       // prove a limit on size. The 1240 bytes in the summary are 1200 of payload plus 20 each for
       // the IP and TCP headers.
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, true, true};
     },
     {"mtu_blackhole/blocking"}, {kApi}, "full-size packets are dropped on the path while 1240-byte ones get through"},
    {"requests that time out behind a black hole are its evidence too",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::Timeout, Stage::TLSHandshake);
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, true, true};
       r.publicIp->address = Error(FailureCode::Timeout);
       r.regionsError = Error(FailureCode::Timeout);
       // No list arrived, so there is no VPN region to test; the two timed-out requests join the
       // stalled host as evidence of one cause.
       r.regions.pop_back();
     },
     {"mtu_blackhole/blocking"}, {kApi, "public ip", "regions"}, "time out as a request behind such a path does"},
    {"an OpenVPN TCP stall behind a black hole names it",
     [](RunRecord& r) {
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, true, true};
       // This stall stays a finding of its own, but its summary has to point at the black hole
       // that the web host revealed.
       Fail(VpnTcp(r), FailureCode::Timeout, Stage::TLSHandshake);
     },
     {"mtu_blackhole/blocking", "openvpn_filtered/warning"}, {kApi}, "", "", "the MTU black hole found on this path"},
    {"a check passed by its small-segment retry still shows the path",
     [](RunRecord& r) { Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, true, true}; }, {"mtu_blackhole/blocking"},
     {kApi}},
    // ---- where only a part of the network answers
    {"every HTTPS check and both requests reset names a login page too",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::ConnectionReset, Stage::TLSHandshake);
       FailWeb(r, 1, FailureCode::ConnectionReset, Stage::TLSHandshake);
       r.publicIp->address = Error(FailureCode::ConnectionReset);
       r.regionsError = Error(FailureCode::ConnectionReset);
       r.regions.pop_back();
     },
     {"tls_filtering/blocking"}, {kPairing, kApi, "public ip", "regions"}, "login page"},
    // ---- where only a part of the network answers
    {"one of two HTTPS checks reset twice names no login page",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::ConnectionReset, Stage::TLSHandshake);
       // Two resets at one host are enough for filtering, but the other HTTPS check passes, which
       // speaks against a login page.
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, false};
     },
     {"tls_filtering/blocking"}, {kApi}, "SNI filtering", "login page"},

    // ---- an alert for some names while others at the same address pass (4)
    {"a TLS alert for the cloud's names while another name at the same address passes is filtering by name",
     [](RunRecord& r) {
       // The names must share one address: if another name passes there, the server is reachable
       // and the server name is what makes the difference.
       for (int i : {0, 1}) Web(r, i).remoteAddress = At("192.0.2.80", 443);
       r.regions[0].region.Tests.push_back({"www.other.test", "tcp", 443, "https"});
       r.regions[0].outcomes.push_back(Https("www.other.test"));
       // Index 2 exists only once the extra test and its outcome have been added above.
       Web(r, 2).remoteAddress = At("192.0.2.80", 443);
       FailWeb(r, 0, FailureCode::TlsAlert, Stage::TLSHandshake);
       FailWeb(r, 1, FailureCode::TlsAlert, Stage::TLSHandshake);
     },
     {"tls_filtering/blocking"}, {kPairing, kApi, "https www.other.test 443/TCP"}, "alert", "", "server name"},
    {"guard: a TLS alert with nothing at the same address passing is no filtering",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::TlsAlert, Stage::TLSHandshake);
       // The alerts are the same as in the case above, but no passing name at the same address is
       // there to compare with, so nothing points to the name.
       FailWeb(r, 1, FailureCode::TlsAlert, Stage::TLSHandshake);
     },
     {"unexplained/warning"}, {kPairing, kApi}, "", "tls_filtering"},

    // ---- one stall and one success say nothing of the size (6)
    {"a stall that small segments get through and the normal size too is no black hole",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::Timeout, Stage::TLSHandshake);
       // The final false says the normal size passed when tried again, so the first stall was
       // chance and not a matter of size.
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, true, false};
     },
     {"unexplained/warning"}, {kApi}, "", "mtu_blackhole"},
    {"a black hole names the sizes that were measured",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::Timeout, Stage::TLSHandshake);
       // The fifth value is the full segment size that failed: 1460 plus 40 bytes of headers gives
       // the 1500-byte packet in the summary.
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, true, true, 1460};
     },
     {"mtu_blackhole/blocking"}, {kApi}, "1500-byte", "above about"},

    // ---- a cut is a cut (the Windows socket sees a reset or a close)
    {"a reset and a close after the ClientHello read the same",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::ConnectionReset, Stage::TLSHandshake);
       // Eof and ConnectionReset both have to read as "cut", so mixed codes still make one pattern
       // of two hosts.
       FailWeb(r, 1, FailureCode::Eof, Stage::TLSHandshake);
     },
     {"tls_filtering/blocking"}, {kPairing, kApi}, "pairing.cloud.test 443/TCP (cut) and api.cloud.test 443/TCP (cut)"},

    // ---- a cut tried again (5)
    {"one host reset after the ClientHello, again on its second try, is a pattern",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::ConnectionReset, Stage::TLSHandshake);
       // One host is enough here because it was cut twice; Eof on the second try counts like the
       // first reset.
       Web(r, 0).secondTry = SecondTry{false, FailureCode::Eof, Stage::TLSHandshake};
     },
     {"tls_filtering/blocking"}, {kPairing}, "SNI filtering", "login page"},
    {"guard: two hosts reset once each and passing their second tries are one-offs",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::ConnectionReset, Stage::TLSHandshake);
         // A passed second try takes each host out of the pattern, so even two hosts do not add up
         // to filtering.
         Web(r, i).secondTry = SecondTry{true};
       }
     },
     {"unexplained/warning"}, {kPairing, kApi}, "", "tls_filtering"},
};

[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

INSTANTIATE_TEST_SUITE_P(TlsOnThePath, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
