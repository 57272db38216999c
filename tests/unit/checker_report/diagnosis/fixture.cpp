// The diagnosis tests' hand-made runs, the one test every table row runs through, and the tables' registry.
#include "fixture.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace checker::diagnosistest {

ProbeOutcome Ok() { return ProbeOutcome(CheckResult::Success()); }

SocketAddress At(const char* ip, std::uint16_t port) { return SocketAddress{asio::ip::make_address(ip), port}; }

ProbeOutcome Failed(FailureCode code, Stage stage) {
  ProbeOutcome o(CheckResult::Failure(FailureError(std::string(FailureName(code)), code)));
  o.stage = stage;
  return o;
}

base::Error Error(FailureCode code) { return FailureError(std::string(FailureName(code)), code); }

ChainEnd RootEnd(RootKind kind, std::string subject) { return ChainEnd{subject, subject, std::string(64, 'a'), kind}; }

// A leaf for `host`, valid from 30 days before the run to a year after it.
CertificateFacts Leaf(const std::string& host, const std::string& issuer) {
  CertificateFacts c{"CN=" + host, host, issuer, kStart + 365 * 24h, "", {host}};
  c.notBefore = kStart - 30 * 24h;
  return c;
}

ProbeOutcome Https(const std::string& host) {
  ProbeOutcome o = Ok();
  HttpsFacts f;
  f.certificate = Leaf(host);
  f.certificateMatchesHost = true;
  f.chainEnd = RootEnd(RootKind::Cloud, "CN=Cloud Root");
  o.facts = f;
  return o;
}

ProbeOutcome Vpn(const std::string& transport, const std::string& host) {
  ProbeOutcome o = Ok();
  OpenVPNFacts f;
  f.transport = transport;
  f.certificate = Leaf(host);
  f.auth = PushAuth::Rejected;  // AUTH_FAILED: the server answered as an OpenVPN server
  o.facts = f;
  o.remoteAddress = At("127.0.2.1", transport == "udp" ? 1194 : 443);
  return o;
}

// A VPN region of the cloud: UDP 1194 and TCP 443 at vpn-<name>.cloud.test.
RegionRecord VpnRegion(const std::string& name) {
  const std::string host = "vpn-" + name + ".cloud.test";
  return {Region{name, "vpn", {{host, "udp", 1194, "openvpn"}, {host, "tcp", 443, "openvpn"}}},
          {Vpn("udp", host), Vpn("tcp", host)}};
}

// A network where every check passes: two web hosts, the broker's two ports,
// one VPN region over UDP and TCP.
RunRecord Healthy() {
  RunRecord run;
  run.domain = "cloud.test";
  run.startedAt = kStart;
  run.publicIp = PublicIpRecord{std::string("203.0.113.7")};
  run.clock = ClockRecord{0ns, "ntp.test"};
  run.regions.push_back({Region{"https", "", {{"pairing.cloud.test", "tcp", 443, "https"},
                                              {"api.cloud.test", "tcp", 443, "https"}}},
                         {Https("pairing.cloud.test"), Https("api.cloud.test")}});
  run.regions.push_back({Region{"iot", "", {{"broker.cloud.test", "tcp", 443, "tcp"},
                                            {"broker.cloud.test", "tcp", 8883, "tcp"}}},
                         {Ok(), Ok()}});
  run.regions.push_back(VpnRegion("eu"));
  return run;
}

ProbeOutcome& Web(RunRecord& r, int i) { return *r.regions[0].outcomes[i]; }
HttpsFacts& WebFacts(RunRecord& r, int i) { return std::get<HttpsFacts>(Web(r, i).facts); }
ProbeOutcome& Broker(RunRecord& r, int i) { return *r.regions[1].outcomes[i]; }
ProbeOutcome& VpnUdp(RunRecord& r, int region) { return *r.regions[region].outcomes[0]; }
ProbeOutcome& VpnTcp(RunRecord& r, int region) { return *r.regions[region].outcomes[1]; }
OpenVPNFacts& VpnFacts(ProbeOutcome& o) { return std::get<OpenVPNFacts>(o.facts); }

// A check's failure that keeps the facts (and address) it saw.
void Fail(ProbeOutcome& o, FailureCode code, Stage stage) {
  auto facts = o.facts;
  auto remote = o.remoteAddress;
  o = Failed(code, stage);
  o.facts = facts;
  o.remoteAddress = remote;
}
void FailWeb(RunRecord& r, int i, FailureCode code, Stage stage) { Fail(Web(r, i), code, stage); }

// Every test of every region fails with `code` at `stage`.
void FailAllTests(RunRecord& r, FailureCode code, Stage stage) {
  for (auto& region : r.regions)
    for (auto& o : region.outcomes) Fail(*o, code, stage);
}

// The UDP endpoint gets no answer to its hard reset.
void UdpSilent(RunRecord& r, int region) { Fail(VpnUdp(r, region), FailureCode::Timeout, Stage::OpenVPNReset); }

// The UDP endpoint's datagrams draw an ICMP error from `source`.
void UdpIcmp(RunRecord& r, int type, int code, std::string source) {
  Fail(VpnUdp(r), FailureCode::ConnectionRefused, Stage::OpenVPNReset);
  VpnUdp(r).icmp = IcmpReport{type, code, false, asio::ip::make_address(source)};
}

// Both web hosts answer with a certificate whose chain ends at `end`.
void WebChainsTo(RunRecord& r, ChainEnd end) {
  for (int i : {0, 1}) WebFacts(r, i).chainEnd = end;
}

void ClockOff(RunRecord& r, std::chrono::seconds offset) { r.clock->offset = offset; }
void NtpFails(RunRecord& r, FailureCode code) { r.clock->offset = Error(code); }

std::vector<std::string> CodesOf(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings)
    out.push_back(std::string(FindingName(f.code)) + "/" + std::string(SeverityName(f.severity)));
  return out;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

std::vector<std::span<const Case>>& CaseTables() {
  static std::vector<std::span<const Case>> tables;
  return tables;
}

bool RegisterCases(std::span<const Case> table) {
  CaseTables().push_back(table);
  return true;
}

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
  std::set<std::string> codes;
  for (const auto& f : findings) {
    const std::string code(FindingName(f.code));
    EXPECT_TRUE(codes.insert(code).second) << "two findings " << code;
    EXPECT_FALSE(f.action.empty()) << code;
    EXPECT_EQ(f.summary.find('\n'), std::string::npos) << code;
    // Every finding rests on checks, but for the calm ones (all_clear, and what the command line left out).
    if (f.severity != Severity::Info) {
      EXPECT_FALSE(f.evidence.empty()) << code;
    }
    if (!c.nowhere.empty()) {
      EXPECT_EQ(code.find(c.nowhere), std::string::npos) << code;
      EXPECT_EQ(f.summary.find(c.nowhere), std::string::npos) << f.summary;
      EXPECT_EQ(f.action.find(c.nowhere), std::string::npos) << f.action;
    }
  }
  if (!c.somewhere.empty()) {
    EXPECT_TRUE(std::any_of(findings.begin(), findings.end(),
                            [&](const Finding& f) { return f.summary.find(c.somewhere) != std::string::npos; }))
        << c.somewhere;
  }
  // all_clear only when every check passed: beside it at most what is calm.
  if (codes.count("all_clear") > 0) {
    for (const auto& f : findings) EXPECT_EQ(f.severity, Severity::Info) << FindingName(f.code);
  }
}

}  // namespace checker::diagnosistest
