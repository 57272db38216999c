// NTP: the clock's query unanswered or refused.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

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
};

[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

INSTANTIATE_TEST_SUITE_P(Ntp, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
