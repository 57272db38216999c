// The regions service: no list of VPN regions, or an empty one.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

// Table of runs in which the regions request fails, returns no VPN region or is never made. Three
// fields decide the outcome together: regionsError for a failed request, regionsKnown for a list
// in hand and regionsRequest for a request that was sent. The cases remove the last region, the
// VPN one, wherever no VPN endpoint could have been tested.
const Case kCases[] = {
    // ---- the regions service
    {"the regions service answers 500",
     [](RunRecord& r) {
       r.regionsError = FailureError("regions: HTTP 500", FailureCode::HttpStatus);
       r.regions.pop_back();
     },
     {"regions_unavailable/blocking"}, {"regions"}, "so no VPN endpoint was tested"},
    {"the regions body cut in the middle",
     [](RunRecord& r) {
       r.regionsError = Error(FailureCode::BadAnswer);
       r.regions.pop_back();
     },
     {"regions_unavailable/blocking"}, {"regions"}, "does not decode"},
    // ---- the regions list
    {"a regions list without a VPN region is no all clear",
     [](RunRecord& r) {
       r.regions.pop_back();
       r.regionsKnown = true;
       // The recorded request is what makes this regions_unavailable: the service was asked and
       // its list has no VPN region. Without it the same record reads as a bypass.
       r.regionsRequest = RequestRecord{};
     },
     {"regions_unavailable/blocking"}, {"regions"}, "lists no VPN region"},
    {"a regions list with its VPN region is all clear",
     [](RunRecord& r) {
       r.regionsKnown = true;
       r.regionsRequest = RequestRecord{};
     },
     {"all_clear/info"}},

    // ---- the regions not asked for (12)
    {"a run that bypasses the regions says no VPN endpoint was tested, and claims no VPN reachability",
     [](RunRecord& r) {
       r.regions.pop_back();
       // No regionsRequest is set, so the missing VPN region is a choice of the run, reported as
       // regions_bypassed at info level.
       r.regionsKnown = true;
     },
     {"regions_bypassed/info", "all_clear/info"}, {}, "no VPN endpoint was tested", "regions_unavailable",
     "web hosts"},
    {"a run that bypasses the regions with a failure still says no VPN endpoint was tested",
     [](RunRecord& r) {
       r.regions.pop_back();
       r.regionsKnown = true;
       Fail(Broker(r, 1), FailureCode::Timeout, Stage::Connect);
     },
     {"port_blocked/blocking", "regions_bypassed/info"}, {kBroker8883, kBroker443}, "", "regions_unavailable"},
};

[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

INSTANTIATE_TEST_SUITE_P(Regions, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
