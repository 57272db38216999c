// The real reachmark with --json against the end-to-end environment: the document validates
// against docs/report.schema.json (python3-jsonschema), its verdicts are the coloured report's,
// test by test, and each test says where it stopped and what it saw.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/e2e_env.hpp"
#include "support/e2e_test.hpp"
#include "support/process.hpp"
#include "support/report_schema.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_relay.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::E2EEnv;
using testsupport::RegionsBody;
using testsupport::SchemaViolations;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The verdicts of a coloured report (colours off), in report order: "public ip OK", "date KO",
// then one "[OK] host port/PROTO" per test line. The error lines of -v are not verdicts.
std::vector<std::string> TextVerdicts(const std::string& report) {
  std::vector<std::string> out;
  const auto lines = SplitLines(report);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if ((l == "public ip:" || l == "date:") && i + 1 < lines.size()) {
      // The section's first line that carries a verdict ("date:" may have an error line first).
      for (size_t j = i + 1; j < lines.size() && !lines[j].empty(); ++j) {
        if (lines[j].starts_with("[OK]") || lines[j].starts_with("[KO]")) {
          out.push_back(l.substr(0, l.size() - 1) + " " + lines[j].substr(1, 2));
          i = j;
          break;
        }
      }
    } else if (std::regex_match(l, std::regex(R"(\[(OK|KO)\] \S+ \d+/[A-Z]+)"))) {
      out.push_back(l);
    }
  }
  return out;
}

// The same verdicts read from the document.
std::vector<std::string> JsonVerdicts(const Json& doc) {
  auto word = [](bool ok) { return std::string(ok ? "OK" : "KO"); };
  std::vector<std::string> out = {"public ip " + word(doc["public_ip"]["ok"].get<bool>()),
                                  "date " + word(doc["clock"]["ok"].get<bool>())};
  for (const auto& region : doc["regions"]) {
    for (const auto& t : region["tests"]) {
      std::string proto = t["proto"].get<std::string>();
      for (char& c : proto) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.push_back(fmt::format("[{}] {} {}/{}", word(t["ok"].get<bool>()), t["host"].get<std::string>(),
                                t["port"].get<int>(), proto));
    }
  }
  return out;
}

// The test of `region` whose host and port are these; null when there is none.
Json FindTest(const Json& doc, const std::string& region, const std::string& host, int port) {
  for (const auto& r : doc["regions"])
    if (r["name"] == region)
      for (const auto& t : r["tests"])
        if (t["host"] == host && t["port"] == port) return t;
  return nullptr;
}

class JsonReportTest : public testsupport::E2ETest<> {
 protected:
  testsupport::CommandResult Run(const std::vector<std::string>& args) {
    auto run = env_->RunReachmark(args);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : testsupport::CommandResult{};
  }

  // Runs the program with `args`, then with `args` and --json: the document is the only output
  // and valid, the exit status the same, and the verdicts those of the coloured report.
  Json RunBoth(const std::vector<std::string>& args) {
    const auto text = Run(args);
    auto json_args = args;
    json_args.insert(json_args.begin(), "--json");
    const auto json = Run(json_args);
    EXPECT_EQ(json.exit_status, text.exit_status);
    Json doc;
    try {
      doc = Json::parse(json.output);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << json.output;
      return nullptr;
    }
    EXPECT_EQ(SchemaViolations(json.output), "") << json.output;
    EXPECT_EQ(JsonVerdicts(doc), TextVerdicts(text.output)) << text.output << "\n" << json.output;
    EXPECT_EQ(doc["ok"].get<bool>(), text.exit_status == 0 && text.output.find("[KO]") == std::string::npos &&
                                          text.output.find("cannot fetch regions") == std::string::npos);
    return doc;
  }
};

// The same environment read both ways: all green, with -b, with a regions service answering 500,
// and with failures of every kind the environment can make.
TEST_F(JsonReportTest, DocumentValidatesAndAgreesWithTheColouredReport) {
  const std::string nowhere = "vpn-us." + env_->Domain();  // a name the environment does not know
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"all green", {"-d", env_->Domain()}, [] {}},
      {"-b", {"-b", "-d", env_->Domain()}, [] {}},
      {"regions service answering 500", {"-d", env_->Domain()}, [&] { env_->SetRegionsAnswer(500, ""); }},
      {"failures",
       {"-v", "-d", env_->Domain()},
       [&] {
         env_->SetPublicIpAnswer(500, "");
         env_->SetRegionsAnswer(200, RegionsBody({{"eu", vpn_, 1194, vpn_, 443},
                                                  {"us", nowhere, 1194, vpn_, 444}}));
         ASSERT_TRUE(env_->StopOpenVPN("eu", "udp"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Json doc = RunBoth(c.args);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["domain"], env_->Domain());
    if (c.name == "all green") {
      EXPECT_TRUE(doc["ok"].get<bool>());
      EXPECT_EQ(doc["regions_error"], nullptr);
      EXPECT_EQ(doc["public_ip"]["address"], "203.0.113.7");
      // Both requests went to the fake cloud's address, looked up as every other name.
      EXPECT_EQ(doc["public_ip"]["remote_address"], "127.0.1.1:443");
      EXPECT_EQ(doc["regions_remote_address"], "127.0.1.1:443");
      // The environment's root is the cloud's, built in: OpenSSL's store decides.
      EXPECT_EQ(doc["public_ip"]["trust_store"], "openssl");
      EXPECT_EQ(doc["regions_trust_store"], "openssl");
      EXPECT_EQ(doc["clock"]["verdict"], "ok");
      ASSERT_FALSE(FindTest(doc, "eu", vpn_, 1194).is_null());
    } else if (c.name == "-b") {
      EXPECT_TRUE(doc["ok"].get<bool>());
      EXPECT_EQ(doc["regions_error"], nullptr);
      EXPECT_TRUE(FindTest(doc, "eu", vpn_, 1194).is_null()) << "no regions asked";
      EXPECT_EQ(doc["regions_remote_address"], nullptr);
    } else if (c.name == "regions service answering 500") {
      EXPECT_FALSE(doc["ok"].get<bool>());
      EXPECT_EQ(doc["regions_error"], "http status code not valid: 500 Internal Server Error");
    } else {
      EXPECT_FALSE(doc["ok"].get<bool>());
      EXPECT_EQ(doc["public_ip"]["ok"], false);
      EXPECT_EQ(doc["public_ip"]["error"], "http status code not valid: 500 Internal Server Error");
      EXPECT_EQ(doc["public_ip"]["remote_address"], "127.0.1.1:443");  // reached, and answered 500
    }
  }
}

// Each stage the environment can cause, from the real program: a name without an answer stops at
// "resolve", a refused TCP port at "connect", a UDP port that nobody serves (the host refuses the
// hard reset) at "openvpn_reset" after the connection was made; the environment's servers refuse
// every credential, which is still a success, with auth "rejected" and what the server showed.
TEST_F(JsonReportTest, EachTestSaysWhereItStoppedAndWhatItSaw) {
  const std::string nowhere = "vpn-us." + env_->Domain();
  env_->SetRegionsAnswer(200, RegionsBody({{"eu", vpn_, 1194, vpn_, 443}, {"us", nowhere, 1194, vpn_, 444},
                                           {"gone", vpn_, 1195, vpn_, 443}}));
  const Json doc = RunBoth({"-d", env_->Domain()});
  ASSERT_TRUE(doc.is_object());

  struct Row {
    std::string region, host;
    int port;
    bool ok;
    Json stage, stage_reached, auth, remote_address;
    std::string error;  // a pattern for the whole error text; "" for none
  };
  const std::vector<Row> rows = {
      {"us", nowhere, 1194, false, "resolve", nullptr, nullptr, nullptr,
       "dial udp " + nowhere + ":1194: lookup " + nowhere + ": Host not found \\(authoritative\\)"},
      {"us", vpn_, 444, false, "connect", nullptr, nullptr, nullptr, "dial tcp " + vpn_ + ":444: Connection refused"},
      {"gone", vpn_, 1195, false, "openvpn_reset", "connect", nullptr, "127.0.2.1:1195",
       R"(openvpn handshake error: read udp [0-9.]+:[0-9]+->127\.0\.2\.1:1195: Connection refused)"},
      {"eu", vpn_, 1194, true, nullptr, "data_keys", "rejected", "127.0.2.1:1194", ""},
      {"eu", vpn_, 443, true, nullptr, "data_keys", "rejected", "127.0.2.1:443", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} {}:{}", r.region, r.host, r.port));
    const Json t = FindTest(doc, r.region, r.host, r.port);
    ASSERT_TRUE(t.is_object()) << doc.dump(2);
    EXPECT_EQ(t["type"], "openvpn");
    EXPECT_EQ(t["ok"], r.ok);
    EXPECT_EQ(t["stage"], r.stage);
    EXPECT_EQ(t["stage_reached"], r.stage_reached);
    EXPECT_EQ(t["auth"], r.auth);
    EXPECT_EQ(t["remote_address"], r.remote_address);
    if (r.error.empty()) {
      EXPECT_EQ(t["error"], nullptr);
    } else {
      ASSERT_TRUE(t["error"].is_string());
      EXPECT_TRUE(std::regex_match(t["error"].get<std::string>(), std::regex(r.error))) << t["error"];
    }
    if (r.ok) {
      // The server's certificate, issued by the environment's root, and the control channel's TLS.
      EXPECT_EQ(t["server_certificate"]["common_name"], vpn_);
      EXPECT_EQ(t["server_certificate"]["subject"], "CN=" + vpn_);
      EXPECT_EQ(t["server_certificate"]["issuer"], "CN=Reachmark Test Root CA,O=Reachmark Test,C=NL");
      EXPECT_TRUE(t["server_certificate"]["expiry"].is_string());
      EXPECT_EQ(t["tls_version"], "TLSv1.3");
      EXPECT_TRUE(t["tls_cipher"].is_string() && t["tls_cipher"].get<std::string>().starts_with("TLS_")) << t;
      // AUTH_FAILED pushes nothing.
      EXPECT_EQ(t["ifconfig"], nullptr);
      EXPECT_EQ(t["peer_id"], nullptr);
      EXPECT_EQ(t["data_cipher"], nullptr);
      EXPECT_GE(t["control_packets_received"].get<int>(), 3);
    } else {
      EXPECT_EQ(t["server_certificate"], nullptr);
      EXPECT_EQ(t["tls_version"], nullptr);
    }
  }
  // A web host: its address and TLS session.
  const Json web = FindTest(doc, "https", "pairing." + env_->Domain(), 443);
  ASSERT_TRUE(web.is_object()) << doc.dump(2);
  EXPECT_EQ(web["remote_address"], "127.0.1.2:443");
  EXPECT_EQ(web["certificate"]["common_name"], "pairing." + env_->Domain());
  EXPECT_EQ(web["trust_store"], "openssl");
}

// A UDP endpoint 50 ms away each way: the handshake needs at least four round trips (hard reset,
// TLS, key exchange, push), so its test takes at least 400 ms, which its elapsed time shows. (The
// same endpoint without the relay is measured beside it, and printed, but given no ceiling: a busy
// machine may take any time.)
TEST_F(JsonReportTest, ElapsedTimeShowsThePathsLatency) {
  auto options = testsupport::UdpRelayOptions::To(1194, 0);
  options.target_host = "127.0.2.1";
  options.delay = 50ms;
  auto relay = testsupport::LossyUdpRelay::Start(options);
  ASSERT_TRUE(relay) << relay.error().Text();
  const std::string relay_port = std::to_string((*relay)->Port());
  env_->SetRegionsAnswer(200, RegionsBody({{"far", "127.0.0.1", (*relay)->Port(), vpn_, 443},
                                           {"near", vpn_, 1194, vpn_, 443}}));
  // One run only: the relay's one address towards the server would otherwise carry a second
  // session while the server still keeps the first one's.
  const auto run = Run({"--json", "-d", env_->Domain()});
  EXPECT_EQ(SchemaViolations(run.output), "") << run.output;
  const Json doc = Json::parse(run.output, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << run.output;
  const Json far = FindTest(doc, "far", "127.0.0.1", (*relay)->Port());
  const Json near = FindTest(doc, "near", vpn_, 1194);
  ASSERT_TRUE(far.is_object() && near.is_object()) << doc.dump(2);
  EXPECT_TRUE(far["ok"].get<bool>()) << far;
  EXPECT_TRUE(near["ok"].get<bool>()) << near;
  std::printf("[ measured ] elapsed_ms behind the relay: %d, direct: %d\n", far["elapsed_ms"].get<int>(),
              near["elapsed_ms"].get<int>());
  EXPECT_GE(far["elapsed_ms"].get<int>(), 400) << far;
  EXPECT_EQ(far["remote_address"], "127.0.0.1:" + relay_port);
  EXPECT_GE((*relay)->ForwardedToServer(), 4u);
  EXPECT_EQ(far["control_packets_retransmitted"], 0) << "the delay, not losses, made it slow: " << far;
}

}  // namespace
