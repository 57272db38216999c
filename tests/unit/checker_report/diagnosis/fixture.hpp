#pragma once
// Hand-made run records for the diagnosis's tests: a healthy network, the
// ways to break one of its checks, and a table row that names the findings a
// run must give (and, in its guards, what it must not say).
//
// Each family of rules has its table in a file of its own; the rows run
// through one test (DiagnoseTable.FindsExactlyItsFindings), and every table
// is registered, so that a test can see that together they give every code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checker/report/diagnosis/diagnosis.hpp"
#include "checker/report/failure.hpp"
#include "checker/report/report_model.hpp"

namespace checker::diagnosistest {

using namespace std::chrono_literals;

// The run's start, in this computer's clock.
inline const std::chrono::sys_seconds kStart = std::chrono::sys_days{std::chrono::year{2027} / 1 / 3} + 10h;

ProbeOutcome Ok();
SocketAddress At(const char* ip, std::uint16_t port);
ProbeOutcome Failed(FailureCode code, Stage stage);
base::Error Error(FailureCode code);
ChainEnd RootEnd(RootKind kind, std::string subject);
// A leaf for `host`, valid from 30 days before the run to a year after it.
CertificateFacts Leaf(const std::string& host, const std::string& issuer = "CN=Cloud Root");
ProbeOutcome Https(const std::string& host);
ProbeOutcome Vpn(const std::string& transport, const std::string& host);
// A VPN region of the cloud: UDP 1194 and TCP 443 at vpn-<name>.cloud.test.
RegionRecord VpnRegion(const std::string& name);
// A network where every check passes: two web hosts, the broker's two ports,
// one VPN region over UDP and TCP.
RunRecord Healthy();

ProbeOutcome& Web(RunRecord& r, int i);
HttpsFacts& WebFacts(RunRecord& r, int i);
ProbeOutcome& Broker(RunRecord& r, int i);
ProbeOutcome& VpnUdp(RunRecord& r, int region = 2);
ProbeOutcome& VpnTcp(RunRecord& r, int region = 2);
OpenVPNFacts& VpnFacts(ProbeOutcome& o);

// A check's failure that keeps the facts (and address) it saw.
void Fail(ProbeOutcome& o, FailureCode code, Stage stage);
void FailWeb(RunRecord& r, int i, FailureCode code, Stage stage);
// Every test of every region fails with `code` at `stage`.
void FailAllTests(RunRecord& r, FailureCode code, Stage stage);
// The UDP endpoint gets no answer to its hard reset.
void UdpSilent(RunRecord& r, int region = 2);
// The UDP endpoint's datagrams draw an ICMP error from `source`.
void UdpIcmp(RunRecord& r, int type, int code, std::string source);
// Both web hosts answer with a certificate whose chain ends at `end`.
void WebChainsTo(RunRecord& r, ChainEnd end);
void ClockOff(RunRecord& r, std::chrono::seconds offset);
void NtpFails(RunRecord& r, FailureCode code);

struct Case {
  const char* name;
  std::function<void(RunRecord&)> change;
  std::vector<std::string> codes;          // "code/severity", in order
  std::vector<std::string> evidence = {};  // of the first finding, when given
  std::string summaryHas = "";             // a piece of the first finding's summary
  std::string nowhere = "";                // a piece that no finding's text may have
  std::string somewhere = "";              // a piece that some finding's summary has
};

// Test lists show a row by its name.
void PrintTo(const Case& c, std::ostream* out);
// The row's name as a test name: letters and digits, '_' for the rest.
std::string CaseName(const ::testing::TestParamInfo<Case>& info);

// "code/severity" of each finding, in order.
std::vector<std::string> CodesOf(const std::vector<Finding>& findings);

// Every family's table, as registered.
std::vector<std::span<const Case>>& CaseTables();
// Registers a family's table; the value is for a namespace-scope constant.
bool RegisterCases(std::span<const Case> table);

class DiagnoseTable : public ::testing::TestWithParam<Case> {};

inline const std::string kUdp = "vpn eu vpn-eu.cloud.test 1194/UDP";
inline const std::string kTcp = "vpn eu vpn-eu.cloud.test 443/TCP";
inline const std::string kPairing = "https pairing.cloud.test 443/TCP";
inline const std::string kApi = "https api.cloud.test 443/TCP";
inline const std::string kBroker443 = "iot broker.cloud.test 443/TCP";
inline const std::string kBroker8883 = "iot broker.cloud.test 8883/TCP";

}  // namespace checker::diagnosistest
