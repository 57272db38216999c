// The findings of hand-made run records: which patterns across checks each
// rule names, and that noise names none.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "checker/report/diagnosis.hpp"
#include "checker/report/text_report.hpp"

namespace checker {
namespace {

using namespace std::chrono_literals;

ProbeOutcome Ok() { return ProbeOutcome(CheckResult::Success()); }

ProbeOutcome Failed(FailureCode code, Stage stage) {
  ProbeOutcome o(CheckResult::Failure(FailureError(std::string(FailureName(code)), code)));
  o.stage = stage;
  return o;
}

ChainEnd RootEnd(RootKind kind, std::string subject) { return ChainEnd{subject, subject, std::string(64, 'a'), kind}; }

// A network where every check passes: two web hosts, the broker's two ports,
// one VPN region over UDP and TCP.
RunRecord Healthy() {
  RunRecord run;
  run.domain = "cloud.test";
  run.publicIp.address = std::string("203.0.113.7");
  run.clock.offset = 0ns;
  run.clock.server = "ntp.test";
  auto https = [](std::string host) {
    ProbeOutcome o = Ok();
    HttpsFacts f;
    f.certificate = CertificateFacts{"CN=" + host, host, "CN=Cloud Root", std::nullopt, std::nullopt, "", {host}};
    f.certificateMatchesHost = true;
    f.chainEnd = RootEnd(RootKind::Cloud, "CN=Cloud Root");
    o.facts = f;
    return o;
  };
  run.regions.push_back({Region{"https", "", {{"pairing.cloud.test", "tcp", 443, "https"},
                                              {"api.cloud.test", "tcp", 443, "https"}}},
                         {https("pairing.cloud.test"), https("api.cloud.test")}});
  run.regions.push_back({Region{"iot", "", {{"broker.cloud.test", "tcp", 443, "tcp"},
                                            {"broker.cloud.test", "tcp", 8883, "tcp"}}},
                         {Ok(), Ok()}});
  run.regions.push_back({Region{"eu", "vpn", {{"vpn-eu.cloud.test", "udp", 1194, "openvpn"},
                                              {"vpn-eu.cloud.test", "tcp", 443, "openvpn"}}},
                         {Ok(), Ok()}});
  return run;
}

ProbeOutcome& Web(RunRecord& r, int i) { return r.regions[0].outcomes[i]; }
ProbeOutcome& Broker(RunRecord& r, int i) { return r.regions[1].outcomes[i]; }
ProbeOutcome& VpnUdp(RunRecord& r) { return r.regions[2].outcomes[0]; }
ProbeOutcome& VpnTcp(RunRecord& r) { return r.regions[2].outcomes[1]; }

// A web host's failure that keeps the facts it saw.
void FailWeb(RunRecord& r, int i, FailureCode code, Stage stage) {
  auto facts = Web(r, i).facts;
  Web(r, i) = Failed(code, stage);
  Web(r, i).facts = facts;
}

struct Case {
  const char* name;
  std::function<void(RunRecord&)> change;
  std::vector<std::string> codes;           // "code/severity", in order
  std::vector<std::string> evidence = {};   // of the first finding, when given
  std::string summaryHas = "";              // a piece of the first finding's summary
};

std::vector<std::string> CodesOf(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.code + "/" + std::string(SeverityName(f.severity)));
  return out;
}

const Case kCases[] = {
    {"healthy", [](RunRecord&) {}, {"all_clear/info"}, {}, "Every check passed"},
    {"lossy path that still succeeds and a refused login",
     [](RunRecord& r) {
       OpenVPNFacts f;
       f.controlPacketsRetransmitted = 3;
       f.auth = PushAuth::Rejected;
       VpnUdp(r).facts = f;
     },
     {"all_clear/info"}},
    {"one flaky check alone",
     [](RunRecord& r) { VpnUdp(r) = Failed(FailureCode::Other, Stage::KeyExchange); },
     {"all_clear/info"}, {"vpn eu vpn-eu.cloud.test 1194/UDP"}, "No pattern"},
    {"udp unanswered, tcp fallback works",
     [](RunRecord& r) { VpnUdp(r) = Failed(FailureCode::Timeout, Stage::OpenVPNReset); },
     {"udp_blocked/warning"}, {"vpn eu vpn-eu.cloud.test 1194/UDP"}, "falls back to TCP 443"},
    {"udp unanswered and the tcp fallback dropped",
     [](RunRecord& r) {
       VpnUdp(r) = Failed(FailureCode::Timeout, Stage::OpenVPNReset);
       VpnTcp(r) = Failed(FailureCode::Timeout, Stage::Connect);
     },
     {"udp_blocked/blocking"}, {"vpn eu vpn-eu.cloud.test 1194/UDP", "vpn eu vpn-eu.cloud.test 443/TCP"}},
    {"web hosts verified up to a root of nobody's",
     [](RunRecord& r) {
       for (int i : {0, 1}) std::get<HttpsFacts>(Web(r, i).facts).chainEnd = RootEnd(RootKind::Other, "CN=Inspect CA");
     },
     {"tls_interception/blocking"}, {"https pairing.cloud.test 443/TCP", "https api.cloud.test 443/TCP"},
     "CN=Inspect CA"},
    {"a public root is no interception",
     [](RunRecord& r) {
       std::get<HttpsFacts>(Web(r, 0).facts).chainEnd = RootEnd(RootKind::Public, "CN=Public Root");
     },
     {"all_clear/info"}},
    {"openvpn server certificate from another root",
     [](RunRecord& r) {
       VpnTcp(r) = Failed(FailureCode::TlsUnknownAuthority, Stage::Certificate);
       OpenVPNFacts f;
       f.chainEnd = ChainEnd{"CN=vpn-eu.cloud.test", "CN=Firewall CA", "", RootKind::Unknown};
       VpnTcp(r).facts = f;
     },
     {"tls_interception/blocking"}, {"vpn eu vpn-eu.cloud.test 443/TCP"}, "CN=Firewall CA"},
    {"a name sunk to 0.0.0.0",
     [](RunRecord& r) { FailWeb(r, 1, FailureCode::DnsBlocked, Stage::Resolve); },
     {"dns_filtering/blocking"}, {"https api.cloud.test 443/TCP"}, "api.cloud.test resolves to 0.0.0.0"},
    {"a name that does not exist while others answer",
     [](RunRecord& r) { FailWeb(r, 0, FailureCode::DnsNoSuchHost, Stage::Resolve); },
     {"dns_failure/blocking"}, {"https pairing.cloud.test 443/TCP"}, "no such host"},
    {"nothing resolves, nothing answers",
     [](RunRecord& r) {
       r.publicIp.address = FailureError("lookup failed", FailureCode::DnsTimeout);
       r.clock.offset = FailureError("lookup failed", FailureCode::DnsTimeout);
       for (auto& region : r.regions)
         for (auto& o : region.outcomes) o = Failed(FailureCode::DnsTimeout, Stage::Resolve);
     },
     {"no_network/blocking"}, {}, "no working name server"},
    {"portal certificate on every web host",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         auto& f = std::get<HttpsFacts>(Web(r, i).facts);
         f.certificate->commonName = "login.portal.test";
         f.certificateMatchesHost = false;
         f.chainEnd = ChainEnd{"CN=login.portal.test", "CN=Portal", "", RootKind::Unknown};
       }
     },
     {"captive_portal/blocking"}, {"https pairing.cloud.test 443/TCP", "https api.cloud.test 443/TCP"},
     "login.portal.test"},
    {"one web host with another name's certificate is no portal",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::TlsNameMismatch, Stage::Certificate);
       std::get<HttpsFacts>(Web(r, 0).facts).certificateMatchesHost = false;
     },
     {"all_clear/info"}},
    {"a broker port dropped while the other answers",
     [](RunRecord& r) { Broker(r, 1) = Failed(FailureCode::Timeout, Stage::Connect); },
     {"port_blocked/blocking"}, {"iot broker.cloud.test 8883/TCP", "iot broker.cloud.test 443/TCP"},
     "broker.cloud.test 8883/TCP are silently dropped"},
    {"openvpn over tcp cut after the reset while udp works",
     [](RunRecord& r) { VpnTcp(r) = Failed(FailureCode::Eof, Stage::OpenVPNReset); },
     {"openvpn_filtered/warning"}, {"vpn eu vpn-eu.cloud.test 443/TCP", "vpn eu vpn-eu.cloud.test 1194/UDP"},
     "traffic inspection stops OpenVPN"},
    {"one endpoint refuses",
     [](RunRecord& r) { VpnUdp(r) = Failed(FailureCode::ConnectionRefused, Stage::OpenVPNReset); },
     {"endpoint_down/warning"}, {"vpn eu vpn-eu.cloud.test 1194/UDP"}, "down on the cloud's side"},
    {"clock an hour slow", [](RunRecord& r) { r.clock.offset = 3600s; }, {"clock_skew/warning"}, {"date"},
     "1 h 0 min 0 s behind ntp.test"},
    {"clock at the tolerance is fine", [](RunRecord& r) { r.clock.offset = -300s; }, {"all_clear/info"}},
    {"ntp unanswered while the rest passes",
     [](RunRecord& r) { r.clock.offset = FailureError("ntp: i/o timeout", FailureCode::Timeout); },
     {"ntp_blocked/warning"}, {"date"}, "ntp.test 123/UDP"},
    {"blocking findings before warnings",
     [](RunRecord& r) {
       r.clock.offset = -400s;
       FailWeb(r, 1, FailureCode::DnsBlocked, Stage::Resolve);
     },
     {"dns_filtering/blocking", "clock_skew/warning"}},
};

class DiagnoseTable : public ::testing::TestWithParam<Case> {};

TEST_P(DiagnoseTable, FindsExactlyItsFindings) {
  const Case& c = GetParam();
  RunRecord run = Healthy();
  c.change(run);
  const auto findings = Diagnose(run);
  EXPECT_EQ(CodesOf(findings), c.codes);
  ASSERT_FALSE(findings.empty());
  if (!c.evidence.empty()) {
    EXPECT_EQ(findings.front().evidence, c.evidence);
  }
  EXPECT_NE(findings.front().summary.find(c.summaryHas), std::string::npos) << findings.front().summary;
  for (const auto& f : findings) {
    EXPECT_FALSE(f.action.empty()) << f.code;
    EXPECT_EQ(f.summary.find('\n'), std::string::npos) << f.code;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, DiagnoseTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(Diagnose, IsAPureFunctionOfTheRecord) {
  RunRecord run = Healthy();
  VpnUdp(run) = Failed(FailureCode::Timeout, Stage::OpenVPNReset);
  const auto first = Diagnose(run);
  const auto second = Diagnose(run);
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].code, second[i].code);
    EXPECT_EQ(first[i].summary, second[i].summary);
    EXPECT_EQ(first[i].action, second[i].action);
  }
}

TEST(CheckLabel, RegionHeaderWithoutColonAndEndpoint) {
  EXPECT_EQ(CheckLabel(Region{"eu", "vpn", {}}, ConnectivityTest{"vpn-eu.x", "udp", 1194, "openvpn"}),
            "vpn eu vpn-eu.x 1194/UDP");
  EXPECT_EQ(CheckLabel(Region{"iot", "", {}}, ConnectivityTest{"broker.x", "tcp", 8883, "tcp"}),
            "iot broker.x 8883/TCP");
}

}  // namespace
}  // namespace checker

namespace checker {
namespace {

TEST(DiagnosisPart, ColouredVerdictPerFindingWithItsActionEscaped) {
  const std::vector<Finding> findings = {
      {"tls_interception", Severity::Blocking, "Root \x1b[2J Evil", {"https a 443/TCP"}, "Exempt\nit."},
      {"udp_blocked", Severity::Warning, "UDP unanswered.", {}, "Allow UDP."},
      {"all_clear", Severity::Info, "Fine.", {}, "Nothing to change."},
  };
  EXPECT_EQ(DiagnosisPart(findings, Palette(true)),
            "\x1b[36mdiagnosis:\x1b[0m\n"
            "[\x1b[31mKO\x1b[0m] tls_interception: Root \\x1b[2J Evil\n"
            "[\x1b[35mINFO\x1b[0m] Exempt\\nit.\n"
            "[\x1b[33m!!\x1b[0m] udp_blocked: UDP unanswered.\n"
            "[\x1b[35mINFO\x1b[0m] Allow UDP.\n"
            "[\x1b[32mOK\x1b[0m] all_clear: Fine.\n"
            "[\x1b[35mINFO\x1b[0m] Nothing to change.\n"
            "\n");
  EXPECT_EQ(DiagnosisPart({findings[2]}, Palette(false)),
            "diagnosis:\n[OK] all_clear: Fine.\n[INFO] Nothing to change.\n\n");
}

}  // namespace
}  // namespace checker
