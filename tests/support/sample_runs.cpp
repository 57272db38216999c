// The hand-built run records.
#include "support/sample_runs.hpp"

#include "checker/report/diagnosis/diagnosis.hpp"
#include "checker/report/failure.hpp"

namespace testsupport {

namespace {

using namespace std::chrono_literals;
using namespace checker;

std::chrono::system_clock::time_point Start() {
  return std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 13h + 5min + 9s + 42ms;
}

CertificateFacts Cert(const std::string& cn, std::chrono::sys_seconds expiry) {
  CertificateFacts c;
  c.subject = "CN=" + cn;
  c.commonName = cn;
  c.issuer = "CN=Cloud Root";
  c.expiry = expiry;
  c.notBefore = expiry - std::chrono::days(365);
  return c;
}

std::chrono::sys_seconds Expiry(int daysAfterStart) {
  return std::chrono::floor<std::chrono::seconds>(Start()) + std::chrono::days(daysAfterStart);
}

ProbeOutcome Passed(std::chrono::milliseconds elapsed) {
  ProbeOutcome o(CheckResult::Success());
  o.elapsed = elapsed;
  o.remoteAddress = SocketAddress{asio::ip::make_address("192.0.2.10"), 443};
  return o;
}

ProbeOutcome PassedHttps(std::chrono::milliseconds elapsed, const std::string& host, int days) {
  ProbeOutcome o = Passed(elapsed);
  HttpsFacts f;
  f.tls = TLSFacts{"TLSv1.3", "TLS_AES_256_GCM_SHA384"};
  f.certificate = Cert(host, Expiry(days));
  f.certificateMatchesHost = true;
  o.facts = f;
  return o;
}

ProbeOutcome PassedOpenVPN(std::chrono::milliseconds elapsed, const std::string& transport, const std::string& host,
                           int days) {
  ProbeOutcome o = Passed(elapsed);
  OpenVPNFacts f;
  f.transport = transport;
  f.stageReached = Stage::PushReply;
  f.certificate = Cert(host, Expiry(days));
  f.auth = PushAuth::Rejected;
  o.facts = f;
  return o;
}

ProbeOutcome Failed(Stage stage, FailureCode code, std::chrono::milliseconds elapsed) {
  ProbeOutcome o(CheckResult::Failure(FailureError(std::string(FailureName(code)), code)));
  o.stage = stage;
  o.elapsed = elapsed;
  return o;
}

Finding Found(FindingCode code, Severity severity) { return Finding{code, severity, "summary", {"evidence"}, "action"}; }

// The two fixed regions of example.com.
std::vector<Region> Fixed() {
  return {Region{"https",
                 "",
                 {{"pairing.example.com", "tcp", 443, "https"},
                  {"api.platform.example.com", "tcp", 443, "https"},
                  {"www.reachmark-cloud.com", "tcp", 443, "https"}}},
          Region{"iot", "", {{"broker.example.com", "tcp", 443, "tcp"}, {"broker.example.com", "tcp", 8883, "tcp"}}}};
}

Region Vpn(const std::string& name, const std::string& host) {
  return Region{name, "vpn", {{host, "udp", 1194, "openvpn"}, {host, "tcp", 443, "openvpn"}}};
}

}  // namespace

SampleRun HealthyRun() {
  SampleRun s;
  s.name = "healthy";
  RunRecord& r = s.run;
  r.domain = "example.com";
  r.startedAt = Start();
  r.duration = 12'345'678'901ns;
  r.regionsKnown = true;
  r.regionsRequest = RequestRecord{};
  r.regionsRequest->elapsed = 80ms;
  r.publicIp = PublicIpRecord{std::string("203.0.113.7")};
  r.publicIp->request.elapsed = 90ms;
  r.clock = ClockRecord{250ms, "pool.ntp.org"};
  const auto fixed = Fixed();
  r.regions.push_back({fixed[0],
                       {PassedHttps(120ms, "pairing.example.com", 90), PassedHttps(130ms, "api.platform.example.com", 60),
                        PassedHttps(140ms, "www.reachmark-cloud.com", 200)}});
  r.regions.push_back({fixed[1], {Passed(20ms), Passed(25ms)}});
  r.regions.push_back({Vpn("eu", "vpn-eu.example.com"),
                       {PassedOpenVPN(900ms, "udp", "vpn-eu.example.com", 300),
                        PassedOpenVPN(950ms, "tcp", "vpn-eu.example.com", 300)}});
  r.regions.push_back({Vpn("us", "vpn-us.example.com"),
                       {PassedOpenVPN(1100ms, "udp", "vpn-us.example.com", 300),
                        PassedOpenVPN(1200ms, "tcp", "vpn-us.example.com", 300)}});
  s.findings = {Found(FindingCode::AllClear, Severity::Info)};
  return s;
}

SampleRun FailingRun() {
  SampleRun s;
  s.name = "failing";
  RunRecord& r = s.run;
  r.domain = "example.com";
  r.startedAt = Start();
  r.duration = 61s;
  r.regionsKnown = true;
  r.regionsRequest = RequestRecord{};
  r.regionsError = FailureError("http status code not valid: 500 Internal Server Error", FailureCode::HttpStatus);
  r.publicIp = PublicIpRecord{std::unexpected(FailureError("timeout", FailureCode::Timeout))};
  r.clock = ClockRecord{std::unexpected(FailureError("i/o timeout", FailureCode::Timeout)), "pool.ntp.org"};

  // Every failure code, on checks of every kind, at every stage in turn.
  constexpr Stage kStages[] = {Stage::Resolve,      Stage::Connect,     Stage::OpenVPNReset, Stage::TLSHandshake,
                               Stage::Certificate,  Stage::KeyExchange, Stage::PushReply,    Stage::DataKeys};
  constexpr const char* kKinds[] = {"https", "tcp", "openvpn"};
  Region many{"many", "", {}};
  RegionRecord record{many, {}};
  size_t i = 0;
  for (FailureCode code : kFailureCodes) {
    const char* kind = kKinds[i % 3];
    const std::string host = std::string(FailureName(code)) + ".example.com";
    const std::string proto = (i % 2 == 0 && std::string(kind) == "openvpn") ? "udp" : "tcp";
    record.region.Tests.push_back({host, proto, 1000 + static_cast<std::int64_t>(i), kind});
    ProbeOutcome o = Failed(kStages[i % std::size(kStages)], code, std::chrono::milliseconds(100 * (i + 1)));
    if (code == FailureCode::TlsExpired) {
      HttpsFacts f;
      f.certificate = Cert(host, Expiry(-3));
      o.facts = f;
    }
    record.outcomes.push_back(std::move(o));
    ++i;
  }
  // A failed test with no stage and no error (a type no probe knows).
  record.region.Tests.push_back({"odd.example.com", "tcp", 80, "gopher"});
  record.outcomes.push_back(ProbeOutcome());
  r.regions.push_back(std::move(record));

  // Names from the regions service are anybody's bytes.
  const std::string odd = "we\"ird\\na\nme\xff\xc3\x28 \xe2\x82\xac";
  r.regions.push_back({Vpn(odd, "vpn-" + std::string("x\"y\\z") + ".example.com"),
                       {Failed(Stage::OpenVPNReset, FailureCode::Timeout, 5s),
                        PassedOpenVPN(800ms, "tcp", "vpn-x\"y\\z.example.com", 10)}});
  // The same test twice: one series, the first one's.
  Region twice = Vpn("twice", "vpn-twice.example.com");
  twice.Tests.push_back(twice.Tests.front());
  r.regions.push_back({twice,
                       {Failed(Stage::Connect, FailureCode::Unreachable, 1s), PassedOpenVPN(700ms, "tcp", "vpn-twice.example.com", 5),
                        Passed(1ms)}});

  for (const FindingCodeRow& row : kFindingCodes)
    if (row.code != FindingCode::AllClear) s.findings.push_back(Found(row.code, Severity::Warning));
  for (auto& f : s.findings)
    if (f.code != FindingCode::ClockSkew && f.code != FindingCode::NtpBlocked && f.code != FindingCode::Unexplained)
      f.severity = Severity::Blocking;
  return s;
}

SampleRun SkewedRun() {
  SampleRun s = HealthyRun();
  s.name = "skewed";
  s.run.clock->offset = 4000s;
  RegionRecord& https = s.run.regions[0];
  https.outcomes[1] = Failed(Stage::Certificate, FailureCode::TlsExpired, 150ms);
  HttpsFacts f;
  f.certificate = Cert("api.platform.example.com", Expiry(-1));
  https.outcomes[1]->facts = f;
  s.findings = {Found(FindingCode::ClockSkew, Severity::Blocking)};
  return s;
}

std::vector<SampleRun> SampleRuns() { return {HealthyRun(), FailingRun(), SkewedRun()}; }

const char* const kHostileText =
    "<script>window.pwned=1</script><img src=x onerror=\"window.pwned=2\"></td></tr></table>&amp;'";

SampleRun HostileRun() {
  SampleRun s = HealthyRun();
  s.name = "hostile";
  const std::string hostile = kHostileText;
  RunRecord& r = s.run;
  auto& https = std::get<HttpsFacts>(r.regions[0].outcomes[0]->facts);
  https.certificate->subject = "CN=" + hostile;
  https.certificate->commonName = hostile;
  https.certificate->issuer = "O=" + hostile;
  https.chainEnd = ChainEnd{"CN=" + hostile, "CN=" + hostile, std::string(64, 'a'), RootKind::Cloud};
  // A region the cloud lists whose name and host are markup, its UDP test failed with markup.
  Region vpn = Vpn(hostile, "vpn-" + hostile + ".example.com");
  ProbeOutcome failed = Failed(Stage::OpenVPNReset, FailureCode::Timeout, 5s);
  failed.result.error = FailureError("no answer: " + hostile, FailureCode::Timeout);
  r.regions.push_back({vpn, {std::move(failed), PassedOpenVPN(800ms, "tcp", "vpn.example.com", 30)}});
  s.findings = Diagnose(r);
  return s;
}

SampleRun ManyRegionsRun(int regions) {
  SampleRun s = HealthyRun();
  s.name = "many";
  RunRecord& r = s.run;
  r.regions.resize(2);  // the fixed regions only
  r.duration = 30s;
  const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(30s) / (2 * regions + 1);
  for (int i = 0; i < regions; ++i) {
    const std::string host = "vpn-r" + std::to_string(i) + ".example.com";
    RegionRecord region{Vpn("r" + std::to_string(i), host),
                        {PassedOpenVPN(900ms, "udp", host, 300), PassedOpenVPN(950ms, "tcp", host, 300)}};
    for (size_t t = 0; t < region.outcomes.size(); ++t) {
      region.outcomes[t]->started = step * (2 * i + static_cast<int>(t));
      region.outcomes[t]->remoteAddress =
          ParseSocketAddress("198.51.100." + std::to_string(i % 250) + (t == 0 ? ":1194" : ":443"));
      std::get<OpenVPNFacts>(region.outcomes[t]->facts).chainEnd =
          ChainEnd{"CN=Cloud Root", "CN=Cloud Root", std::string(64, 'b'), RootKind::Cloud};
    }
    r.regions.push_back(std::move(region));
  }
  s.findings = Diagnose(r);
  return s;
}

}  // namespace testsupport
