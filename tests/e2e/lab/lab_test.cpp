// A lab of bad networks, each built from real parts in the private namespace (nftables rules on
// the way in and out, a prohibiting route, certificates from another root in the trust bundle or
// expired, not yet valid, for another name, without their intermediate, hosts-file sinkholes, a
// name server that knows no name, servers that reset or stall TLS, a relay that cuts OpenVPN, a
// login portal, a skewed NTP server, no name server), and the findings reachmark gives on each:
// exactly the expected ones in the JSON document (which validates against the schema) and in the
// --diagnose block, while the report without --diagnose keeps its bytes, with -j 1 as with -j 8.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/e2e_env.hpp"
#include "support/report_schema.hpp"
#include "support/udp_relay.hpp"

namespace {

using Json = nlohmann::json;
using testsupport::E2EEnv;
using testsupport::SchemaViolations;

// What a scenario may need besides env-up.sh's settings, kept alive during one run.
using Prepare = std::function<std::shared_ptr<void>(E2EEnv& env)>;

struct Scenario {
  const char* name;
  std::vector<std::string> lab;       // env-up.sh settings
  std::vector<std::string> findings;  // "code/severity", in order
  Prepare prepare = nullptr;          // before each run
  std::string regions = "eu";         // the VPN regions (E2EEnvOptions::regions)
  std::vector<std::string> args = {};  // more of reachmark's options, before -d
  std::vector<std::string> onWindows = {};  // the Windows program's findings, where they are others
  const char* notOnWindows = nullptr;       // why the network means nothing to the Windows program
};

// The region "lossy" whose UDP endpoint sits behind a relay that drops 15% of the datagrams
// either way (a new relay for every run: the server keeps a session per client address).
std::shared_ptr<void> LossyRegion(E2EEnv& env) {
  auto options = testsupport::UdpRelayOptions::To(1194, 0.15);
  options.listen_host = "127.0.3.1";
  options.listen_port = 1194;
  options.target_host = "127.0.2.1";
  auto relay = testsupport::LossyUdpRelay::Start(options);
  if (!relay) {
    ADD_FAILURE() << relay.error().Text();
    return nullptr;
  }
  const std::string vpn = "vpn-eu." + env.Domain();
  env.SetRegionsAnswer(200, testsupport::RegionsBody({{"lossy", "127.0.3.1", 1194, vpn, 443}}));
  return std::shared_ptr<void>(std::move(*relay));
}

// The UDP endpoint's server stopped: its port refuses.
std::shared_ptr<void> UdpServerDown(E2EEnv& env) {
  auto stopped = env.StopOpenVPN("eu", "udp");
  if (!stopped) ADD_FAILURE() << stopped.error().Text();
  return nullptr;
}

// The regions service fails: an error status, or a body cut in the middle (its length is what
// was sent, so only the JSON is broken).
std::shared_ptr<void> RegionsError(E2EEnv& env) {
  env.SetRegionsAnswer(500, R"({"error":"internal server error"})");
  return nullptr;
}
// The regions service answers a well-formed list with no region in it.
std::shared_ptr<void> RegionsEmpty(E2EEnv& env) {
  env.SetRegionsAnswer(200, testsupport::RegionsBody({}));
  return nullptr;
}
// The first fixed web host of the end-to-end build (scripts/e2e/constants.sh).
constexpr char kWebHostA[] = "www.reachmark-e2e.test";

// The regions service lists the region without its fallback: no host, no port.
std::shared_ptr<void> RegionsWithoutFallback(E2EEnv& env) {
  const std::string vpn = "vpn-eu." + env.Domain();
  env.SetRegionsAnswer(200, testsupport::RegionsBody({{"eu", vpn, 1194, "", 0}}));
  return nullptr;
}
// The cloud's public-address service redirects to a host outside its domain (the first fixed web
// host, whose every page says "ok"): the cloud's own answer, behind its verified certificate.
std::shared_ptr<void> PublicIpRedirectedByTheCloud(E2EEnv& env) {
  env.SetPublicIpAnswer(302, "");
  std::ofstream(env.WorkDir() / "cloud" / "myip.location")
      << "https://" << kWebHostA << "/svc/core/api/v1/organizations/myIp";
  return nullptr;
}
std::shared_ptr<void> RegionsTruncated(E2EEnv& env) {
  const std::string vpn = "vpn-eu." + env.Domain();
  const std::string body = testsupport::RegionsBody({{"eu", vpn, 1194, vpn, 443}});
  env.SetRegionsAnswer(200, body.substr(0, body.size() / 2));
  return nullptr;
}

// ntp_lossy: 20% of the NTP server's answers are dropped, each on its own chance. The clock
// check asks again every second of its 5 s budget and the first answer counts, so it finds
// nothing only when the answers to all of its 5 requests are lost: 0.2^5 = 3.2e-4 per run on
// chance alone, too much for a test. The drops therefore also pass a limiter of at most 3 in a
// burst and 1 a minute more, so a run (at most 3 + 5/60 tokens in its 5 s) loses at most 3
// answers: with 5 requests the chance of a false ntp_blocked is 0. The limiter hardly shapes
// the loss: three runs get some 3 to 6 answers, of which 4 would have to be picked for a drop
// within a minute (below 0.2^4 * 15 = 2.4e-2). A check that asks only once still reads
// ntp_blocked on 1 run in 5.
constexpr char kNtpLoss[] =
    "E2E_LAB_NFT=udp sport 123 numgen random mod 5 0 limit rate 1/minute burst 3 packets drop";

// Every host of the e2e environment lives on loopback: web hosts at 127.0.1.2-6 (api.platform.
// at .4, the first fixed web host at .5), the broker at 127.0.1.7, region N's VPN servers at
// 127.0.2.N, the NTP server at 127.0.1.9 (see env-up.sh): 127.0.0.1 is free for a sink.
const Scenario kScenarios[] = {
    {"healthy", {}, {"all_clear/info"}},
    {"lossy_udp", {}, {"all_clear/info"}, LossyRegion},
    {"ntp_lossy", {kNtpLoss}, {"all_clear/info"}},
    {"udp_blocked", {"E2E_LAB_NFT=udp dport 1194 drop"}, {"udp_blocked/warning"}},
    {"tls_interception", {"E2E_LAB_WEB_ROOT=inspection"}, {"tls_interception/blocking"}},
    {"dns_filtering", {"E2E_LAB_SINK=api.platform.cloud.test"}, {"dns_filtering/blocking"}},
    // The regions and public-address host and a web host sunk to this machine's own address,
    // where a block page answers whoever dials it.
    {"dns_sink_loopback",
     {"E2E_LAB_SINK=app.cloud.test=127.0.0.1 api.platform.cloud.test=127.0.0.1", "E2E_LAB_BLOCK_PAGE=127.0.0.1"},
     {"dns_filtering/blocking"}},
    {"dns_failure", {"E2E_LAB_UNRESOLVED=pairing.cloud.test"}, {"dns_failure/blocking"}},
    {"dns_nxdomain_all", {"E2E_LAB_NAME_SERVER=nxdomain"}, {"dns_failure/blocking"}},
    {"port_blocked", {"E2E_LAB_NFT=tcp dport 8883 drop"}, {"port_blocked/blocking"}},
    // Rejects on ports whose services are up.
    {"tcp_reject", {"E2E_LAB_NFT=tcp dport 8883 reject with tcp reset"}, {"endpoint_refused/blocking"}},
    {"udp_reject", {"E2E_LAB_NFT=udp dport 1194 reject"}, {"endpoint_refused/warning"}},
    {"udp_prohibited",
     {"E2E_LAB_NFT=udp dport 1194 reject with icmpx type admin-prohibited"},
     {"port_blocked/warning"}},
    {"udp_service_down", {}, {"endpoint_refused/warning"}, UdpServerDown},
    {"reject_all",
     {"E2E_LAB_NFT=meta l4proto tcp ct state new reject with tcp reset; meta l4proto udp ct state new reject"},
     {"all_rejected/blocking"}},
    // Region ap (the third, 127.0.2.3) silent on both of its ports.
    {"region_down", {"E2E_LAB_NFT=ip daddr 127.0.2.3 drop"}, {"endpoint_down/warning"}, nullptr, "eu us ap"},
    {"openvpn_filtered", {"E2E_LAB_VPN_TCP=cut"}, {"openvpn_filtered/warning"}},
    {"captive_portal", {"E2E_LAB_PORTAL=1"}, {"captive_portal/blocking"}},
    {"wrong_name", {"E2E_LAB_CERT_NAME=api.platform.cloud.test=other.cloud.test"}, {"certificate_fault/blocking"}},
    {"missing_intermediate", {"E2E_LAB_NO_INTERMEDIATE=api.platform.cloud.test"}, {"certificate_fault/blocking"}},
    {"expired_cert", {"E2E_LAB_EXPIRED=api.platform.cloud.test"}, {"certificate_fault/blocking"}},
    {"vpn_cert_expired", {"E2E_LAB_VPN_CERT=expired"}, {"certificate_fault/blocking"}},
    {"clock_skew", {"E2E_LAB_NTP_OFFSET=3600.5"}, {"clock_skew/warning"}},
    // This computer's clock 4000 s behind: every certificate started 10 s ago by the right time,
    // 3990 s ahead of this computer's (the 10 s keep the right time inside, however slow the run).
    // The half second keeps the measured offset off a whole second, where two runs would print
    // 3999 s and 4000 s (as clock_skew's).
    {"clock_behind", {"E2E_LAB_CERTS_START=3990", "E2E_LAB_NTP_OFFSET=4000.5"}, {"clock_skew/blocking"}},
    {"ntp_blocked", {"E2E_LAB_NFT=udp dport 123 drop"}, {"ntp_blocked/warning"}},
    {"regions_500", {}, {"regions_unavailable/blocking"}, RegionsError},
    {"regions_truncated", {}, {"regions_unavailable/blocking"}, RegionsTruncated},
    {"regions_empty", {}, {"regions_unavailable/blocking"}, RegionsEmpty},
    {"tls_reset", {"E2E_LAB_TLS_RESET=pairing.cloud.test remote2.pairing.cloud.test"}, {"tls_filtering/blocking"}},
    {"tls_stall", {"E2E_LAB_TLS_STALL=api.platform.cloud.test"}, {"tls_filtering/blocking"}},
    // Packets above 1400 bytes from the first fixed web host dropped, and no ICMP "fragmentation
    // needed": its certificates (RSA 4096, with their intermediate) never arrive, unless the
    // connection's segments are small. Loopback sends each segment alone, as a link does.
    {"mtu_blackhole",
     {"E2E_LAB_BIG_KEYS=www.reachmark-e2e.test", "E2E_LAB_NO_GSO=1",
      "E2E_LAB_NFT=ip saddr 127.0.1.5 tcp sport 443 meta length > 1400 drop"},
     {"mtu_blackhole/blocking"},
     nullptr,
     "eu",
     {},
     // Windows lets no program set a connection's segment size: the stall cannot be told from a
     // filter's, and the finding says the small segments could not be tried.
     {"tls_filtering/blocking"}},
    // A TCP connect dropped on the way out is only tried again (no EPERM); a prohibiting route
    // fails it at once (EACCES), as a desktop firewall does.
    {"local_firewall", {"E2E_LAB_PROHIBIT=tcp:127.0.1.7:8883"}, {"local_firewall/blocking"}},
    {"no_network", {"E2E_LAB_NO_RESOLVER=1"}, {"no_network/blocking"}},
    // The regions not asked for: nothing failed, and nothing was said of the VPN.
    {"bypass_regions", {}, {"regions_bypassed/info", "all_clear/info"}, nullptr, "eu", {"-b"}},
    {"regions_without_fallback", {}, {"regions_incomplete/warning"}, RegionsWithoutFallback},
    // The public-address and regions host's certificate is for another name (from the cloud's
    // root), or has expired: the cloud's fault, and no VPN endpoint was tested.
    {"cloud_service_wrong_name", {"E2E_LAB_CERT_NAME=app.cloud.test=other.cloud.test"}, {"certificate_fault/blocking"}},
    {"cloud_service_expired", {"E2E_LAB_EXPIRED=app.cloud.test"}, {"certificate_fault/blocking"}},
    // A redirect behind the cloud's verified certificate is the cloud's own: no login page.
    {"redirect_by_the_cloud", {}, {"all_clear/info"}, PublicIpRedirectedByTheCloud},
    // Every web host from a root that the trust bundle holds and the system's distribution ships
    // as a public one, though the build did not know it: a newer public root, no interception.
    {"public_root_newer_than_build",
     {"E2E_LAB_WEB_ROOT=inspection", "E2E_LAB_DISTRIBUTION_ROOT=inspection"},
     {"all_clear/info"},
     nullptr,
     "eu",
     {},
     {},
     "Windows keeps the roots of its public program in a store of its own, not in a distribution's folder"},
};

// Test lists show a scenario by its name.
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

// The --diagnose block: everything from the "diagnosis:" line on ("" when there is none).
std::string DiagnosisBlock(const std::string& report) {
  const auto at = report.rfind("\ndiagnosis:\n");
  return at == std::string::npos ? "" : report.substr(at + 1);
}

// The checks that failed, as the document has them (certificate details left out), for the
// message of a finding that was not the scenario's.
Json FailedChecks(const Json& doc) {
  Json failed = Json::array();
  if (!doc["regions_failure"].is_null())
    failed.push_back({{"check", "regions"}, {"failure", doc["regions_failure"]}, {"error", doc["regions_error"]}});
  for (const char* check : {"public_ip", "clock"}) {
    if (!doc[check].is_object() || doc[check].value("ok", true)) continue;
    Json c = {{"check", check}};
    c.update(doc[check]);
    failed.push_back(c);
  }
  for (const auto& region : doc["regions"])
    for (Json t : region["tests"]) {
      if (t.value("ok", true)) continue;
      for (const char* bulky : {"certificate", "chain_end", "server_certificate"}) t.erase(bulky);
      Json c = {{"check", region["header"]}};
      c.update(t);
      failed.push_back(c);
    }
  return failed;
}

// A report with the time libcurl puts in its connect errors ("Failed to connect to HOST port
// 443 after 6 ms") taken out: two runs differ there by how long the refusal took to come.
std::string WithoutConnectTimes(const std::string& report) {
  static const std::regex time(" after [0-9]+ ms: ");
  return std::regex_replace(report, time, " after some ms: ");
}

class Lab : public ::testing::TestWithParam<Scenario> {
 protected:
  testsupport::CommandResult Run(E2EEnv& env, const std::vector<std::string>& args) {
    std::shared_ptr<void> held = GetParam().prepare ? GetParam().prepare(env) : nullptr;
    auto run = env.RunReachmark(args);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : testsupport::CommandResult{};
  }
};

TEST_P(Lab, Finds) {
  const Scenario& s = GetParam();
  if (E2EEnv::WindowsProgram() && s.notOnWindows != nullptr) GTEST_SKIP() << s.notOnWindows;
  const auto& findings = E2EEnv::WindowsProgram() && !s.onWindows.empty() ? s.onWindows : s.findings;
  testsupport::E2EEnvOptions options;
  options.lab = s.lab;
  options.regions = s.regions;
  auto env = E2EEnv::Up(options);
  ASSERT_TRUE(env) << env.error().Text();
  const std::string domain = (*env)->Domain();

  // The document: valid, and its findings exactly the scenario's.
  auto args = [&](std::vector<std::string> head) {
    head.insert(head.end(), s.args.begin(), s.args.end());
    head.insert(head.end(), {"-d", domain});
    return head;
  };
  const auto json = Run(**env, args({"--json", "-j", "8"}));
  EXPECT_EQ(SchemaViolations(json.output), "") << json.output;
  const Json doc = Json::parse(json.output, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.output;
  std::vector<std::string> found;
  for (const auto& f : doc["diagnosis"]) found.push_back(f["code"].get<std::string>() + "/" + f["severity"].get<std::string>());
  EXPECT_EQ(found, findings) << doc["diagnosis"].dump(2) << "\nfailed checks: " << FailedChecks(doc).dump(1);
  // Every failed check says how it failed; every passed one has no failure.
  for (const auto& region : doc["regions"])
    for (const auto& t : region["tests"]) EXPECT_EQ(t["ok"].get<bool>(), t["failure"].is_null()) << t;

  // The coloured block: one verdict line per finding with its action under it.
  const auto diagnosed = Run(**env, args({"-j", "8", "--diagnose"}));
  const std::string block = DiagnosisBlock(diagnosed.output);
  std::printf("[ lab %s ]\n%s", s.name, block.c_str());
  std::string expected = "diagnosis:\n";
  ASSERT_EQ(doc["diagnosis"].size(), findings.size());
  for (const auto& f : doc["diagnosis"]) {
    const std::string severity = f["severity"];
    const char* verdict = severity == "blocking"              ? "KO"
                          : severity == "warning"             ? "!!"
                          : f["code"] == "all_clear"          ? "OK"
                                                               : "INFO";
    expected += fmt::format("[{}] {}: {}\n[INFO] {}\n", verdict, f["code"].get<std::string>(),
                            f["summary"].get<std::string>(), f["action"].get<std::string>());
  }
  EXPECT_EQ(block, expected + "\n");

  // Without --diagnose, one check at a time: the same report up to the block, byte for byte
  // but for the connect times in libcurl's errors.
  const auto plain = Run(**env, args({"-j", "1"}));
  ASSERT_GE(diagnosed.output.size(), block.size());
  EXPECT_EQ(WithoutConnectTimes(plain.output),
            WithoutConnectTimes(diagnosed.output.substr(0, diagnosed.output.size() - block.size())));
  EXPECT_EQ(plain.output.find("diagnosis:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Networks, Lab, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
