// The real reachmark with --prometheus --output against the end-to-end environment: the file
// passes `promtool check metrics` (Debian's prometheus) without a remark, nothing else is written,
// and the metrics say what the JSON report of the same environment says, check by check and
// finding by finding.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_env.hpp"
#include "support/e2e_test.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using Json = nlohmann::json;
using testsupport::E2EEnv;
using testsupport::RegionsBody;

// The value of every sample of `family` in `text`, by its labels as written.
std::map<std::string, double> Samples(const std::string& text, const std::string& family) {
  std::map<std::string, double> out;
  const std::regex line("^" + family + R"((\{.*\})? (\S+)$)");
  std::istringstream in(text);
  std::smatch m;
  for (std::string l; std::getline(in, l);)
    if (std::regex_match(l, m, line)) out[m[1]] = std::stod(m[2]);
  return out;
}

class PrometheusTest : public testsupport::E2ETest<> {
 protected:
  testsupport::CommandResult Run(const std::vector<std::string>& args) {
    auto run = env_->RunReachmark(args);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : testsupport::CommandResult{};
  }

  // The metrics of one run written to a file, linted by promtool; "" when anything failed.
  std::string MetricsFile(const std::vector<std::string>& args) {
    const auto path = dir_.Path() / "reachmark.prom";
    // A Windows program reads the folder through Wine's drive of the root.
    const std::string arg = E2EEnv::WindowsProgram() ? "Z:" + path.string() : path.string();
    auto withOutput = args;
    withOutput.insert(withOutput.begin(), {"--prometheus", "--output", arg});
    const auto run = Run(withOutput);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(run.output, "");  // nothing on standard output or standard error
    const std::string text = testsupport::ReadFile(path);
    const auto lint = testsupport::RunCommand({"sh", "-c", "promtool check metrics < \"$0\" 2>&1", path.string()});
    EXPECT_TRUE(lint) << lint.error().Text();
    if (lint) {
      EXPECT_EQ(lint->exit_status, 0) << lint->output;
      EXPECT_EQ(lint->output, "") << text;
    }
    return text;
  }

  testsupport::TempDir dir_;
};

TEST_F(PrometheusTest, MetricsPassPromtoolAndSayWhatTheJsonReportSays) {
  const std::string nowhere = "vpn-us." + env_->Domain();
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"all green", [] {}},
      {"failures",
       [&] {
         env_->SetPublicIpAnswer(500, "");
         env_->SetRegionsAnswer(200, RegionsBody({{"eu", vpn_, 1194, vpn_, 443}, {"us", nowhere, 1194, vpn_, 444}}));
         ASSERT_TRUE(env_->StopOpenVPN("eu", "udp"));
       }},
      {"regions service answering 500", [&] { env_->SetRegionsAnswer(500, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::string metrics = MetricsFile({"-d", env_->Domain()});
    ASSERT_FALSE(metrics.empty());
    const auto json = Run({"--json", "-d", env_->Domain()});
    const Json doc = Json::parse(json.output, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.output;

    // Every check's verdict, the same as the document's.
    const auto success = Samples(metrics, "reachmark_check_success");
    size_t tests = 0;
    for (const auto& region : doc["regions"]) {
      for (const auto& t : region["tests"]) {
        ++tests;
        const std::string labels =
            fmt::format(R"({{domain="{}",region="{}",kind="{}",host="{}",port="{}",proto="{}"}})", env_->Domain(),
                        region["name"].get<std::string>(),
                        t["type"].get<std::string>(), t["host"].get<std::string>(), t["port"].get<int>(),
                        t["proto"].get<std::string>());
        ASSERT_EQ(success.count(labels), 1u) << labels << "\n" << metrics;
        EXPECT_EQ(success.at(labels), t["ok"].get<bool>() ? 1 : 0) << labels;
        const std::string failure = fmt::format(R"(stage="{}",failure="{}"}})", t["stage"].is_null() ? "" : t["stage"].get<std::string>(),
                                                t["failure"].is_null() ? "" : t["failure"].get<std::string>());
        const bool failed = metrics.find("reachmark_check_failure" + labels.substr(0, labels.size() - 1) + "," +
                                         failure + " 1\n") != std::string::npos;
        EXPECT_EQ(failed, !t["ok"].get<bool>()) << labels << " " << failure;
      }
    }
    EXPECT_EQ(success.size(), tests);
    // Every series carries the domain (two runs' files beside each other never clash).
    const std::string run = fmt::format(R"({{domain="{}"}})", env_->Domain());
    EXPECT_EQ(Samples(metrics, "reachmark_public_ip_success").at(run), doc["public_ip"]["ok"].get<bool>() ? 1 : 0);
    EXPECT_EQ(Samples(metrics, "reachmark_regions_success").at(run), doc["regions_error"].is_null() ? 1 : 0);
    EXPECT_EQ(Samples(metrics, "reachmark_clock_success").at(run), doc["clock"]["error"].is_null() ? 1 : 0);
    EXPECT_EQ(Samples(metrics, "reachmark_run_info").at(run), 1);

    // The findings that are 1 are the document's diagnosis; every other code is there at 0.
    std::set<std::string> found, ones;
    for (const auto& f : doc["diagnosis"]) found.insert(f["code"].get<std::string>());
    const auto findings = Samples(metrics, "reachmark_finding");
    EXPECT_GE(findings.size(), 20u);
    const std::regex code(R"re(\{domain="[^"]+",code="([a-z_]+)",severity="(blocking|warning|info)"\})re");
    for (const auto& [labels, value] : findings) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(labels, m, code)) << labels;
      if (value == 1) ones.insert(m[1]);
    }
    EXPECT_EQ(ones, found) << metrics;
    if (c.name == "all green") {
      EXPECT_EQ(ones, std::set<std::string>{"all_clear"});
    }

    // The web hosts' and the OpenVPN servers' certificates, 30 days ahead in this environment.
    const auto expiry = Samples(metrics, "reachmark_certificate_expiry_timestamp_seconds");
    std::vector<std::string> hosts = {"pairing." + env_->Domain()};
    if (c.name != "regions service answering 500") hosts.push_back(vpn_);
    for (const auto& host : hosts) {
      const std::string key = fmt::format(R"({{domain="{}",host="{}",port="443"}})", env_->Domain(), host);
      ASSERT_EQ(expiry.count(key), 1u) << key << "\n" << metrics;
      const double days = (expiry.at(key) - Samples(metrics, "reachmark_run_timestamp_seconds").at(run)) / 86400;
      EXPECT_GT(days, 29) << key;
      EXPECT_LT(days, 31) << key;
    }
  }
}

}  // namespace
