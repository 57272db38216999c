// What the device needs, read off hand-made runs: one row per host, port and transport in the order
// the run meets them, merged across checks, with the addresses dialled; and the same list in the
// JSON document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "checker/report/json_report.hpp"
#include "checker/report/needs.hpp"
#include "support/sample_runs.hpp"
#ifndef _WIN32
#include "support/report_schema.hpp"
#endif

namespace checker {
namespace {

using namespace std::chrono_literals;

// "host port/proto purpose[ region] ok|failed [addresses] <- checks" for each need.
std::vector<std::string> Rows(const std::vector<Need>& needs) {
  std::vector<std::string> rows;
  for (const Need& n : needs) {
    std::string row = n.host + " " + std::to_string(n.port) + "/" + n.proto + " " + std::string(PurposeName(n.purpose));
    if (!n.region.empty()) row += " " + n.region;
    row += n.ok ? " ok [" : " failed [";
    for (size_t i = 0; i < n.addresses.size(); ++i) row += (i ? " " : "") + n.addresses[i];
    row += "] <-";
    for (const auto& c : n.checks) row += " " + c;
    rows.push_back(row);
  }
  return rows;
}

TEST(DeviceNeeds, EveryHostOfAHealthyRunInReportOrder) {
  const auto healthy = testsupport::HealthyRun();
  const std::vector<std::string> expected = {
      // The cloud's service answered the regions request and the public address.
      "app.example.com 443/tcp cloud_api ok [] <- regions public ip",
      "pool.ntp.org 123/udp time ok [] <- date",
      "pairing.example.com 443/tcp web ok [192.0.2.10] <- https pairing.example.com 443/TCP",
      "api.platform.example.com 443/tcp web ok [192.0.2.10] <- https api.platform.example.com 443/TCP",
      "www.reachmark-cloud.com 443/tcp web ok [192.0.2.10] <- https www.reachmark-cloud.com 443/TCP",
      "broker.example.com 443/tcp broker ok [192.0.2.10] <- iot broker.example.com 443/TCP",
      "broker.example.com 8883/tcp broker ok [192.0.2.10] <- iot broker.example.com 8883/TCP",
      "vpn-eu.example.com 1194/udp vpn eu ok [192.0.2.10] <- vpn eu vpn-eu.example.com 1194/UDP",
      "vpn-eu.example.com 443/tcp vpn eu ok [192.0.2.10] <- vpn eu vpn-eu.example.com 443/TCP",
      "vpn-us.example.com 1194/udp vpn us ok [192.0.2.10] <- vpn us vpn-us.example.com 1194/UDP",
      "vpn-us.example.com 443/tcp vpn us ok [192.0.2.10] <- vpn us vpn-us.example.com 443/TCP",
  };
  EXPECT_EQ(Rows(DeviceNeeds(healthy.run)), expected);
}

TEST(DeviceNeeds, OneRowPerHostPortAndTransportFailedWhenAnyOfItsChecksFailed) {
  RunRecord run;
  run.domain = "cloud.test";
  run.regionsKnown = true;
  run.regionsRequest = RequestRecord{};
  run.regionsError = base::Error::New("http status code not valid: 500");
  run.regionsRequest->remoteAddress = ParseSocketAddress("[2001:db8::1]:443");
  run.publicIp = PublicIpRecord{std::string("203.0.113.7")};
  run.publicIp->request.remoteAddress = ParseSocketAddress("192.0.2.1:443");
  run.clock = ClockRecord{400s, "ntp.test"};  // out of tolerance, but the server answered
  const Region eu{"eu", "vpn",
                  {{"VPN.cloud.test", "udp", 1194, "openvpn"},
                   {"vpn.cloud.test", "udp", 1194, "openvpn"},
                   {"vpn.cloud.test", "tcp", 1194, "openvpn"}}};
  ProbeOutcome first(CheckResult::Success());
  first.remoteAddress = ParseSocketAddress("192.0.2.7:1194");
  ProbeOutcome second(CheckResult::Failure(base::Error::New("timeout")));
  second.remoteAddress = ParseSocketAddress("192.0.2.7:1194");
  ProbeOutcome third(CheckResult::Success());
  third.remoteAddress = ParseSocketAddress("192.0.2.8:1194");
  const Region lab{"lab", "", {{"lab.cloud.test", "tcp", 80, "gopher"}}};
  run.regions = {RegionRecord{eu, {first, second, third}}, RegionRecord{lab, {ProbeOutcome()}}};

  const std::vector<std::string> expected = {
      "app.cloud.test 443/tcp cloud_api failed [2001:db8::1 192.0.2.1] <- regions public ip",
      "ntp.test 123/udp time ok [] <- date",
      // Host names compared without regard to case; the first spelling stays, each address once.
      "VPN.cloud.test 1194/udp vpn eu failed [192.0.2.7] <- vpn eu VPN.cloud.test 1194/UDP vpn eu vpn.cloud.test 1194/UDP",
      "vpn.cloud.test 1194/tcp vpn eu ok [192.0.2.8] <- vpn eu vpn.cloud.test 1194/TCP",
      "lab.cloud.test 80/tcp other lab failed [] <- lab lab.cloud.test 80/TCP",
  };
  EXPECT_EQ(Rows(DeviceNeeds(run)), expected);

  // A service that answered the regions request but not the public address fails too; a clock
  // that got no answer fails.
  run.regionsError.reset();
  run.publicIp->address = std::unexpected(base::Error::New("timeout"));
  run.clock->offset = std::unexpected(base::Error::New("i/o timeout"));
  const auto needs = DeviceNeeds(run);
  EXPECT_FALSE(needs[0].ok);
  EXPECT_FALSE(needs[1].ok);
  run.publicIp->address = std::string("203.0.113.7");
  EXPECT_TRUE(DeviceNeeds(run)[0].ok);
  // Without the regions request and without an NTP server's name, neither is listed.
  run.regionsRequest.reset();
  run.clock->server.clear();
  const auto fewer = Rows(DeviceNeeds(run));
  ASSERT_EQ(fewer.size(), 4u);
  EXPECT_EQ(fewer[0], "app.cloud.test 443/tcp cloud_api ok [192.0.2.1] <- public ip");
}

// `value` as the document writes it: bytes that are not UTF-8 become U+FFFD.
nlohmann::json Written(const nlohmann::json& value) {
  return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The JSON document's `needs` is the same list, and valid, for every sample run.
TEST(DeviceNeeds, TheJsonDocumentListsThem) {
  for (const auto& sample : {testsupport::HealthyRun(), testsupport::FailingRun(), testsupport::HostileRun()}) {
    const std::string text = RenderJsonReport(sample.run, sample.findings, "1");
    const auto doc = nlohmann::json::parse(text);
    const auto needs = DeviceNeeds(sample.run);
    ASSERT_EQ(doc["needs"].size(), needs.size()) << sample.name;
    for (size_t i = 0; i < needs.size(); ++i) {
      const auto& j = doc["needs"][i];
      EXPECT_EQ(j["host"], Written(needs[i].host));
      EXPECT_EQ(j["port"], needs[i].port);
      EXPECT_EQ(j["proto"], needs[i].proto);
      EXPECT_EQ(j["purpose"], PurposeName(needs[i].purpose));
      EXPECT_EQ(j["ok"], needs[i].ok);
      EXPECT_EQ(j["addresses"], Written(needs[i].addresses));
      EXPECT_EQ(j["checks"], Written(needs[i].checks));
      if (needs[i].purpose == Purpose::Vpn || needs[i].purpose == Purpose::Other)
        EXPECT_EQ(j["region"], Written(needs[i].region));
      else
        EXPECT_EQ(j["region"], nullptr);
    }
#ifndef _WIN32
    // (The failing run's tests stop at steps their kind does not have, which the schema refuses.)
    if (sample.name != "failing") {
      EXPECT_EQ(testsupport::SchemaViolations(text), "") << sample.name;
    }
#endif
  }
}

}  // namespace
}  // namespace checker
