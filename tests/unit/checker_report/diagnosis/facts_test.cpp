// The facts: what one check's outcome establishes, and what the checks establish together.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "checker/report/diagnosis/facts.hpp"
#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

using diagnosis::Check;
using diagnosis::Facts;
using diagnosis::Kind;
using diagnosis::Validity;
using FC = FailureCode;

// The check of `label` among the facts.
const Check& Named(const Facts& facts, const std::string& label) {
  // Returns a reference into the facts, so the Facts object must outlive its use.
  for (const auto& c : facts.Checks())
    if (c.label == label) return c;
  // A missing label fails the test without stopping it. The first check stands in so that there is
  // something to return, and expectations after this message may concern the wrong check.
  ADD_FAILURE() << "no check " << label;
  return facts.Checks().front();
}

// One outcome of one check, and what it establishes.
struct Outcome {
  const char* name;
  // Applied to a fresh healthy run, so a row describes only its difference from a network where
  // everything passes.
  std::function<void(RunRecord&)> change;
  std::string label;  // the check read
  // Filled by position, so two swapped values still compile; the column line at the head of the
  // table gives the order. The flags are not exclusive: a refused TCP connect is at the first
  // step, refused, unreached and answered all at once.
  bool atFirstStep, silent, refused, unreached, answerCame, serviceAnswered, cutAfterConnect;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome. Without it a failing row would be printed as raw bytes.
void PrintTo(const Outcome& o, std::ostream* out) { *out << o.name; }

// The rows pin down pairs that are easy to confuse. A refused connect and an unreachable one both
// count as refused, but only the first counts as an answer. A send blocked on this computer fails
// at the first step and yet is neither silent nor unreached, since it says nothing about the
// network. A failed lookup is not a first-step failure. A handshake timeout counts as cut after
// connect over TCP, but not over UDP, where there was no connection to cut.
const Outcome kOutcomes[] = {
    // name, change, label, at first step, silent, refused, unreached, answer came, service answered, cut
    {"a passed web check", [](RunRecord&) {}, kPairing, false, false, false, false, true, true, false},
    {"a TCP connect left unanswered", [](RunRecord& r) { Fail(Broker(r, 1), FC::Timeout, Stage::Connect); },
     kBroker8883, true, true, false, true, false, false, false},
    {"a TCP connect reset", [](RunRecord& r) { Fail(Broker(r, 1), FC::ConnectionRefused, Stage::Connect); },
     kBroker8883, true, false, true, true, true, false, false},
    {"a TCP connect reported unreachable", [](RunRecord& r) { Fail(Broker(r, 1), FC::Unreachable, Stage::Connect); },
     kBroker8883, true, false, true, true, false, false, false},
    {"a hard reset over UDP left unanswered", [](RunRecord& r) { UdpSilent(r); }, kUdp, true, true, false, true, false,
     false, false},
    {"a UDP datagram refused", [](RunRecord& r) { Fail(VpnUdp(r), FC::ConnectionRefused, Stage::OpenVPNReset); }, kUdp,
     true, false, true, true, true, false, false},
    {"a TLS handshake reset after the ClientHello",
     [](RunRecord& r) { FailWeb(r, 0, FC::ConnectionReset, Stage::TLSHandshake); }, kPairing, false, false, false,
     false, true, true, true},
    {"a TLS handshake closed", [](RunRecord& r) { FailWeb(r, 0, FC::Eof, Stage::TLSHandshake); }, kPairing, false,
     false, false, false, true, true, true},
    {"a TLS handshake left unanswered once connected",
     [](RunRecord& r) { FailWeb(r, 0, FC::Timeout, Stage::TLSHandshake); }, kPairing, false, false, false, false,
     false, false, true},
    {"OpenVPN over TCP cut at its hard reset", [](RunRecord& r) { Fail(VpnTcp(r), FC::Eof, Stage::OpenVPNReset); },
     kTcp, false, false, false, false, true, true, true},
    {"OpenVPN over UDP stalled after its hard reset",
     [](RunRecord& r) { Fail(VpnUdp(r), FC::Timeout, Stage::TLSHandshake); }, kUdp, false, false, false, false, false,
     false, false},
    {"a certificate that does not verify", [](RunRecord& r) { FailWeb(r, 0, FC::TlsUnknownAuthority, Stage::Certificate); },
     kPairing, false, false, false, false, true, true, false},
    {"a name sunk by a DNS filter", [](RunRecord& r) { FailWeb(r, 0, FC::DnsBlocked, Stage::Resolve); }, kPairing,
     false, false, false, false, true, false, false},
    {"a name with no such host", [](RunRecord& r) { FailWeb(r, 0, FC::DnsNoSuchHost, Stage::Resolve); }, kPairing,
     false, false, false, false, true, false, false},
    {"a lookup left unanswered", [](RunRecord& r) { FailWeb(r, 0, FC::DnsTimeout, Stage::Resolve); }, kPairing, false,
     false, false, false, false, false, false},
    {"a send this computer refused", [](RunRecord& r) { Fail(Broker(r, 1), FC::BlockedLocally, Stage::Connect); },
     kBroker8883, true, false, false, false, false, false, false},
    {"an NTP query left unanswered", [](RunRecord& r) { NtpFails(r, FC::Timeout); }, "date", true, true, false, true,
     false, false, false},
    {"a clock out of tolerance answered", [](RunRecord& r) { ClockOff(r, 400s); }, "date", true, false, false, false,
     true, true, false},
    {"a public address request refused", [](RunRecord& r) { r.publicIp->address = Error(FC::ConnectionRefused); },
     "public ip", true, false, true, true, true, false, false},
};

class OneCheck : public ::testing::TestWithParam<Outcome> {};

TEST_P(OneCheck, EstablishesWhatItsOutcomeProves) {
  const Outcome& o = GetParam();
  RunRecord run = Healthy();
  o.change(run);
  // Built after the change, because the facts are worked out from the record as it stands at this
  // point.
  const Facts facts(run);
  const Check& c = Named(facts, o.label);
  // Expectations rather than assertions, so one run shows each flag that is wrong for the row; the
  // text after each names it.
  EXPECT_EQ(c.AtFirstStep(), o.atFirstStep) << "at first step";
  EXPECT_EQ(c.Silent(), o.silent) << "silent";
  EXPECT_EQ(c.Refused(), o.refused) << "refused";
  EXPECT_EQ(c.Unreached(), o.unreached) << "unreached";
  EXPECT_EQ(c.AnswerCame(), o.answerCame) << "an answer came";
  EXPECT_EQ(c.ServiceAnswered(), o.serviceAnswered) << "the service answered";
  EXPECT_EQ(c.CutAfterConnect(), o.cutAfterConnect) << "cut after connect";
}

// Each row becomes a test of its own, named after the row.
INSTANTIATE_TEST_SUITE_P(Facts, OneCheck, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome>& info) {
                           std::string name;
                           // The cast below matters because std::isalnum is undefined for a
                           // negative char. Names must also stay distinct after the replacement,
                           // since GoogleTest rejects duplicate test names and allows only
                           // letters, digits and underscores in them.
                           for (const char* p = info.param.name; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(Facts, EveryCheckOnceInReportOrderTheRegionsOnlyWhenTheirRequestFailedOrListedNone) {
  RunRecord run = Healthy();
  {
    const Facts facts(run);
    std::vector<std::string> labels;
    for (const auto& c : facts.Checks()) labels.push_back(c.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"public ip", "date", kPairing, kApi, kBroker443, kBroker8883, kUdp, kTcp}));
    // The id doubles as the index into the list, so a check can be found again from its id.
    for (std::size_t i = 0; i < facts.Checks().size(); ++i) EXPECT_EQ(facts.Checks()[i].id, i);
    // A successful region request is no entry of its own; a null pointer says so, and callers have
    // to test for it.
    EXPECT_EQ(facts.Regions(), nullptr);
    EXPECT_FALSE(facts.RegionsListEmpty());
  }
  run.regionsError = Error(FC::HttpStatus);
  {
    const Facts facts(run);
    ASSERT_NE(facts.Regions(), nullptr);
    EXPECT_EQ(facts.Regions()->failure, FC::HttpStatus);
    // Third place, after the public address and the date and before the checks of the regions it
    // should have listed.
    EXPECT_EQ(facts.Checks()[2].label, "regions");
  }
  // A test of a type no probe knows is no network check.
  run.regionsError.reset();
  run.regions[1].region.Tests.push_back({"odd.cloud.test", "tcp", 70, "gopher"});
  // Tests and outcomes are matched by index, so an added test needs its outcome at the same
  // position.
  run.regions[1].outcomes.push_back(ProbeOutcome());
  // Still eight: public address, date, two web hosts, two broker ports and two VPN endpoints.
  EXPECT_EQ(Facts(run).Checks().size(), 8u);
}

TEST(Facts, AServerAnswersElsewhereWhenAnotherOfItsTestsGotItsService) {
  RunRecord run = Healthy();
  // The broker's 8883 fails while its 443 still passes, and that one passing check decides both
  // expectations below.
  Fail(Broker(run, 1), FC::Unreachable, Stage::Connect);
  {
    const Facts facts(run);
    EXPECT_TRUE(Named(facts, kBroker8883).sameServerAnswers);
    // Unreachable while the same host answers on another port: a filter answered for this port.
    EXPECT_TRUE(Named(facts, kBroker8883).RejectedByFilter());
  }
  // Now no port of the broker answers. The outcome of 8883 is untouched, so the changed verdict
  // comes only from its sibling.
  Fail(Broker(run, 0), FC::Timeout, Stage::Connect);
  {
    const Facts facts(run);
    EXPECT_FALSE(Named(facts, kBroker8883).sameServerAnswers);
    // Unreachable alone: a router's host unreachable reads the same.
    EXPECT_FALSE(Named(facts, kBroker8883).RejectedByFilter());
  }
  // An OpenVPN region is one server, whatever its endpoints are named.
  run = Healthy();
  // The UDP endpoint is listed by address and the TCP one by name, while both outcomes keep the
  // remote address 127.0.2.1.
  run.regions[2].region.Tests[0].Host = "127.0.2.1";
  UdpSilent(run);
  const Facts facts(run);
  // Compares the server identity directly; the next line shows its effect, as the passing TCP
  // endpoint now vouches for the UDP one.
  EXPECT_EQ(Named(facts, "vpn eu 127.0.2.1 1194/UDP").server, Named(facts, kTcp).server);
  EXPECT_TRUE(Named(facts, "vpn eu 127.0.2.1 1194/UDP").sameServerAnswers);
}

TEST(Facts, IcmpNamesAFilterWhenProhibitedOrFromAnotherAddress) {
  struct Row {
    int type, code;
    const char* source;
    bool filter;
  };
  const Row rows[] = {
      {3, 3, "127.0.2.1", false},  // port unreachable from the endpoint itself
      {3, 13, "127.0.2.1", true},  // communication administratively prohibited
      {3, 10, "127.0.2.1", true},
      {3, 3, "10.0.0.1", true},  // from an address that is not the endpoint's
      {3, 1, "127.0.2.1", false},
  };
  for (const auto& row : rows) {
    // A fresh run for each row, so no ICMP report carries over from the row before.
    RunRecord run = Healthy();
    UdpIcmp(run, row.type, row.code, row.source);
    const Facts facts(run);
    EXPECT_EQ(Named(facts, kUdp).RejectedByFilter(), row.filter) << row.type << "/" << row.code << " " << row.source;
  }
}

TEST(Facts, ImpactIsBlockingUnlessOnlyVpnEndpointsAreHurtAndAnotherWorks) {
  RunRecord run = Healthy();
  // TCP to the VPN keeps passing in this record throughout.
  UdpSilent(run);
  Fail(Broker(run, 1), FC::Timeout, Stage::Connect);
  const Facts facts(run);
  EXPECT_EQ(facts.ImpactOf({&Named(facts, kUdp)}), Severity::Warning);                 // TCP works
  // The TCP check did not fail, but it counts as hurt because it is passed in. The impact depends
  // on the checks given, not only on those that failed.
  EXPECT_EQ(facts.ImpactOf({&Named(facts, kUdp), &Named(facts, kTcp)}), Severity::Blocking);  // no VPN left
  EXPECT_EQ(facts.ImpactOf({&Named(facts, kBroker8883)}), Severity::Blocking);
  EXPECT_EQ(facts.ImpactOf({&facts.Date()}), Severity::Warning);  // the clock alone
}

TEST(Facts, NamesThatReachedOneAddressShareIt) {
  RunRecord run = Healthy();
  // Two different names that end at one address, as when something in between answers for both.
  for (int i : {0, 1}) Web(run, i).remoteAddress = At("10.0.0.1", 443);
  {
    const Facts facts(run);
    const auto shared = facts.SharedAddressOf({&Named(facts, kPairing), &Named(facts, kApi)});
    // An assertion, because the lines below dereference the result.
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->address, "10.0.0.1");
    EXPECT_EQ(shared->hosts, (std::vector<std::string>{"pairing.cloud.test", "api.cloud.test"}));
    EXPECT_FALSE(facts.SharedAddressOf({&Named(facts, kPairing)}));  // one name is no pattern
  }
  // With the second name at its own address the pattern is gone, although the same two checks are
  // passed in.
  Web(run, 1).remoteAddress = At("10.0.0.2", 443);
  const Facts facts(run);
  EXPECT_FALSE(facts.SharedAddressOf({&Named(facts, kPairing), &Named(facts, kApi)}));
}

TEST(Facts, ResendsCountOnlyWhereTheServerAnswered) {
  RunRecord run = Healthy();
  VpnFacts(VpnUdp(run)).controlPacketsRetransmitted = 2;
  // Fail keeps the recorded facts, so these five resends are still in the record after the failure
  // below. The expected total is therefore 2 and not 7.
  VpnFacts(VpnTcp(run)).controlPacketsRetransmitted = 5;
  Fail(VpnTcp(run), FC::Timeout, Stage::Connect);  // a silent server's resends say nothing of loss
  EXPECT_EQ(Facts(run).ResentWhereAnswered(), 2);
}

TEST(Facts, ChainsFromTheCloudAndIntermediatesKnownFromASibling) {
  RunRecord run = Healthy();
  // The cloud's root as verified chains show it names the cloud in a chain that did not verify.
  FailWeb(run, 0, FC::TlsNameMismatch, Stage::Certificate);
  // The chain stops at the leaf, which names CN=Cloud Root as its issuer, and the root's kind is
  // unknown. Only the name can tie it to the cloud.
  WebFacts(run, 0).chainEnd = ChainEnd{"CN=pairing.cloud.test", "CN=Cloud Root", "", RootKind::Unknown};
  {
    const Facts facts(run);
    // The name is learned from the API host, whose chain still verifies to the cloud's root.
    EXPECT_EQ(facts.CloudRootNames(), (std::set<std::string>{"CN=Cloud Root"}));
    EXPECT_TRUE(facts.FromCloud(Named(facts, kPairing)));
    EXPECT_TRUE(facts.TrustedChain(Named(facts, kPairing)));
  }
  // A leaf sent alone whose issuer also signed a verified sibling: the intermediate is known.
  run = Healthy();
  // Both leaves now share the issuer CN=CA 2. The API host's chain still ends at the cloud's root,
  // which makes it the verified sibling.
  for (int i : {0, 1}) WebFacts(run, i).certificate = Leaf(i == 0 ? "pairing.cloud.test" : "api.cloud.test", "CN=CA 2");
  FailWeb(run, 0, FC::TlsUnknownAuthority, Stage::Certificate);
  WebFacts(run, 0).chainEnd = ChainEnd{"CN=pairing.cloud.test", "CN=CA 2", "", RootKind::Unknown};
  {
    const Facts facts(run);
    // The pairing host's chain stops at CN=CA 2; the sibling shows that this issuer leads to the
    // cloud's root.
    EXPECT_EQ(facts.MissingIntermediateRoot(Named(facts, kPairing)), RootKind::Cloud);
    // The issuer's name is not one of the cloud's root names, so the chain alone does not count as
    // the cloud's. The two questions have separate answers.
    EXPECT_FALSE(facts.FromCloud(Named(facts, kPairing)));
  }
  // The probe's own fetch of the issuer decides before any sibling.
  WebFacts(run, 0).missingIntermediateRoot = RootKind::Other;
  const Facts facts(run);
  EXPECT_EQ(facts.MissingIntermediateRoot(Named(facts, kPairing)), RootKind::Other);
}

TEST(Facts, ValidityByThisClockAndByTheNtpServers) {
  RunRecord run = Healthy();
  WebFacts(run, 0).certificate->notBefore = kStart + 100s;  // starts 100 s after the run by this clock
  ClockOff(run, 200s);                                      // the NTP server is 200 s ahead
  const Facts facts(run);
  const Check& c = Named(facts, kPairing);
  // At kStart the certificate is still 100 s short of its start.
  EXPECT_EQ(facts.ValidityHere(c, *c.Certificate()), Validity::Before);
  // NTP time is kStart + 200 s, which is 100 s past the start. The two clocks can disagree on a
  // certificate even while the offset is too small to count as a fault.
  EXPECT_EQ(facts.ValidityByNtp(c, *c.Certificate()), Validity::Inside);
  EXPECT_FALSE(facts.ClockOff());  // 200 s is within the tolerance
  // A certificate without dates gives no verdict, rather than counting as expired or not yet
  // valid.
  EXPECT_EQ(diagnosis::ValidityAt(CertificateFacts{}, kStart), Validity::Unknown);
}

}  // namespace
}  // namespace checker::diagnosistest
