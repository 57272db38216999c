// This computer: its own firewall refuses to send.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

// Table of runs in which this computer itself refuses to send, seen as BlockedLocally. Such a
// failure must give local_firewall however many checks it hits, a warning when just the clock's
// query is blocked and blocking when the cloud's endpoints are.
const Case kCases[] = {
    // ---- this computer
    {"this computer's firewall refuses to send",
     [](RunRecord& r) { Fail(Broker(r, 1), FailureCode::BlockedLocally, Stage::Connect); },
     {"local_firewall/blocking"}, {kBroker8883}, "This computer's own firewall blocks broker.cloud.test 8883/TCP"},
    {"the clock's query blocked by this computer alone is a warning",
     [](RunRecord& r) { NtpFails(r, FailureCode::BlockedLocally); }, {"local_firewall/warning"}, {"date"}},
    {"guard: a local block everywhere is no no_network",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::BlockedLocally);
       // Even with each region check blocked, one local_firewall finding must explain them all.
       FailAllTests(r, FailureCode::BlockedLocally, Stage::Connect);
     },
     {"local_firewall/blocking"}},
};

[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

INSTANTIATE_TEST_SUITE_P(ThisComputer, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
