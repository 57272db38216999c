// Nothing answers: no network, everything dropped but the name server (and NTP), everything refused.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

// These rows fail whole groups of checks at once. What separates the codes is how the checks fail
// (no DNS answer, silence, refusal) and whether the clock still answers.
const Case kCases[] = {
    // ---- nothing answers
    {"nothing resolves, nothing answers",
     [](RunRecord& r) {
       // The public-address request, the clock and the regions' tests are separate parts of the
       // record, so each is failed by its own statement. Leaving out the clock would leave one
       // thing that answers.
       r.publicIp->address = Error(FailureCode::DnsTimeout);
       NtpFails(r, FailureCode::DnsTimeout);
       FailAllTests(r, FailureCode::DnsTimeout, Stage::Resolve);
     },
     {"no_network/blocking"}, {}, "no working name server"},
    {"nothing answers at all",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::Timeout);
       NtpFails(r, FailureCode::Timeout);
       // FailAllTests sets one stage for all, but silence shows at the hard reset for UDP and at
       // the connect for TCP, so the stage is chosen for each test.
       for (auto& region : r.regions)
         for (size_t i = 0; i < region.outcomes.size(); ++i)
           Fail(*region.outcomes[i], FailureCode::Timeout,
                region.region.Tests[i].Proto == "udp" ? Stage::OpenVPNReset : Stage::Connect);
     },
     {"all_dropped/blocking"}, {"public ip", "date", kPairing, kApi, kBroker443, kBroker8883, kUdp, kTcp},
     "Names resolve, but nothing else answers", "no working name server"},
    {"nothing answers and no name resolves, but not for want of a name server",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::Timeout);
       NtpFails(r, FailureCode::Timeout);
       FailAllTests(r, FailureCode::Timeout, Stage::Connect);
       // This must follow FailAllTests, which would overwrite it. One unanswered lookup among
       // connects that timed out does not make it no_network.
       FailWeb(r, 0, FailureCode::DnsTimeout, Stage::Resolve);
     },
     {"all_dropped/blocking"}, {}, "drops everything that goes out directly"},
    {"every check refused or reset, nothing passing",
     [](RunRecord& r) {
       // A refusal counts for UDP as well, recorded at the hard reset.
       r.publicIp->address = Error(FailureCode::ConnectionRefused);
       NtpFails(r, FailureCode::ConnectionRefused);
       for (auto& region : r.regions)
         for (size_t i = 0; i < region.outcomes.size(); ++i)
           Fail(*region.outcomes[i], FailureCode::ConnectionRefused,
                region.region.Tests[i].Proto == "udp" ? Stage::OpenVPNReset : Stage::Connect);
     },
     {"all_rejected/blocking"}, {"public ip", "date", kPairing, kApi, kBroker443, kBroker8883, kUdp, kTcp},
     "a firewall rejects all traffic"},
    {"guard: refusals everywhere while the clock answers is no reject-all",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::ConnectionRefused);
       FailAllTests(r, FailureCode::ConnectionRefused, Stage::Connect);
       // Corrects the stage that FailAllTests has just given the UDP check. The clock is
       // untouched, and that alone rules out all_rejected.
       Fail(VpnUdp(r), FailureCode::ConnectionRefused, Stage::OpenVPNReset);
     },
     {"endpoint_refused/blocking", "unexplained/warning"}, {}, "", "not blocked here"},
    // ---- where only a part of the network answers
    {"everything dropped but NTP is all_dropped",
     [](RunRecord& r) {
       // NtpFails is left out on purpose: the code stays all_dropped, but "date" is missing from
       // the evidence.
       r.publicIp->address = Error(FailureCode::Timeout);
       for (auto& region : r.regions)
         for (size_t i = 0; i < region.outcomes.size(); ++i)
           Fail(*region.outcomes[i], FailureCode::Timeout,
                region.region.Tests[i].Proto == "udp" ? Stage::OpenVPNReset : Stage::Connect);
     },
     {"all_dropped/blocking"}, {"public ip", kPairing, kApi, kBroker443, kBroker8883, kUdp, kTcp}, "NTP answers"},
};

// Registers the rows for the test that checks which codes the tables give together.
[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

// ValuesIn makes one test of each row.
INSTANTIATE_TEST_SUITE_P(NothingAnswers, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
