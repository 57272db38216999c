// What is left: a failure no pattern explains is unexplained, never all clear; all_clear only when every check passed.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

// Table of the runs at the edge of all_clear. Oddities that break no check, such as retransmitted
// packets, must leave the run clear, while a single failure that fits no pattern must surface as
// unexplained with the check's label as evidence. An empty public address counts as such a failure
// although the request gave no error.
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
};

// The bool exists so that RegisterCases runs during static initialization. It must stay below
// kCases, since objects in one source file are built in order.
[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

INSTANTIATE_TEST_SUITE_P(WhatIsLeft, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
