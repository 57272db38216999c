// The evidence the probes gather beside their verdicts, against real refusals: ICMP errors from
// the socket's error queue (a closed port, an nftables reject, an administrative prohibition),
// what TCP connects report for an ICMP unreachable and for this computer's own firewall, and the
// small-segment retry of a TLS handshake behind a path that drops large packets.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include <array>
#include <fstream>
#include <iterator>
#include <vector>

#include <chrono>
#include <memory>
#include <string>

#include "checker/probes/clock_check.hpp"
#include "checker/probes/dial.hpp"
#include "checker/probes/https_probe.hpp"
#include "checker/probes/tcp_probe.hpp"
#include "platform/icmp.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// An nftables table of the test's own, in its private network namespace; removed at the end.
class NftTable {
 public:
  NftTable(std::string name, const std::string& chains) : name_(std::move(name)) {
    auto r = testsupport::RunCommand({"nft", fmt::format("table inet {} {{ {}; }}", name_, chains)});
    if (!r) error_ = r.error().Text();
    else if (r->exit_status != 0) error_ = r->output + r->error_output;
  }
  ~NftTable() {
    if (error_.empty()) (void)testsupport::RunCommand({"nft", "delete", "table", "inet", name_});
  }
  const std::string& Error() const { return error_; }

 private:
  std::string name_;
  std::string error_;
};

class Evidence : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = testsupport::RequirePrivateNetworkNamespace();
    if (!ns) GTEST_SKIP() << ns.error().Text();
  }
  static std::uint16_t Port(const char* proto) {
    auto p = testsupport::FreePort(proto);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : 0;
  }
};

const std::uint8_t kByte[] = {0x38};

TEST_F(Evidence, IcmpPortUnreachableOfAClosedUdpPort) {
  const auto port = Port("udp");
  auto e = platform::IcmpErrorForDatagram(asio::ip::make_address("127.0.0.1"), port, kByte, 10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, 3);
  EXPECT_EQ(e->code, 3);
  EXPECT_FALSE(e->v6);
  EXPECT_EQ(e->source, asio::ip::make_address("127.0.0.1"));
}

TEST_F(Evidence, IcmpOfAFirewallsRejects) {
  const auto port = Port("udp");
  // A service is up on the port: only the rules refuse.
  asio::io_context io;
  asio::ip::udp::socket service(io, {asio::ip::make_address_v4("127.0.0.1"), port});
  struct Case {
    const char* reject;
    int code;
    bool prohibited;
  };
  const Case cases[] = {
      {"reject", 3, false},
      {"reject with icmp type admin-prohibited", 13, true},
      {"reject with icmp type host-prohibited", 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reject);
    NftTable table("reachmark_evidence_udp",
                   fmt::format("chain input {{ type filter hook input priority 0; udp dport {} {}; }}", port, c.reject));
    ASSERT_EQ(table.Error(), "");
    auto e = checker::IcmpAfterRefusal(checker::SocketAddress{asio::ip::make_address("127.0.0.1"), port}, kByte, 10s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, 3);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->AdministrativelyProhibited(), c.prohibited);
  }
  // Without the rules the service takes the datagram: no ICMP error (the wait ends with the datagram).
  std::array<std::uint8_t, 16> buffer{};
  auto none = platform::IcmpErrorForDatagram(asio::ip::make_address("127.0.0.1"), port, kByte, 1s);
  EXPECT_FALSE(none);
  service.non_blocking(true);
  std::error_code ec;
  EXPECT_EQ(service.receive(asio::buffer(buffer), 0, ec), 1u) << ec.message();
}

TEST_F(Evidence, RefusedNtpQueryKeepsItsIcmpError) {
  const auto port = Port("udp");
  checker::NtpOptions options;
  options.server = "127.0.0.1";
  options.port = port;
  options.timeout = 30s;  // bounds a hang only: the refusal ends it at once
  checker::NtpTrace trace;
  auto offset = checker::QueryClockOffset(options, &trace);
  ASSERT_FALSE(offset);
  EXPECT_EQ(checker::FailureOf(offset.error()), checker::FailureCode::ConnectionRefused) << offset.error().Text();
  ASSERT_TRUE(trace.icmp);
  EXPECT_EQ(trace.icmp->type, 3);
  EXPECT_EQ(trace.icmp->code, 3);
}

// This computer's own firewall (an output rule that drops) fails the send itself with EPERM.
// (A TCP connect behind such a rule is not told: Linux retransmits the SYN until it times out.)
TEST_F(Evidence, NtpQueryDroppedByThisComputersFirewall) {
  const auto port = Port("udp");
  NftTable table("reachmark_evidence_out",
                 fmt::format("chain output {{ type filter hook output priority 0; udp dport {} drop; }}", port));
  ASSERT_EQ(table.Error(), "");
  checker::NtpOptions options;
  options.server = "127.0.0.1";
  options.port = port;
  options.timeout = 30s;  // bounds a hang only
  auto offset = checker::QueryClockOffset(options);
  ASSERT_FALSE(offset);
  EXPECT_EQ(checker::FailureName(checker::FailureOf(offset.error())),
            checker::FailureName(checker::FailureCode::BlockedLocally))
      << offset.error().Text();
}

TEST_F(Evidence, TcpConnectsOfUnreachableAndRejectedPorts) {
  const auto port = Port("tcp");
  struct Case {
    const char* chain;
    checker::FailureCode want;
  };
  const Case cases[] = {
      {"chain input { type filter hook input priority 0; tcp dport %d reject with icmp type host-unreachable; }",
       checker::FailureCode::Unreachable},
      {"chain input { type filter hook input priority 0; tcp dport %d reject with icmp type admin-prohibited; }",
       checker::FailureCode::Unreachable},
      {"chain input { type filter hook input priority 0; tcp dport %d reject with tcp reset; }",
       checker::FailureCode::ConnectionRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    std::string chain = c.chain;
    chain.replace(chain.find("%d"), 2, std::to_string(port));
    NftTable table("reachmark_evidence_tcp", chain);
    ASSERT_EQ(table.Error(), "");
    checker::TcpProbeOptions options;
    options.timeout = 30s;  // bounds a hang only
    const auto outcome = checker::ProbeTCP("127.0.0.1", port, options);
    ASSERT_FALSE(outcome.result.ok);
    EXPECT_EQ(checker::FailureName(outcome.Failure().value()), checker::FailureName(c.want))
        << outcome.result.error->Text();
    EXPECT_EQ(outcome.stage, checker::Stage::Connect);
  }
}

// A TLS server whose first flight is larger than 1400 bytes (a 4096-bit key), behind a rule that
// drops every packet above 1400 bytes: the handshake stalls; with 1200-byte segments it passes.
TEST_F(Evidence, StalledHandshakeRetriedWithSmallSegments) {
  testsupport::TempDir dir;
  const std::string key = (dir.Path() / "key.pem").string();
  const std::string cert = (dir.Path() / "cert.pem").string();
  auto made = testsupport::RunCommandOk({"openssl", "req", "-x509", "-newkey", "rsa:4096", "-nodes", "-keyout", key,
                                         "-out", cert, "-days", "2", "-subj", "/CN=mtu.test"});
  ASSERT_TRUE(made) << made.error().Text();
  // Loopback sends every segment alone, as a link does (no bundles larger than a segment).
  auto gso = testsupport::RunCommandOk({"ip", "link", "set", "lo", "gso_max_segs", "1"});
  ASSERT_TRUE(gso) << gso.error().Text();
  const auto port = Port("tcp");
  auto server = testsupport::ChildProcess::Spawn(
      {"openssl", "s_server", "-quiet", "-accept", std::to_string(port), "-cert", cert, "-key", key},
      dir.Path() / "s_server.log");
  ASSERT_TRUE(server) << server.error().Text();
  // Wait (bounded) until it accepts connections.
  checker::TcpProbeOptions tcp;
  tcp.timeout = 2s;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!checker::ProbeTCP("127.0.0.1", port, tcp).result.ok && std::chrono::steady_clock::now() < until) {
  }
  NftTable table("reachmark_evidence_mtu",
                 fmt::format("chain output {{ type filter hook output priority 0; tcp sport {} meta length > 1400 drop; }}",
                             port));
  ASSERT_EQ(table.Error(), "");

  checker::HttpsProbeOptions options;
  options.systemRoots = false;
  options.timeout = 3s;               // the stall ends the first try here
  options.smallSegmentTimeout = 30s;  // bounds a hang only
  const auto outcome = checker::ProbeHTTPS("127.0.0.1", port, options);
  ASSERT_FALSE(outcome.result.ok);
  EXPECT_EQ(outcome.stage, checker::Stage::TLSHandshake);
  EXPECT_EQ(outcome.Failure(), checker::FailureCode::Timeout);
  ASSERT_TRUE(outcome.smallSegments);
  EXPECT_TRUE(outcome.smallSegments->supported);
  EXPECT_TRUE(outcome.smallSegments->succeeded);
  EXPECT_EQ(outcome.smallSegments->segmentSize, 1200);
}

// A server that sends its leaf without the intermediate that issued it; the leaf names where its
// issuer can be fetched (over http): the chain reaches the cloud's root once it is fetched.
TEST_F(Evidence, MissingIntermediateFetchedFromTheLeafsIssuerAddress) {
  testsupport::TempDir dir;
  auto at = [&](const char* name) { return (dir.Path() / name).string(); };
  const auto httpPort = Port("tcp");
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(at(name)) << text;
  };
  write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  write("leaf.ext", fmt::format("subjectAltName=IP:127.0.0.1\nauthorityInfoAccess=caIssuers;URI:http://127.0.0.1:{}/int.der\n",
                                httpPort));
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("root.key"), "-out", at("root.pem"),
       "-days", "2", "-subj", "/CN=Test Cloud Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("int.key"), "-out", at("int.csr"), "-subj",
       "/CN=Test Intermediate"},
      {"openssl", "x509", "-req", "-in", at("int.csr"), "-CA", at("root.pem"), "-CAkey", at("root.key"),
       "-CAcreateserial", "-out", at("int.pem"), "-days", "2", "-extfile", at("ca.ext")},
      {"openssl", "x509", "-in", at("int.pem"), "-outform", "DER", "-out", at("int.der")},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("leaf.key"), "-out", at("leaf.csr"), "-subj",
       "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", at("leaf.csr"), "-CA", at("int.pem"), "-CAkey", at("int.key"),
       "-CAcreateserial", "-out", at("leaf.pem"), "-days", "2", "-extfile", at("leaf.ext")},
  };
  for (const auto& step : steps) {
    auto r = testsupport::RunCommandOk(step);
    ASSERT_TRUE(r) << r.error().Text();
  }
  const auto tlsPort = Port("tcp");
  auto tls = testsupport::ChildProcess::Spawn({"openssl", "s_server", "-quiet", "-accept", std::to_string(tlsPort),
                                               "-cert", at("leaf.pem"), "-key", at("leaf.key")},
                                              dir.Path() / "s_server.log");
  ASSERT_TRUE(tls) << tls.error().Text();
  auto http = testsupport::ChildProcess::Spawn({"python3", "-m", "http.server", "--bind", "127.0.0.1",
                                                std::to_string(httpPort), "--directory", dir.Path().string()},
                                               dir.Path() / "http.log");
  ASSERT_TRUE(http) << http.error().Text();
  checker::TcpProbeOptions tcp;
  tcp.timeout = 2s;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((!checker::ProbeTCP("127.0.0.1", tlsPort, tcp).result.ok ||
          !checker::ProbeTCP("127.0.0.1", httpPort, tcp).result.ok) &&
         std::chrono::steady_clock::now() < until) {
  }
  std::ifstream rootFile(at("root.pem"));
  const std::string root((std::istreambuf_iterator<char>(rootFile)), std::istreambuf_iterator<char>());

  checker::HttpsProbeOptions options;
  options.embeddedRoot = root;
  options.systemRoots = false;
  options.timeout = 30s;             // bounds a hang only
  options.issuerFetchTimeout = 30s;  // the same
  const auto outcome = checker::ProbeHTTPS("127.0.0.1", tlsPort, options);
  ASSERT_FALSE(outcome.result.ok);
  EXPECT_EQ(outcome.Failure(), checker::FailureCode::TlsUnknownAuthority) << outcome.result.error->Text();
  const auto& facts = std::get<checker::HttpsFacts>(outcome.facts);
  ASSERT_TRUE(facts.missingIntermediateRoot);
  EXPECT_EQ(*facts.missingIntermediateRoot, checker::RootKind::Cloud);
  ASSERT_TRUE(facts.certificate);
  EXPECT_TRUE(facts.certificate->notBefore);
}

}  // namespace
