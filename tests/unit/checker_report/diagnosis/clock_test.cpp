// The clock: this computer's clock off, and the certificates it makes fail or look valid.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

// Each row edits a fully passing run and states what the diagnosis must then return: the finding
// codes in order, the first finding's evidence, and text that its summary must hold or that must
// appear nowhere. The rows walk the clock offset across its tolerance and pair it with certificate
// dates. A positive offset means this computer is behind the NTP server, so the right time is
// kStart plus the offset.
const Case kCases[] = {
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
         // By this clock the certificate starts 3900 s from now; by NTP time, kStart + 4000 s, it
         // started 100 s ago.
         WebFacts(r, i).certificate->notBefore = kStart + 3900s;
         FailWeb(r, i, FailureCode::TlsExpired, Stage::Certificate);
       }
       Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect);
     },
     {"clock_skew/blocking", "port_blocked/blocking"}, {"date", kPairing, kApi}, "not yet valid", "tls_interception"},
    {"openvpn certificates not yet valid by a slow clock: the clock, never interception",
     [](RunRecord& r) {
       ClockOff(r, 4000s);
       for (auto* o : {&VpnUdp(r), &VpnTcp(r)}) {
         VpnFacts(*o).certificate->notBefore = kStart + 3900s;
         Fail(*o, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         VpnFacts(*o).chainEnd = ChainEnd{"CN=vpn-eu.cloud.test", "CN=Cloud Root", "", RootKind::Unknown};
       }
     },
     {"clock_skew/blocking"}, {"date", kUdp, kTcp}},
    {"a clock that hides an expired certificate",
     [](RunRecord& r) {
       ClockOff(r, 2 * 86400s);
       // This clock sees a day left, but NTP time is two days on, so the certificate ended a day
       // ago although its check passed.
       WebFacts(r, 0).certificate->expiry = kStart + 86400s;
     },
     {"clock_skew/blocking"}, {"date", kPairing}, "by the right time the certificate of pairing.cloud.test"},
    {"a date failure with the clock off and no dates seen is the clock's",
     [](RunRecord& r) {
       ClockOff(r, -7200s);
       r.regionsError = Error(FailureCode::TlsExpired);
     },
     {"clock_skew/blocking"}, {"date", "regions"}},

    // ---- a clock within tolerance (11)
    {"a clock within tolerance and a certificate ending inside the offset blame no clock",
     [](RunRecord& r) {
       ClockOff(r, -200s);
       // By NTP time, kStart - 200 s, the certificate still has 100 s left, yet an offset within
       // tolerance leaves the blame on the certificate.
       WebFacts(r, 0).certificate->expiry = kStart - 100s;
       FailWeb(r, 0, FailureCode::TlsExpired, Stage::Certificate);
     },
     {"certificate_fault/blocking"}, {kPairing}, "", "clock_skew"},
};

[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

INSTANTIATE_TEST_SUITE_P(Clock, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
