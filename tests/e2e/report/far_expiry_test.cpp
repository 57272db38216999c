// Certificates that expire on 9999-12-31 23:59:59 UTC (RFC 5280's "no well-defined expiration"),
// sent by every web host and every OpenVPN server of the environment: the coloured report and the
// JSON document name that moment exactly, whatever the system's time_t and clocks can hold (the
// Windows program under Wine included, where scripts/test.sh runs this suite too).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e_env.hpp"

namespace {

using testsupport::E2EEnv;

constexpr const char* kText = "Friday, 31-Dec-99 23:59:59 UTC";
constexpr const char* kJson = "9999-12-31T23:59:59.000Z";

TEST(FarExpiry, CertificatesOfYear9999PrintRightInTextAndJson) {
  testsupport::E2EEnvOptions options;
  options.certificatesNotAfter = "99991231235959Z";
  auto env = E2EEnv::Up(options);
  ASSERT_TRUE(env) << env.error().Text();
  const std::string vpn = "vpn-eu." + (*env)->Domain();

  auto text = (*env)->RunReachmark({"-d", (*env)->Domain()});
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->exit_status, 0) << text->error_output;
  // Every web host's certificate, and both VPN endpoints reached through theirs.
  const std::string expiry = std::string("[INFO] Expiry: ") + kText + "\n";
  size_t lines = 0;
  for (size_t at = text->output.find(expiry); at != std::string::npos; at = text->output.find(expiry, at + 1)) ++lines;
  EXPECT_EQ(lines, 5u) << text->output;
  EXPECT_NE(text->output.find("[OK] " + vpn + " 1194/UDP\n[OK] " + vpn + " 443/TCP\n"), std::string::npos)
      << text->output;

  auto json = (*env)->RunReachmark({"--json", "-d", (*env)->Domain()});
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ(json->exit_status, 0) << json->error_output;
  const auto doc = nlohmann::json::parse(json->output, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json->output;
  std::vector<std::string> seen;  // "<host> <port> <expiry>" for every certificate in the document
  for (const auto& region : doc["regions"]) {
    for (const auto& t : region["tests"]) {
      const auto& cert = t["type"] == "https" ? t["certificate"] : t["server_certificate"];
      if (!cert.is_object()) continue;
      seen.push_back(t["host"].get<std::string>() + " " + std::to_string(t["port"].get<int>()) + " " +
                     cert["expiry"].get<std::string>());
    }
  }
  ASSERT_EQ(seen.size(), 7u) << json->output;
  for (const auto& s : seen) EXPECT_TRUE(s.ends_with(std::string(" ") + kJson)) << s;
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const std::string& s) { return s.starts_with(vpn + " "); }),
            2);
}

}  // namespace
