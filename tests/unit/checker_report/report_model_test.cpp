// The run's records and what reads them: the text report written part by part
// whatever order the results come in, the JSON document, and the clock's verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checker/report/diagnosis/diagnosis.hpp"
#include "checker/report/json_report.hpp"
#include "checker/report/text_report.hpp"
#include "support/build_paths.hpp"
#ifndef _WIN32
#include "support/report_schema.hpp"
#endif

namespace checker {
namespace {

using namespace std::chrono_literals;

// A run with two regions of two tests each, every result known.
SocketAddress At(const char* ip, std::uint16_t port) { return SocketAddress{asio::ip::make_address(ip), port}; }

// A finished run that the tests render whole or copy records from. Both regions hold one pass and
// one failure, so expected texts show each form. The fetch of the regions is marked as failed
// although a second region is listed, so a report has to write the error line and still go through
// both regions.
struct Finished {
  RunRecord run;
  Finished() {
    run.regionsKnown = true;
    run.regionsRequest = RequestRecord{};
    run.regionsRequest->remoteAddress = At("198.51.100.1", 443);
    run.regionsError = base::Error::New("regions down");
    // The order counts: the shuffled test starts with region 0 alone and adds region 1 when the
    // fetch ends, and the expected texts list them in this order. Outcomes pair with the region's
    // tests by position.
    run.regions = {
        RegionRecord{Region{"https", "", {{"a.test", "tcp", 443, "https"}, {"b.test", "tcp", 443, "https"}}},
                     {CheckResult::Success(std::vector<std::string>{"Common Name: a.test", "Issuer: CN=R", "Expiry: E",
                                                                    "Authority Key Id: AB"}),
                      CheckResult::Failure(base::Error::New("tls: bad"))}},
        RegionRecord{Region{"eu", "vpn", {{"v.test", "udp", 1194, "openvpn"}, {"v.test", "tcp", 443, "openvpn"}}},
                     {CheckResult::Success(), CheckResult::Failure(base::Error::New("openvpn handshake error: EOF"))}}};
    run.publicIp = PublicIpRecord{std::string("203.0.113.7"), RequestRecord{0ns, 5ms, At("198.51.100.2", 443)}};
    // Two and a half seconds behind. The text report cuts this towards zero and prints -2s, while
    // the JSON document keeps -2500 milliseconds.
    run.clock = ClockRecord{std::chrono::nanoseconds(-2'500'000'000), "ntp.test", 7ms};
  }
};

// Every part known at once: the report as the checks run one after another write it.
std::string Whole(const RunRecord& run, bool verbose) {
  // The report writes through a lambda that holds this string by reference, so the string is
  // declared first and outlives the report.
  std::string out;
  TextReport report([&](std::string_view s) { out += s; }, Palette(false), verbose);
  report.Advance(run);
  // One Advance over a complete run has to write everything. If a part were still waiting, the
  // returned text would be cut short and useless as the expected value elsewhere.
  EXPECT_TRUE(report.Done());
  return out;
}

// With verbose on, the details of a passed check follow its [OK] line as [INFO] lines. For a
// failed test the order is the other way round: the error text comes first, then the [KO] line
// with the endpoint. The failed fetch gives a bare error line without a mark.
TEST(TextReport, WholeReportInReportOrder) {
  Finished f;
  EXPECT_EQ(Whole(f.run, true),
            "cannot fetch regions, error: regions down\n\n"
            "public ip:\n[OK] 203.0.113.7\n\n"
            "date:\n[OK] diff: -2s\n[INFO] Server: ntp.test\n\n"
            "https:\n[OK] a.test 443/TCP\n[INFO] Common Name: a.test\n[INFO] Issuer: CN=R\n[INFO] Expiry: E\n"
            "[INFO] Authority Key Id: AB\ntls: bad\n[KO] b.test 443/TCP\n\n"
            "vpn eu:\n[OK] v.test 1194/UDP\nopenvpn handshake error: EOF\n[KO] v.test 443/TCP\n\n");
}

// Results arriving in any order: each write extends the report by parts in
// order, a part is never written before every part above it, and the end
// result is the same bytes.
TEST(TextReport, ResultsInAnyOrderGiveTheSameBytesGrowingFromTheTop) {
  Finished f;
  for (bool verbose : {false, true}) {
    // The expected text is made once per verbosity, by the same writer in a single Advance. This
    // test therefore proves only that the order of arrival changes nothing; the wording itself is
    // pinned by the literal text of WholeReportInReportOrder.
    const std::string want = Whole(f.run, verbose);
    // Twenty orders, each fixed by its seed. The seed is part of the failure messages, so a
    // failing order can be run again with the same standard library.
    for (unsigned seed = 1; seed <= 20; ++seed) {
      // What becomes known, one step at a time, in a shuffled order.
      std::vector<int> steps = {0, 1, 2, 3, 4, 5, 6};  // regions, address, clock, four tests
      std::shuffle(steps.begin(), steps.end(), std::mt19937(seed));
      RunRecord run;
      // The run starts with region 0 only, its two outcomes empty. Its tests can therefore finish
      // before the fetch does, and their results have to be held back until the parts above them
      // are written.
      run.regions = {RegionRecord{f.run.regions[0].region, {std::nullopt, std::nullopt}}};
      std::string out;
      TextReport report([&](std::string_view s) { out += s; }, Palette(false), verbose);
      // Called by step 0 and also by the steps that fill region 1, whichever comes first. The
      // early return makes later calls do nothing; without it region 1 would be appended twice and
      // the text could no longer match. The flag, the error and the new region change together,
      // before the next Advance sees the run.
      auto regionsArrive = [&] {
        if (run.regionsKnown) return;
        run.regionsKnown = true;
        run.regionsError = f.run.regionsError;
        run.regions.push_back(RegionRecord{f.run.regions[1].region, {std::nullopt, std::nullopt}});
      };
      for (int step : steps) {
        // Steps 3 to 6 are the four tests, numbered across the regions: t / 2 picks the region and
        // t % 2 the test in it. Step 6 gives t = 3, so regions[1].outcomes[1].
        switch (step) {
          case 0: regionsArrive(); break;
          case 1: run.publicIp = f.run.publicIp; break;
          case 2: run.clock = f.run.clock; break;
          default: {
            const int t = step - 3;
            // A test of the fetched region can only finish once the region is known.
            if (t >= 2) regionsArrive();
            run.regions[t / 2].outcomes[t % 2] = f.run.regions[t / 2].outcomes[t % 2];
          }
        }
        // Advance gets the same growing run after each step and has to remember what it has
        // written. If step 5 came before step 0, step 0 changes nothing and this call sees an
        // unchanged run; text repeated then would break the prefix check below.
        report.Advance(run);
        // Output already written can't be taken back, so at each step it has to be a prefix of the
        // final text. A part written too early, twice or with provisional content fails here at
        // the step that caused it.
        ASSERT_TRUE(want.starts_with(out)) << "seed " << seed << ":\n" << out;
        // Nothing at all until the regions are known: their error line comes first.
        if (!run.regionsKnown) {
          EXPECT_EQ(out, "");
        }
        // The clock's header follows the address block at once; its body waits for the clock.
        if (run.publicIp && run.regionsKnown) {
          EXPECT_NE(out.find("date:\n"), std::string::npos);
        }
        // "diff:" occurs only in the clock's body, so its absence shows that the date header was
        // written alone.
        if (!run.clock) {
          EXPECT_EQ(out.find("diff:"), std::string::npos);
        }
      }
      // A prefix could also stop short, so after the last step the text has to be equal, and Done
      // has to agree that nothing is left.
      EXPECT_EQ(out, want) << "seed " << seed;
      EXPECT_TRUE(report.Done());
    }
  }
}

TEST(JsonReport, DocumentCarriesVerdictsStagesAndFacts) {
  Finished f;
  // Built field by field instead of copying the finished run. regionsKnown is not set here, and
  // the document is still expected to carry the fetch error and both regions.
  RunRecord run;
  run.domain = "cloud.test";
  // Milliseconds since the Unix epoch. The last 42 have to survive as the fraction: 1765000000
  // seconds is 2025-12-06T05:46:40Z, so the document reads 05:46:40.042Z.
  run.startedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'000'000'042));
  run.duration = 1500ms;
  run.regionsError = f.run.regionsError;
  run.regionsRequest = f.run.regionsRequest;
  run.publicIp = f.run.publicIp;
  // The two requests get different trust stores, so a value taken from the wrong record can't
  // pass.
  run.publicIp->request.trustStore = TrustStore::Windows;
  run.regionsRequest->trustStore = TrustStore::OpenSSL;
  run.clock = f.run.clock;
  // When each check started, from the start of the run, beside how long it took.
  run.regionsRequest->started = 1ms;
  run.regionsRequest->elapsed = 310ms;
  run.publicIp->request.started = 2ms;
  run.publicIp->request.elapsed = 205ms;
  run.clock->started = 3ms;
  run.clock->elapsed = 101ms;

  // A copy, so the timings and facts added below don't change the fixture.
  ProbeOutcome https = f.run.regions[0].outcomes[0].value();
  https.started = 4ms;
  https.elapsed = 12ms;
  https.remoteAddress = At("127.0.0.1", 443);
  CertificateFacts cert;
  cert.subject = "CN=a.test";
  cert.commonName = "a.test";
  cert.issuer = "CN=R";
  // Whole seconds since the epoch. The document writes times with milliseconds throughout, so this
  // one ends in .000Z.
  cert.expiry = std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000));
  cert.authorityKeyId = "AB";
  cert.subjectAltNames = {"a.test", "127.0.0.1"};
  HttpsFacts httpsFacts;
  httpsFacts.tls = TLSFacts{"TLSv1.3", "TLS_AES_256_GCM_SHA384"};
  httpsFacts.certificate = cert;
  httpsFacts.trustStore = TrustStore::Windows;
  // The same member takes HttpsFacts here and OpenVPNFacts for the VPN test below. The kind stored
  // shows in the keys: "certificate" here, "server_certificate" there.
  https.facts = httpsFacts;

  ProbeOutcome refused(CheckResult::Failure(base::Error::New("dial tcp4 b.test:443: connect: Connection refused")));
  // Only the stage is set on this failure. It has no facts, so its certificate and trust store are
  // expected as null, and its start time, never set, as 0.
  refused.stage = Stage::Connect;

  ProbeOutcome vpn(CheckResult::Success());
  OpenVPNFacts facts;
  facts.transport = "udp";
  // How far a handshake got, which is separate from the outcome's own stage, set in this test only
  // for the failures. A passed test can thus have a reached stage.
  facts.stageReached = Stage::DataKeys;
  facts.auth = PushAuth::Accepted;
  facts.ifconfig = "10.8.0.2 255.255.255.0";
  facts.peerId = 3;
  facts.dataCipher = "AES-256-GCM";
  facts.controlPacketsSent = 5;
  facts.controlPacketsReceived = 7;
  vpn.facts = facts;

  // Text from the network that is not UTF-8 still gives a valid document.
  ProbeOutcome junk(CheckResult::Failure(base::Error::New("openvpn handshake error: bad \xff\xfe option")));
  junk.stage = Stage::KeyExchange;

  run.regions = {RegionRecord{f.run.regions[0].region, {https, refused}},
                 RegionRecord{f.run.regions[1].region, {vpn, junk}}};

  // Parsing is a check in itself, as parse throws on malformed JSON and so fails the test. The
  // comparisons then work on values and don't depend on spacing or key order.
  const auto doc = nlohmann::json::parse(RenderJsonReport(run, {}, "1.3.1"));
  EXPECT_EQ(doc["schema"], "reachmark.report/1");
  EXPECT_EQ(doc["version"], "1.3.1");
  EXPECT_EQ(doc["domain"], "cloud.test");
  EXPECT_EQ(doc["started_at"], "2025-12-06T05:46:40.042Z");
  EXPECT_EQ(doc["duration_ms"], 1500);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["regions_error"], "regions down");
  EXPECT_EQ(doc["regions_remote_address"], "198.51.100.1:443");
  EXPECT_EQ(doc["public_ip"]["address"], "203.0.113.7");
  EXPECT_EQ(doc["public_ip"]["error"], nullptr);
  EXPECT_EQ(doc["public_ip"]["remote_address"], "198.51.100.2:443");
  // Which trust store accepted each chain: OpenSSL's, or Windows' own verification.
  EXPECT_EQ(doc["public_ip"]["trust_store"], "windows");
  EXPECT_EQ(doc["regions_trust_store"], "openssl");
  EXPECT_EQ(doc["clock"]["verdict"], "ok");
  EXPECT_EQ(doc["clock"]["offset_ms"], -2500);
  EXPECT_EQ(doc["clock"]["server"], "ntp.test");
  EXPECT_EQ(doc["regions_started_ms"], 1);
  EXPECT_EQ(doc["regions_elapsed_ms"], 310);
  EXPECT_EQ(doc["public_ip"]["started_ms"], 2);
  EXPECT_EQ(doc["public_ip"]["elapsed_ms"], 205);
  EXPECT_EQ(doc["clock"]["started_ms"], 3);
  EXPECT_EQ(doc["clock"]["elapsed_ms"], 101);

  const auto& tests0 = doc["regions"][0]["tests"];
  EXPECT_EQ(doc["regions"][0]["header"], "https:");
  EXPECT_EQ(tests0[0]["ok"], true);
  EXPECT_EQ(tests0[0]["stage"], nullptr);
  EXPECT_EQ(tests0[0]["started_ms"], 4);
  EXPECT_EQ(tests0[0]["elapsed_ms"], 12);
  EXPECT_EQ(tests0[1]["started_ms"], 0);
  EXPECT_EQ(tests0[0]["remote_address"], "127.0.0.1:443");
  EXPECT_EQ(tests0[0]["tls_version"], "TLSv1.3");
  // The TLS cipher has one name for every kind of test.
  EXPECT_EQ(tests0[0]["tls_cipher"], "TLS_AES_256_GCM_SHA384");
  EXPECT_FALSE(tests0[0].contains("cipher"));
  EXPECT_EQ(tests0[0]["certificate"]["expiry"], "2027-01-15T08:00:00.000Z");
  EXPECT_EQ(tests0[0]["certificate"]["subject_alt_names"], nlohmann::json({"a.test", "127.0.0.1"}));
  EXPECT_EQ(tests0[0]["certificate"]["details"][0], "Common Name: a.test");
  EXPECT_EQ(tests0[1]["stage"], "connect");
  EXPECT_EQ(tests0[1]["error"], "dial tcp4 b.test:443: connect: Connection refused");
  EXPECT_EQ(tests0[1]["certificate"], nullptr);
  EXPECT_EQ(tests0[0]["trust_store"], "windows");
  EXPECT_EQ(tests0[1]["trust_store"], nullptr);

  const auto& tests1 = doc["regions"][1]["tests"];
  EXPECT_EQ(doc["regions"][1]["header"], "vpn eu:");
  EXPECT_EQ(tests1[0]["proto"], "udp");
  EXPECT_EQ(tests1[0]["stage_reached"], "data_keys");
  EXPECT_EQ(tests1[0]["auth"], "accepted");
  EXPECT_EQ(tests1[0]["peer_id"], 3);
  EXPECT_EQ(tests1[0]["control_packets_received"], 7);
  // These facts are of the OpenVPN kind but hold no certificate. The key is still present, with
  // null.
  EXPECT_EQ(tests1[0]["server_certificate"], nullptr);
  EXPECT_EQ(tests1[1]["stage"], "key_exchange");
  EXPECT_EQ(tests1[1]["error"], "openvpn handshake error: bad \xef\xbf\xbd\xef\xbf\xbd option");
}

TEST(JsonReport, OkOnlyWhenEveryCheckPassed) {
  Finished f;
  RunRecord run;
  run.publicIp = f.run.publicIp;
  // A zero offset passes. The test starts from a run where everything passes, so each later change
  // is the single reason for "ok" to turn false.
  run.clock = ClockRecord{std::chrono::nanoseconds(0), "ntp.test", {}, {}, std::nullopt};
  run.regions = {RegionRecord{f.run.regions[0].region, {CheckResult::Success(), CheckResult::Success()}}};
  // The lambda reads the run by reference and renders it anew, so each call judges the run as it
  // stands at that moment.
  auto ok = [&] { return nlohmann::json::parse(RenderJsonReport(run, {}, "1"))["ok"].get<bool>(); };
  EXPECT_TRUE(ok());
  // One second over the tolerance of 300 seconds. The offset goes back to zero before the next
  // case, or that case would fail for this reason as well.
  run.clock->offset = std::chrono::nanoseconds(301'000'000'000);  // out of tolerance
  EXPECT_FALSE(ok());
  run.clock->offset = std::chrono::nanoseconds(0);
  run.publicIp->address = std::string();  // an empty address is not fetched
  EXPECT_FALSE(ok());
  // Puts the whole record back, so only the failed test below can turn the verdict.
  run.publicIp = f.run.publicIp;
  run.regions[0].outcomes[1] = CheckResult::Failure(base::Error::New("x"));
  EXPECT_FALSE(ok());
}

// The document writes the findings it is given: the diagnosis is the caller's, read once.
TEST(JsonReport, WritesTheFindingsItIsGiven) {
  Finished f;
  const std::vector<Finding> findings = {
      {FindingCode::UdpBlocked, Severity::Warning, "UDP unanswered.", {"vpn eu v.test 1194/UDP"}, "Allow UDP."}};
  // The finished run has failures of its own, but only the finding passed in may appear: the array
  // is compared as a whole, so an extra finding made while rendering would fail.
  const auto doc = nlohmann::json::parse(RenderJsonReport(f.run, findings, "1"));
  EXPECT_EQ(doc["diagnosis"], nlohmann::json::parse(R"([{"code": "udp_blocked", "severity": "warning",
      "summary": "UDP unanswered.", "evidence": ["vpn eu v.test 1194/UDP"], "action": "Allow UDP."}])"));
}

// An address and a port, and their text: the form every report shows and the engine names a connection by.
TEST(SocketAddress, TextAndItsParse) {
  struct Case {
    const char* text;
    // The expected parse; nullopt marks a text that has to be refused.
    std::optional<SocketAddress> address;
  };
  // The ports 0 and 65535 are the ends of the range, and 65536 is just past it. The brackets
  // matter because ::1:443 is itself a valid IPv6 address, so a port after it could not be told
  // apart.
  const Case cases[] = {
      {"127.0.0.1:443", At("127.0.0.1", 443)},
      {"[::1]:1194", At("::1", 1194)},
      {"[2001:db8::5]:0", At("2001:db8::5", 0)},
      {"203.0.113.7:65535", At("203.0.113.7", 65535)},
      {"::1:443", std::nullopt},         // an IPv6 address without its brackets
      {"127.0.0.1", std::nullopt},       // no port
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:4x3", std::nullopt},
      {"host.test:443", std::nullopt},   // a name is no address
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSocketAddress(c.text), c.address) << c.text;
    if (c.address) {
      // The way back: an accepted text has to come out exactly as it went in, with the brackets
      // around an IPv6 address.
      EXPECT_EQ(c.address->Text(), c.text);
    }
  }
}

// One name for a test everywhere a run shows it: header without its colon, then the endpoint.
TEST(CheckLabel, RegionHeaderWithoutColonAndEndpoint) {
  // The kind goes before the name when there is one, so this gives "vpn eu"; with an empty kind
  // the name stands alone, as in "iot". The transport is written in capitals, and the test's last
  // field, "openvpn", is left out.
  EXPECT_EQ(CheckLabel(Region{"eu", "vpn", {}}, ConnectivityTest{"vpn-eu.x", "udp", 1194, "openvpn"}),
            "vpn eu vpn-eu.x 1194/UDP");
  EXPECT_EQ(CheckLabel(Region{"iot", "", {}}, ConnectivityTest{"broker.x", "tcp", 8883, "tcp"}),
            "iot broker.x 8883/TCP");
  // Raw: whatever writes it to a terminal escapes it.
  EXPECT_EQ(CheckLabel(Region{"e\x1bu", "vpn", {}}, ConnectivityTest{"h", "tcp", 1, "tcp"}), "vpn e\x1bu h 1/TCP");
}

// The evidence the diagnosis reads: null where nothing is known, filled where the probes knew it.
TEST(JsonReport, EvidenceOfTheDiagnosisIsNullWhenAbsent) {
  Finished f;
  RunRecord run;
  run.domain = "cloud.test";
  run.publicIp = f.run.publicIp;
  run.clock = f.run.clock;
  // Passing outcomes with nothing else filled in. This first half of the test shows what each key
  // holds without evidence; the second half fills the same run and looks again.
  run.regions = {RegionRecord{f.run.regions[0].region, {ProbeOutcome(CheckResult::Success()), ProbeOutcome(CheckResult::Success())}},
                 RegionRecord{f.run.regions[1].region, {ProbeOutcome(CheckResult::Success()), ProbeOutcome(CheckResult::Success())}}};
  const auto none = nlohmann::json::parse(RenderJsonReport(run, {}, "1"));
  EXPECT_EQ(none["regions_redirect_host"], nullptr);
  EXPECT_EQ(none["public_ip"]["redirect_host"], nullptr);
  EXPECT_EQ(none["clock"]["icmp"], nullptr);
  for (const auto& region : none["regions"])
    for (const auto& test : region["tests"]) {
      EXPECT_EQ(test["icmp"], nullptr);
      EXPECT_EQ(test["small_segments"], nullptr);
      EXPECT_EQ(test["second_try"], nullptr);
    }
  // Unlike the host names, these two are plain booleans: without a redirect they are false, not
  // null. This holds even for the regions, where the run has no request record at all yet.
  EXPECT_EQ(none["public_ip"]["redirect_verified"], false);
  EXPECT_EQ(none["regions_redirect_verified"], false);
  EXPECT_EQ(none["regions"][0]["tests"][0]["missing_intermediate_root"], nullptr);
#ifndef _WIN32
  // The schema has to accept the document in both states, with the evidence absent here and filled
  // at the end. An empty string means no violations. The helper's header is included only outside
  // Windows, hence the guard.
  EXPECT_EQ(testsupport::SchemaViolations(RenderJsonReport(run, Diagnose(run), "1")), "");
#endif

  // The request record is optional and still empty, so it has to be created before its fields are
  // set.
  run.regionsRequest = RequestRecord{};
  run.regionsRequest->redirectHost = "portal.test";
  run.publicIp->request.redirectHost = "login.portal.test";
  // Set for the public address only. The regions get a redirect host without it, so the two flags
  // differ below and neither can be taken from the other.
  run.publicIp->request.redirectFromVerifiedServer = true;
  // The offset holds either a duration or an error. The error replaces the measured value here,
  // and the ICMP report goes beside it.
  run.clock->offset = FailureError("ntp: refused", FailureCode::ConnectionRefused);
  run.clock->icmp = IcmpReport{3, 3, false, asio::ip::make_address("127.0.0.1")};
  ProbeOutcome stalled(CheckResult::Failure(FailureError("tls: i/o timeout", FailureCode::Timeout)));
  stalled.stage = Stage::TLSHandshake;
  // The values are given by position. They appear in the document in the same order: segment_size
  // 1200, supported, succeeded false, normal_size_stalled_again, normal_segment_size 1460.
  stalled.smallSegments = SmallSegmentRetry{1200, true, false, true, 1460};
  HttpsFacts https;
  CertificateFacts leaf{"CN=a.test", "a.test", "CN=I", std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000)), "", {}};
  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z. The same leaf goes into the HTTPS
  // and the OpenVPN facts, so both certificate objects have to show this time.
  leaf.notBefore = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
  https.certificate = leaf;
  https.missingIntermediateRoot = RootKind::Cloud;
  // The assignment copies the facts, so the certificate and the missing root have to be set before
  // it. The same goes for storing the outcome in the run below.
  stalled.facts = https;
  run.regions[0].outcomes[0] = stalled;
  ProbeOutcome refused(CheckResult::Failure(FailureError("read: refused", FailureCode::ConnectionRefused)));
  refused.stage = Stage::OpenVPNReset;
  refused.icmp = IcmpReport{3, 13, false, asio::ip::make_address("10.0.0.1")};
  refused.secondTry = SecondTry{false, FailureCode::ConnectionReset, Stage::Connect};
  OpenVPNFacts vpn;
  vpn.transport = "udp";
  vpn.certificate = leaf;
  refused.facts = vpn;
  run.regions[1].outcomes[0] = refused;
  // The text is kept because it is used twice: parsed for the values, then checked against the
  // schema as it was written. Diagnose runs on the filled run, so its findings go through the
  // schema too.
  const std::string text = RenderJsonReport(run, Diagnose(run), "1");
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["regions_redirect_host"], "portal.test");
  EXPECT_EQ(doc["public_ip"]["redirect_host"], "login.portal.test");
  EXPECT_EQ(doc["public_ip"]["redirect_verified"], true);
  EXPECT_EQ(doc["regions_redirect_verified"], false);
  // A list of name and value pairs makes a JSON object here, not an array. The comparison is
  // exact, so an extra key would fail it; the report's third field, false, has no place in the
  // document.
  EXPECT_EQ(doc["clock"]["icmp"], nlohmann::json({{"type", 3}, {"code", 3}, {"source", "127.0.0.1"}}));
  const auto& web = doc["regions"][0]["tests"][0];
  EXPECT_EQ(web["small_segments"], nlohmann::json({{"segment_size", 1200},
                                                   {"supported", true},
                                                   {"succeeded", false},
                                                   {"normal_size_stalled_again", true},
                                                   {"normal_segment_size", 1460}}));
  EXPECT_EQ(web["missing_intermediate_root"], "cloud");
  EXPECT_EQ(web["certificate"]["not_before"], "2023-11-14T22:13:20.000Z");
  const auto& udp = doc["regions"][1]["tests"][0];
  EXPECT_EQ(udp["icmp"], nlohmann::json({{"type", 3}, {"code", 13}, {"source", "10.0.0.1"}}));
  EXPECT_EQ(udp["second_try"], nlohmann::json({{"ok", false}, {"failure", "connection_reset"}, {"stage", "connect"}}));
  EXPECT_EQ(udp["server_certificate"]["not_before"], "2023-11-14T22:13:20.000Z");
#ifndef _WIN32
  EXPECT_EQ(testsupport::SchemaViolations(text), "");
#endif
}

// The schema's enums are the program's lists.
nlohmann::json Schema() {
  std::ifstream in(testsupport::SourceDir() / "docs" / "report.schema.json");
  // Null tells the caller that the file could not be opened. Without this, parse would throw on
  // the unreadable stream and the Windows test could not skip.
  if (!in) return nullptr;
  return nlohmann::json::parse(in);
}

TEST(ReportSchema, FailureCodesAreTheProgramsList) {
  const auto schema = Schema();
#ifdef _WIN32
  if (schema.is_null()) GTEST_SKIP() << "the checkout is not reachable from here";
#endif
  // Outside Windows a schema that can't be read is a failure, not a skip. Stopping here also keeps
  // the lookup below from indexing into null.
  ASSERT_FALSE(schema.is_null());
  nlohmann::json want = nlohmann::json::array();
  // Arrays compare in order, so a new code has to be put into the schema at the same place as in
  // kFailureCodes, with null staying last.
  for (FailureCode code : kFailureCodes) want.push_back(std::string(FailureName(code)));
  want.push_back(nullptr);
  EXPECT_EQ(schema["$defs"]["failure"]["enum"], want);
}

TEST(DiagnosisPart, ColouredVerdictPerFindingWithItsActionEscaped) {
  // One finding for each form of the mark: blocking gives KO, a warning gives !!, and all_clear
  // gives OK. The first holds an escape byte and a line break to show that both summary and action
  // are escaped.
  const std::vector<Finding> findings = {
      {FindingCode::TlsInterception, Severity::Blocking, "Root \x1b[2J Evil", {"https a 443/TCP"}, "Exempt\nit."},
      {FindingCode::UdpBlocked, Severity::Warning, "UDP unanswered.", {}, "Allow UDP."},
      {FindingCode::Unexplained, Severity::Warning, "One check failed.", {"date"}, "Run again."},
      {FindingCode::AllClear, Severity::Info, "Fine.", {}, "Nothing to change."},
  };
  // The colour sequences are real escape bytes, while the one in the summary comes out as the
  // visible characters \x1b and the line break in the action as \n. Text in a finding can thus
  // neither control the terminal nor start a line of its own. The evidence is not printed.
  EXPECT_EQ(DiagnosisPart(findings, Palette(true)),
            "\x1b[36mdiagnosis:\x1b[0m\n"
            "[\x1b[31mKO\x1b[0m] tls_interception: Root \\x1b[2J Evil\n"
            "[\x1b[35mINFO\x1b[0m] Exempt\\nit.\n"
            "[\x1b[33m!!\x1b[0m] udp_blocked: UDP unanswered.\n"
            "[\x1b[35mINFO\x1b[0m] Allow UDP.\n"
            "[\x1b[33m!!\x1b[0m] unexplained: One check failed.\n"
            "[\x1b[35mINFO\x1b[0m] Run again.\n"
            "[\x1b[32mOK\x1b[0m] all_clear: Fine.\n"
            "[\x1b[35mINFO\x1b[0m] Nothing to change.\n"
            "\n");
  EXPECT_EQ(DiagnosisPart({findings[3]}, Palette(false)),
            "diagnosis:\n[OK] all_clear: Fine.\n[INFO] Nothing to change.\n\n");
  // A calm finding that is not all_clear is neither passed nor failed.
  EXPECT_EQ(DiagnosisPart({{FindingCode::RegionsBypassed, Severity::Info, "No VPN tested.", {}, "Run without -b."}},
                          Palette(false)),
            "diagnosis:\n[INFO] regions_bypassed: No VPN tested.\n[INFO] Run without -b.\n\n");
}

using std::chrono::nanoseconds;

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(ClockTolerance, VerdictAndPrintedSeconds) {
  struct Case {
    // In nanoseconds, the unit in which the tolerance is judged.
    std::int64_t offset;
    bool out;
    std::int64_t seconds;
  };
  // The limit of 300 seconds is inclusive both ways and is tested on the full value, not on the
  // printed one: one nanosecond more is out, yet still prints 300. Seconds are cut towards zero,
  // so -1.9 s gives -1 and -0.9 s gives 0. The smallest 64-bit value is here because it has no
  // positive counterpart, so simply negating it would overflow.
  const std::vector<Case> cases = {
      {0, false, 0},
      {300 * kSecond, false, 300},
      {-300 * kSecond, false, -300},
      {300 * kSecond + 1, true, 300},
      {-300 * kSecond - 1, true, -300},
      {299'900'000'000, false, 299},
      {-500'000'000, false, 0},
      {-900'000'000, false, 0},
      {-1'900'000'000, false, -1},
      {-300'700'000'000, true, -300},
      {std::numeric_limits<std::int64_t>::max(), true, 9223372036},
      {std::numeric_limits<std::int64_t>::min(), true, -9223372036},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClockOutOfTolerance(nanoseconds(c.offset)), c.out) << c.offset;
    EXPECT_EQ(OffsetSeconds(nanoseconds(c.offset)), c.seconds) << c.offset;
  }
}

}  // namespace
}  // namespace checker
