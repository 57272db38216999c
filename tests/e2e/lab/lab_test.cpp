// A lab of bad networks, each built from real parts in the private namespace (nftables rules,
// certificates from another root in the trust bundle, hosts-file sinkholes, a relay that cuts
// OpenVPN, a login portal, a skewed NTP server, no name server), and the findings reachmark
// gives on each: exactly the expected ones in the JSON document (which validates against the
// schema) and in the --diagnose block, while the report without --diagnose keeps its bytes,
// with -j 1 as with -j 8.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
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

const Scenario kScenarios[] = {
    {"healthy", {}, {"all_clear/info"}},
    {"lossy_udp", {}, {"all_clear/info"}, LossyRegion},
    {"udp_blocked", {"E2E_LAB_NFT=udp dport 1194 drop"}, {"udp_blocked/warning"}},
    {"tls_interception", {"E2E_LAB_WEB_ROOT=inspection"}, {"tls_interception/blocking"}},
    {"dns_filtering", {"E2E_LAB_SINK=api.platform.cloud.test"}, {"dns_filtering/blocking"}},
    {"dns_failure", {"E2E_LAB_UNRESOLVED=pairing.cloud.test"}, {"dns_failure/blocking"}},
    {"port_blocked", {"E2E_LAB_NFT=tcp dport 8883 drop"}, {"port_blocked/blocking"}},
    {"openvpn_filtered", {"E2E_LAB_VPN_TCP=cut"}, {"openvpn_filtered/warning"}},
    {"captive_portal", {"E2E_LAB_PORTAL=1"}, {"captive_portal/blocking"}},
    {"clock_skew", {"E2E_LAB_NTP_OFFSET=3600.5"}, {"clock_skew/warning"}},
    {"ntp_blocked", {"E2E_LAB_NFT=udp dport 123 drop"}, {"ntp_blocked/warning"}},
    {"endpoint_down", {}, {"endpoint_down/warning"}, UdpServerDown},
    {"no_network", {"E2E_LAB_NO_RESOLVER=1"}, {"no_network/blocking"}},
};

// Test lists show a scenario by its name.
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

// The --diagnose block: everything from the "diagnosis:" line on ("" when there is none).
std::string DiagnosisBlock(const std::string& report) {
  const auto at = report.rfind("\ndiagnosis:\n");
  return at == std::string::npos ? "" : report.substr(at + 1);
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
  testsupport::E2EEnvOptions options;
  options.lab = s.lab;
  auto env = E2EEnv::Up(options);
  ASSERT_TRUE(env) << env.error().Text();
  const std::string domain = (*env)->Domain();

  // The document: valid, and its findings exactly the scenario's.
  const auto json = Run(**env, {"--json", "-j", "8", "-d", domain});
  EXPECT_EQ(SchemaViolations(json.output), "") << json.output;
  const Json doc = Json::parse(json.output, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.output;
  std::vector<std::string> found;
  for (const auto& f : doc["diagnosis"]) found.push_back(f["code"].get<std::string>() + "/" + f["severity"].get<std::string>());
  EXPECT_EQ(found, s.findings) << doc["diagnosis"].dump(2) << "\n" << doc["regions"].dump(1);
  // Every failed check says how it failed; every passed one has no failure.
  for (const auto& region : doc["regions"])
    for (const auto& t : region["tests"]) EXPECT_EQ(t["ok"].get<bool>(), t["failure"].is_null()) << t;

  // The coloured block: one verdict line per finding with its action under it.
  const auto diagnosed = Run(**env, {"-j", "8", "--diagnose", "-d", domain});
  const std::string block = DiagnosisBlock(diagnosed.output);
  std::printf("[ lab %s ]\n%s", s.name, block.c_str());
  std::string expected = "diagnosis:\n";
  ASSERT_EQ(doc["diagnosis"].size(), s.findings.size());
  for (const auto& f : doc["diagnosis"]) {
    const std::string severity = f["severity"];
    const char* verdict = severity == "blocking" ? "KO" : severity == "warning" ? "!!" : "OK";
    expected += fmt::format("[{}] {}: {}\n[INFO] {}\n", verdict, f["code"].get<std::string>(),
                            f["summary"].get<std::string>(), f["action"].get<std::string>());
  }
  EXPECT_EQ(block, expected + "\n");

  // Without --diagnose, one check at a time: the same report up to the block, byte for byte.
  const auto plain = Run(**env, {"-j", "1", "-d", domain});
  ASSERT_GE(diagnosed.output.size(), block.size());
  EXPECT_EQ(plain.output, diagnosed.output.substr(0, diagnosed.output.size() - block.size()));
  EXPECT_EQ(plain.output.find("diagnosis:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Networks, Lab, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
