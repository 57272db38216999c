// Names: sinks of a DNS filter, and a name server that fails for the cloud's names.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

// Rows fill Case by position: name, change, codes, evidence, summaryHas, nowhere, somewhere. An
// empty evidence list leaves the evidence unchecked, and an empty string stands where a later
// field is needed.
const Case kCases[] = {
    // ---- the name server
    {"a name sunk to 0.0.0.0",
     [](RunRecord& r) { FailWeb(r, 1, FailureCode::DnsBlocked, Stage::Resolve); }, {"dns_filtering/blocking"},
     {kApi}, "api.cloud.test resolves to a sink address"},
    {"a sink on the public-address request too",
     [](RunRecord& r) {
       FailWeb(r, 1, FailureCode::DnsBlocked, Stage::Resolve);
       r.publicIp->address = Error(FailureCode::DnsBlocked);
     },
     {"dns_filtering/blocking"}, {"public ip", kApi}},
    {"a name that does not exist while its siblings resolve",
     [](RunRecord& r) { FailWeb(r, 0, FailureCode::DnsNoSuchHost, Stage::Resolve); }, {"dns_failure/blocking"},
     {kPairing}, "the record may be missing on the cloud's side"},
    {"a name server that says no such host for every name is no no_network",
     [](RunRecord& r) {
       // FailAllTests reaches only the regions' tests, so the two requests are failed by hand. "No
       // such host" is still an answer, which is why no_network must not appear.
       FailAllTests(r, FailureCode::DnsNoSuchHost, Stage::Resolve);
       r.publicIp->address = Error(FailureCode::DnsNoSuchHost);
       r.regionsError = Error(FailureCode::DnsNoSuchHost);
     },
     {"dns_failure/blocking"}, {}, "The name server answers but resolves none of the cloud's names", "no_network"},
    {"a name server that refuses while the clock answers",
     [](RunRecord& r) {
       FailAllTests(r, FailureCode::DnsRefused, Stage::Resolve);
       r.publicIp->address = Error(FailureCode::DnsRefused);
     },
     {"dns_failure/blocking"}, {}, "does not answer, or refuses"},
    {"guard: one lookup left unanswered is unexplained",
     [](RunRecord& r) { FailWeb(r, 0, FailureCode::DnsTimeout, Stage::Resolve); }, {"unexplained/warning"}, {kPairing}},
    {"two names left unanswered while others resolve",
     [](RunRecord& r) {
       // Two checks without a DNS answer make a dns_failure; the guard row above has one and stays
       // unexplained.
       FailWeb(r, 0, FailureCode::DnsTimeout, Stage::Resolve);
       FailWeb(r, 1, FailureCode::DnsTimeout, Stage::Resolve);
     },
     {"dns_failure/blocking"}, {kPairing, kApi}, "does not answer for"},

    // ---- two checks of one name (3)
    {"both checks of one name left unanswered while every other name resolves",
     [](RunRecord& r) {
       // Both ports share the name broker.cloud.test, so two unanswered checks of a single name
       // are enough for dns_failure.
       Fail(Broker(r, 0), FailureCode::DnsTimeout, Stage::Resolve);
       Fail(Broker(r, 1), FailureCode::DnsTimeout, Stage::Resolve);
     },
     {"dns_failure/blocking"}, {kBroker443, kBroker8883}, "does not answer for broker.cloud.test"},

    // ---- the name to look up (12)
    {"the name outside the domain to look up is outside it",
     [](RunRecord& r) {
       // The hosts stay under cloud.test, so example.com is now a domain they lie outside of, and
       // it must not be offered as the example of an outside name.
       r.domain = "example.com";
       FailAllTests(r, FailureCode::DnsNoSuchHost, Stage::Resolve);
       r.publicIp->address = Error(FailureCode::DnsNoSuchHost);
     },
     {"dns_failure/blocking"}, {}, "", "(e.g. example.com)"},

    // ---- an endpoint the regions answer does not give (9)
    {"a regions entry without a fallback is the regions answer's fault, not the name server's",
     [](RunRecord& r) {
       // The emptied host leaves two spaces in the evidence label, "vpn eu  0/TCP". The DNS
       // failure is kept so that the row proves the name server is not blamed for it.
       r.regions[2].region.Tests[1].Host = "";
       r.regions[2].region.Tests[1].Port = 0;
       Fail(VpnTcp(r), FailureCode::DnsNoSuchHost, Stage::Resolve);
     },
     {"regions_incomplete/warning"}, {"vpn eu  0/TCP"}, "regions answer", "name server"},
};

// Initialising this constant is what registers the table, before any test runs. Nothing reads it,
// hence maybe_unused.
[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

// GoogleTest wants unique names within a suite, so two row names must not differ in punctuation
// alone: CaseName turns it all into '_'.
INSTANTIATE_TEST_SUITE_P(Names, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
