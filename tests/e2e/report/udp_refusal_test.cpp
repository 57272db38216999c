// The refusal rule of the real program, on Linux and (through REACHMARK_E2E_PROGRAM) the
// Windows program under Wine: a UDP endpoint whose host refuses the hard reset keeps its chance
// until the second resend is due. A dead endpoint fails with the refusal after the second hard
// reset, about 4 s in; a server that comes up after the first refusal answers the resend and the
// test passes. What the program did is read from its --json report.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/e2e_env.hpp"
#include "support/e2e_test.hpp"
#include "support/process.hpp"
#include "support/udp_relay.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::E2EEnv;

constexpr const char* kVpnAddress = "127.0.2.1";  // where the environment's vpn-eu answers

// The test of `region` whose host and port are these; null when there is none.
Json FindTest(const Json& doc, const std::string& region, const std::string& host, int port) {
  if (!doc.is_object()) return nullptr;
  for (const auto& r : doc["regions"])
    if (r["name"] == region)
      for (const auto& t : r["tests"])
        if (t["host"] == host && t["port"] == port) return t;
  return nullptr;
}

// Counts the UDP datagrams that arrive for one port of the VPN address (an nftables rule in the
// test's private network namespace); removed again at destruction.
class DatagramCounter {
 public:
  static std::unique_ptr<DatagramCounter> Install(int port) {
    std::unique_ptr<DatagramCounter> c(new DatagramCounter());
    const auto rules = fmt::format(
        "table inet {0} {{ chain input {{ type filter hook input priority 0; policy accept; "
        "ip daddr {1} udp dport {2} counter; }}; }}",
        kTable, kVpnAddress, port);
    auto r = testsupport::RunCommand({"nft", rules});
    if (!r || r->exit_status != 0) {
      c->error_ = r ? r->output + r->error_output : r.error().Text();
      return c;
    }
    c->installed_ = true;
    return c;
  }
  ~DatagramCounter() {
    if (installed_) (void)testsupport::RunCommand({"nft", "delete", "table", "inet", kTable});
  }
  const std::string& Error() const { return error_; }
  bool Installed() const { return installed_; }
  // The datagrams counted so far.
  int Count() const {
    auto r = testsupport::RunCommand({"nft", "list", "table", "inet", kTable});
    if (!r || r->exit_status != 0) return -1;
    std::smatch m;
    if (!std::regex_search(r->output, m, std::regex(R"(counter packets (\d+))"))) return -1;
    return std::stoi(m[1].str());
  }

 private:
  static constexpr const char* kTable = "reachmark_udp_refusal_test";
  DatagramCounter() = default;
  bool installed_ = false;
  std::string error_;
};

class UdpRefusalTest : public testsupport::E2ETest<> {
 protected:

  // Runs the program with --json; the document, or null when the output is none.
  Json RunJson() {
    auto run = env_->RunReachmark({"--json", "-d", env_->Domain()});
    EXPECT_TRUE(run) << run.error().Text();
    if (!run) return nullptr;
    EXPECT_EQ(run->exit_status, 0) << run->error_output;
    Json doc = Json::parse(run->output, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << run->output << run->error_output;
    return doc.is_discarded() ? Json(nullptr) : doc;
  }

  // The regions answer: region eu, its UDP endpoint on `udpPort`, its TCP endpoint the live one.
  void RegionsWithUdpPort(int udpPort) {
    env_->SetRegionsAnswer(200, fmt::format(R"({{"regions":[{{"name":"eu","primary":{{"host":"{}","port":{}}},)"
                                            R"("fallback":{{"host":"{}","port":443}}}}]}})",
                                            vpn_, udpPort, vpn_));
  }
};

void Measured(const char* what, const Json& t) {
  std::printf("[ measured ] %s: %s after %d ms, %d control packets sent (%d sent again)\n", what,
              t["ok"].get<bool>() ? "passed" : "failed", t["elapsed_ms"].get<int>(),
              t["control_packets_sent"].get<int>(), t["control_packets_retransmitted"].get<int>());
  std::fflush(stdout);
}

// Nothing listens on the UDP port: the host refuses each hard reset, and the test fails with the
// refusal once the second resend is due, after the second hard reset: 4 s after the first (a
// lower bound the program cannot beat, so it holds on a busy machine), and not by the probe's
// deadline (whose error would read "context deadline exceeded").
TEST_F(UdpRefusalTest, DeadUdpPortFailsAfterTheSecondHardReset) {
  ASSERT_TRUE(env_->StopOpenVPN("eu", "udp"));
  const Json doc = RunJson();
  const Json t = FindTest(doc, "eu", vpn_, 1194);
  ASSERT_TRUE(t.is_object()) << doc.dump(2);
  Measured("dead udp port", t);
  EXPECT_FALSE(t["ok"].get<bool>());
  ASSERT_TRUE(t["error"].is_string()) << t;
  EXPECT_TRUE(std::regex_match(t["error"].get<std::string>(),
                               std::regex(R"(openvpn handshake error: read udp [0-9.]+:[0-9]+->127\.0\.2\.1:1194: Connection refused)")))
      << t["error"];
  EXPECT_EQ(t["stage"], "openvpn_reset");
  EXPECT_EQ(t["control_packets_sent"], 2) << "the first hard reset and its resend, both refused";
  EXPECT_GE(t["elapsed_ms"].get<int>(), 4000) << "the refusal is final only once the second resend is due";
  const Json tcp = FindTest(doc, "eu", vpn_, 443);
  ASSERT_TRUE(tcp.is_object());
  EXPECT_TRUE(tcp["ok"].get<bool>()) << tcp;
}

// The UDP endpoint's host refuses the first hard reset; a server comes up there right after the
// refusal (a relay to the region's running server), and the resend due 2 s after the first hard
// reset reaches it: the test passes. Explicit order, no sleep: the first datagram is seen arrive
// (and refused), then the server is started.
TEST_F(UdpRefusalTest, ServerThatComesUpAfterTheFirstRefusalPasses) {
  constexpr int kLatePort = 1195;
  RegionsWithUdpPort(kLatePort);
  auto counter = DatagramCounter::Install(kLatePort);
  ASSERT_TRUE(counter->Installed()) << counter->Error();

  std::atomic<bool> done{false};
  std::optional<base::Result<std::unique_ptr<testsupport::LossyUdpRelay>>> relay;
  int countAtStart = 0;
  std::thread late([&] {
    while (!done && (countAtStart = counter->Count()) < 1) {
      std::this_thread::sleep_for(10ms);  // the poll interval of the datagram counter
    }
    if (done) return;
    auto o = testsupport::UdpRelayOptions::To(1194, 0.0);
    o.listen_host = kVpnAddress;
    o.listen_port = kLatePort;
    o.target_host = kVpnAddress;
    relay = testsupport::LossyUdpRelay::Start(o);
  });
  const Json doc = RunJson();
  done = true;
  late.join();

  ASSERT_TRUE(relay.has_value()) << "no datagram reached the port";
  ASSERT_TRUE(*relay) << relay->error().Text();
  EXPECT_EQ(countAtStart, 1) << "the server came up after the first hard reset and before the resend";
  const Json t = FindTest(doc, "eu", vpn_, kLatePort);
  ASSERT_TRUE(t.is_object()) << doc.dump(2);
  Measured("udp server up after the first refusal", t);
  std::printf("[ measured ] datagrams at the port: %d when the server came up, %d in all; the relay passed %llu to the "
              "server and %llu back\n",
              countAtStart, counter->Count(), static_cast<unsigned long long>((**relay)->ForwardedToServer()),
              static_cast<unsigned long long>((**relay)->ForwardedToClient()));
  EXPECT_TRUE(t["ok"].get<bool>()) << t;
  EXPECT_EQ(t["stage_reached"], "data_keys");
  EXPECT_GE(t["control_packets_retransmitted"].get<int>(), 1) << "the refused hard reset was sent again";
  EXPECT_GE((**relay)->ForwardedToServer(), 1u);
  EXPECT_GE(t["elapsed_ms"].get<int>(), 2000) << "the resend, due 2 s after the first hard reset, was answered";
}

}  // namespace
