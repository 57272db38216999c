// TLS on the path: handshakes that stop once connected (a black hole, a filter, a login page).
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

const Case kCases[] = {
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
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, false};
     },
     {"tls_filtering/blocking"}, {kApi}, "with small segments too", "MTU black hole",
     "or the server accepts connections and never serves them"},
    {"a stall that could not be retried names both causes",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::Timeout, Stage::TLSHandshake);
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, false, false};
     },
     {"tls_filtering/blocking"}, {kApi}, "an MTU black hole"},
    {"a stall that small segments get through",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::Timeout, Stage::TLSHandshake);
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
       Fail(VpnTcp(r), FailureCode::Timeout, Stage::TLSHandshake);
     },
     {"mtu_blackhole/blocking", "openvpn_filtered/warning"}, {kApi}, "", "", "the MTU black hole found on this path"},
    {"a check passed by its small-segment retry still shows the path",
     [](RunRecord& r) { Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, true}; }, {"mtu_blackhole/blocking"},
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
       Web(r, 1).smallSegments = SmallSegmentRetry{1200, true, false};
     },
     {"tls_filtering/blocking"}, {kApi}, "SNI filtering", "login page"},
};

[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

INSTANTIATE_TEST_SUITE_P(TlsOnThePath, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
