// NTP: the clock's query unanswered or refused.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

// Table of runs in which the clock's NTP query goes wrong, each listing the findings the diagnosis
// must give. A lambda writes an error into the clock's offset, at times with an ICMP report beside
// it, and DiagnoseTable then runs every row. The rows differ in how much that evidence proves, and
// so in how firmly the summary may name a cause.
const Case kCases[] = {
    // ---- NTP
    {"ntp unanswered while the rest passes",
     [](RunRecord& r) { NtpFails(r, FailureCode::Timeout); }, {"ntp_blocked/warning"}, {"date"}, "ntp.test 123/UDP"},
    {"ntp refused",
     [](RunRecord& r) {
       NtpFails(r, FailureCode::ConnectionRefused);
       r.clock->icmp = IcmpReport{3, 3, false, asio::ip::make_address("127.0.0.1")};
     },
     {"ntp_blocked/warning"}, {"date"}, "refused"},

    // ---- what an unreachable and an answer prove (10)
    {"an NTP query reported unreachable names both causes",
     [](RunRecord& r) { NtpFails(r, FailureCode::Unreachable); }, {"ntp_blocked/warning"}, {"date"}, "or a filter",
     "is rejected by a filter"},
    {"an NTP query answered administratively prohibited names the filter",
     [](RunRecord& r) {
       NtpFails(r, FailureCode::Unreachable);
       // ICMP 3/13 means administratively prohibited, so the summary may name a filter and the
       // address that answered. The case above has no ICMP report and must leave both causes open.
       r.clock->icmp = IcmpReport{3, 13, false, asio::ip::make_address("10.0.0.1")};
     },
     {"ntp_blocked/warning"}, {"date"}, "rejected by a filter (10.0.0.1 answers with ICMP 3/13)"},
    {"an NTP server that answered without a time is no silence",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::Timeout);
       // BadAnswer means a reply did arrive, so NTP counts as answering while everything else
       // times out. The unusable reply itself is left to the unexplained finding.
       r.clock->offset = Error(FailureCode::BadAnswer);
       for (auto& region : r.regions)
         for (size_t i = 0; i < region.outcomes.size(); ++i)
           Fail(*region.outcomes[i], FailureCode::Timeout,
                region.region.Tests[i].Proto == "udp" ? Stage::OpenVPNReset : Stage::Connect);
     },
     {"all_dropped/blocking", "unexplained/warning"}, {"public ip", kPairing, kApi, kBroker443, kBroker8883, kUdp, kTcp},
     "NTP answers", "to the NTP server gets any answer"},
};

[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

INSTANTIATE_TEST_SUITE_P(Ntp, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
