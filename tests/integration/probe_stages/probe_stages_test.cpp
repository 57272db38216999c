// Where the OpenVPN probe stops, and what it saw, against real causes on loopback: a silent UDP
// endpoint, a server whose certificate chains to another root, servers that cannot agree on TLS,
// and real OpenVPN 2.6 servers that accept or reject the credentials. Each outcome is also read
// back from the JSON document the report writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "checker/probes/cert_details.hpp"
#include "checker/probes/openvpn_probe.hpp"
#include "checker/report/json_report.hpp"
#include "checker/report/time_text.hpp"
#include "support/netns.hpp"
#include "support/openvpn_server.hpp"
#include "support/openvpn_server_test.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace checker {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::OpenVPNServer;
using testsupport::OpenVPNServerOptions;

// Far above what a handshake on loopback takes, far below the 60 s of a release.
constexpr auto kDeadline = 15s;

CertificateFacts FactsOfPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  CertificateFacts facts = CertificateFactsOf(cert);
  X509_free(cert);
  return facts;
}

// The test's entry in the JSON document of a run that made only this test.
Json AsJson(const std::string& host, int port, const std::string& proto, const ProbeOutcome& outcome) {
  RunRecord run;
  run.domain = "cloud.test";
  run.regions = {RegionRecord{Region{"eu", "vpn", {{host, proto, port, "openvpn"}}}, {outcome}}};
  return Json::parse(RenderJsonReport(run, {}, "1.3.1"))["regions"][0]["tests"][0];
}

// A socket of `type` bound to a free port of 127.0.0.1 (in `port`); -1 when that fails.
int BoundToLoopback(int type, int& port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

class ProbeStagesTest : public testsupport::OpenVPNServerTest {
 protected:
  ProbeOutcome Probe(const std::string& host, int port, const std::string& proto, const std::string& ca,
                     std::chrono::nanoseconds deadline = kDeadline) {
    OpenVPNProbeOptions options;
    options.deadline = deadline;
    options.caPEM = ca;
    return ProbeOpenVPN(host, port, proto, options);
  }
};

// A UDP port that is bound but never answers (no refusal comes either): the hard reset goes out
// and nothing comes back, so the probe stops at "openvpn_reset" when its deadline ends it.
TEST_F(ProbeStagesTest, SilentUdpEndpointStopsAtTheReset) {
  int port = 0;
  const int fd = BoundToLoopback(SOCK_DGRAM, port);
  ASSERT_GE(fd, 0);

  const auto outcome = Probe("127.0.0.1", port, "udp", "unused", 2s);
  close(fd);
  EXPECT_FALSE(outcome.result.ok);
  const Json t = AsJson("127.0.0.1", port, "udp", outcome);
  EXPECT_EQ(t["error"], "openvpn handshake error: context deadline exceeded");
  EXPECT_EQ(t["stage"], "openvpn_reset");
  EXPECT_EQ(t["stage_reached"], "connect");
  EXPECT_EQ(t["remote_address"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(t["auth"], nullptr);
  EXPECT_EQ(t["server_certificate"], nullptr);
  EXPECT_EQ(t["tls_version"], nullptr);
  EXPECT_GE(t["control_packets_sent"].get<int>(), 1);
  EXPECT_EQ(t["control_packets_received"], 0);
}

// Ctrl+C during a handshake: a TCP endpoint that accepts and reads but never answers holds the probe
// in its hard reset; the stop ends the probe at once, failed and cancelled, and the probe itself
// closes the connection (the peer reads its end while this process still runs).
TEST_F(ProbeStagesTest, StopEndsTheProbeAndClosesItsConnection) {
  int port = 0;
  const int listener = BoundToLoopback(SOCK_STREAM, port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 1), 0);

  std::stop_source stop;
  std::optional<ProbeOutcome> outcome;
  std::chrono::steady_clock::time_point stopped, ended;
  std::thread probe([&] {
    OpenVPNProbeOptions options;
    options.deadline = kDeadline;
    options.caPEM = "unused";
    options.stop = stop.get_token();
    outcome = ProbeOpenVPN("127.0.0.1", port, "tcp", options);
    ended = std::chrono::steady_clock::now();
  });
  // The client's hard reset has arrived: the probe waits for the answer.
  pollfd waiting{listener, POLLIN, 0};
  const int connected = poll(&waiting, 1, 10'000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  pollfd reset{connected, POLLIN, 0};
  const bool gotReset = connected >= 0 && poll(&reset, 1, 10'000) == 1;
  char buffer[512];
  if (gotReset) (void)recv(connected, buffer, sizeof buffer, 0);
  stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  probe.join();
  close(listener);
  ASSERT_TRUE(gotReset);

  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->result.ok);
  ASSERT_TRUE(outcome->result.error.has_value());
  EXPECT_EQ(outcome->result.error->Text(), "openvpn handshake error: context canceled");
  // Generous, and far below the deadline that would otherwise have ended it.
  EXPECT_LT(ended - stopped, kDeadline / 3);
  // The connection was closed by the probe: its end is there to read now (data first, if any).
  ssize_t n = 1;
  for (int i = 0; i < 100 && n > 0; ++i) {
    pollfd closing{connected, POLLIN, 0};
    n = poll(&closing, 1, 5'000) == 1 ? recv(connected, buffer, sizeof buffer, 0) : -1;
  }
  EXPECT_EQ(n, 0) << "the probe's connection is still open";
  close(connected);
}

// The server's certificate chains to a root other than the one trusted: the probe stops at
// "certificate", and the report still shows the certificate the server presented.
TEST_F(ProbeStagesTest, ServerOfAnotherRootStopsAtTheCertificate) {
  for (const std::string proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    auto server = StartServer(proto == "udp" ? OpenVPNServerOptions::Udp() : OpenVPNServerOptions::Tcp());
    ASSERT_TRUE(server);
    const auto outcome = Probe(server->Host(), server->Port(), proto, server->WrongCAPem());
    EXPECT_FALSE(outcome.result.ok);
    const Json t = AsJson(server->Host(), server->Port(), proto, outcome);
    EXPECT_EQ(t["error"],
              "openvpn handshake error: handshake failure: cannot verify chain: self-signed certificate in certificate chain");
    EXPECT_EQ(t["stage"], "certificate");
    EXPECT_EQ(t["stage_reached"], "openvpn_reset");
    EXPECT_EQ(t["transport"], proto);
    const CertificateFacts want = FactsOfPem(server->ServerCertPem());
    ASSERT_FALSE(want.commonName.empty());
    EXPECT_EQ(t["server_certificate"]["common_name"], want.commonName);
    EXPECT_EQ(t["server_certificate"]["subject"], want.subject);
    EXPECT_EQ(t["server_certificate"]["issuer"], "CN=Reachmark Test Root CA,O=Reachmark Test,C=NL");
    EXPECT_EQ(t["server_certificate"]["expiry"], RFC3339(*want.expiry));
    EXPECT_EQ(t["tls_version"], nullptr) << "the handshake did not complete";
    EXPECT_EQ(t["auth"], nullptr);
  }
}

// Servers with which no TLS session comes about stop at "tls_handshake": one that speaks TLS 1.1
// at most, and one that offers only a TLS 1.3 cipher suite the client does not, and so aborts
// the handshake with an alert. Both end the probe at once, not at its deadline.
TEST_F(ProbeStagesTest, ServerWithoutACommonTLSSessionStopsAtTheHandshake) {
  struct Case {
    const char* name;
    std::vector<std::string> config;
    std::string error;  // a pattern for the whole error text
  };
  const std::vector<Case> cases = {
      {"TLS 1.1 at most", {"tls-version-max 1.1", "tls-cipher DEFAULT:@SECLEVEL=0"},
       "openvpn handshake error: handshake failure: negotiated protocol version too old: TLSv1.1"},
      // The server ends the connection after its alert: the client may meet the end first.
      {"no common cipher suite", {"tls-version-min 1.3", "tls-ciphersuites TLS_AES_128_CCM_8_SHA256"},
       "openvpn handshake error: (handshake failure: .*|EOF)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = OpenVPNServerOptions::Tcp();
    o.extra_config = c.config;
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = Probe(server->Host(), server->Port(), "tcp", server->CAPem());
    EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline / 2) << "the failure, not the deadline, ended it";
    EXPECT_FALSE(outcome.result.ok);
    const Json t = AsJson(server->Host(), server->Port(), "tcp", outcome);
    ASSERT_TRUE(t["error"].is_string()) << t;
    EXPECT_TRUE(std::regex_match(t["error"].get<std::string>(), std::regex(c.error))) << t["error"];
    EXPECT_EQ(t["stage"], "tls_handshake");
    EXPECT_EQ(t["stage_reached"], "openvpn_reset");
    EXPECT_EQ(t["tls_version"], nullptr);
    EXPECT_EQ(t["server_certificate"], nullptr) << "no certificate was judged";
  }
}

// Real servers that answer the push request: with a push reply when they accept the
// credentials, with AUTH_FAILED when they refuse them. Both are a success; only the first
// pushes the tunnel's address, peer id and cipher.
TEST_F(ProbeStagesTest, PushReplyOrAuthFailedBothSucceed) {
  for (const bool accept : {true, false}) {
    for (const std::string proto : {"udp", "tcp"}) {
      SCOPED_TRACE(std::string(accept ? "accepting " : "rejecting ") + proto);
      auto o = proto == "udp" ? OpenVPNServerOptions::Udp() : OpenVPNServerOptions::Tcp();
      o.accept_credentials = accept;
      auto server = StartServer(o);
      ASSERT_TRUE(server);
      const auto outcome = Probe(server->Host(), server->Port(), proto, server->CAPem());
      EXPECT_TRUE(outcome.result.ok) << (outcome.result.error ? outcome.result.error->Text() : "");
      const Json t = AsJson(server->Host(), server->Port(), proto, outcome);
      EXPECT_EQ(t["ok"], true);
      EXPECT_EQ(t["error"], nullptr);
      EXPECT_EQ(t["stage"], nullptr);
      EXPECT_EQ(t["stage_reached"], "data_keys");
      EXPECT_EQ(t["remote_address"], fmt::format("{}:{}", server->Host(), server->Port()));
      EXPECT_EQ(t["server_certificate"]["common_name"], FactsOfPem(server->ServerCertPem()).commonName);
      EXPECT_EQ(t["tls_version"], "TLSv1.3");
      EXPECT_TRUE(t["tls_cipher"].is_string() && t["tls_cipher"].get<std::string>().starts_with("TLS_AES_")) << t;
      EXPECT_GE(t["control_packets_sent"].get<int>(), 4);
      EXPECT_GE(t["control_packets_received"].get<int>(), 4);
      if (accept) {
        EXPECT_EQ(t["auth"], "accepted");
        ASSERT_TRUE(t["ifconfig"].is_string()) << t;
        EXPECT_TRUE(std::regex_match(t["ifconfig"].get<std::string>(), std::regex(R"(10\.\d+\.\d+\.\d+ 255\.255\.255\.0)")))
            << t["ifconfig"];
        ASSERT_TRUE(t["peer_id"].is_number_integer()) << t;
        EXPECT_GE(t["peer_id"].get<int>(), 0);
        // The server pushes no cipher to a client that names one and announces no others: it
        // runs the client's.
        EXPECT_EQ(t["data_cipher"], "AES-256-GCM");
        EXPECT_TRUE(server->WaitForLog("PUSH_REPLY", 5s));
        EXPECT_TRUE(server->WaitForLog("Data Channel: Cipher 'AES-256-GCM' initialized", 5s)) << server->LogText();
      } else {
        EXPECT_EQ(t["auth"], "rejected");
        EXPECT_EQ(t["ifconfig"], nullptr);
        EXPECT_EQ(t["peer_id"], nullptr);
        EXPECT_EQ(t["data_cipher"], nullptr);
        EXPECT_TRUE(server->WaitForLog("AUTH_FAILED", 5s));
      }
    }
  }
}

}  // namespace
}  // namespace checker

namespace checker {
namespace {

// The evidence of refused and silent OpenVPN endpoints.
class ProbeEvidenceTest : public testsupport::OpenVPNServerTest {};

// A UDP port that refuses (nothing bound): the refusal's ICMP error comes with the verdict.
TEST_F(ProbeEvidenceTest, RefusedUdpEndpointKeepsItsIcmpError) {
  int port = 0;
  const int fd = BoundToLoopback(SOCK_DGRAM, port);
  ASSERT_GE(fd, 0);
  close(fd);  // the port refuses now
  OpenVPNProbeOptions options;
  options.deadline = 60s;  // bounds a hang only: the refusal ends the probe
  options.caPEM = "unused";
  const auto outcome = ProbeOpenVPN("127.0.0.1", port, "udp", options);
  ASSERT_FALSE(outcome.result.ok);
  EXPECT_EQ(outcome.Failure(), FailureCode::ConnectionRefused) << outcome.result.error->Text();
  ASSERT_TRUE(outcome.icmp);
  EXPECT_EQ(outcome.icmp->type, 3);
  EXPECT_EQ(outcome.icmp->code, 3);
  EXPECT_EQ(outcome.icmp->source, asio::ip::make_address("127.0.0.1"));
}

// A TCP endpoint that accepts every connection and closes it before answering (as a filter that cuts OpenVPN does):
// the probe tries once more within its budget, and the second try is cut too, which tells a rule from a one-off.
TEST_F(ProbeEvidenceTest, ATcpConnectionCutBeforeTheServersAnswerIsTriedOnceMore) {
  int port = 0;
  const int listener = BoundToLoopback(SOCK_STREAM, port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 4), 0);
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    while (!done) {
      pollfd waiting{listener, POLLIN, 0};
      if (poll(&waiting, 1, 100) != 1) continue;
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++accepted;
      close(client);
    }
  });
  OpenVPNProbeOptions options;
  options.deadline = 60s;  // bounds a hang only: each cut ends its try at once
  options.caPEM = "unused";
  const auto outcome = ProbeOpenVPN("127.0.0.1", port, "tcp", options);
  done = true;
  cutter.join();
  close(listener);
  ASSERT_FALSE(outcome.result.ok);
  const auto cut = {FailureCode::ConnectionReset, FailureCode::Eof};
  EXPECT_NE(std::find(cut.begin(), cut.end(), outcome.Failure()), cut.end()) << outcome.result.error->Text();
  ASSERT_TRUE(outcome.secondTry.has_value());
  EXPECT_FALSE(outcome.secondTry->ok);
  ASSERT_TRUE(outcome.secondTry->failure.has_value());
  EXPECT_NE(std::find(cut.begin(), cut.end(), *outcome.secondTry->failure), cut.end());
  EXPECT_EQ(accepted.load(), 2);
}

// A TCP endpoint whose SYNs go unanswered (a listen queue that never completes the connection is
// not portable; an address of the loopback range where nothing is bound answers with a reset, so
// the SYN is dropped by a rule instead): the probe ends at its connect budget, not its deadline.
TEST_F(ProbeEvidenceTest, SilentTcpConnectEndsAtTheConnectBudget) {
  int port = 0;
  const int fd = BoundToLoopback(SOCK_STREAM, port);
  ASSERT_GE(fd, 0);
  close(fd);
  auto rule = testsupport::RunCommand(
      {"nft", "table inet reachmark_probe_evidence { chain input { type filter hook input priority 0; tcp dport " +
                  std::to_string(port) + " drop; }; }"});
  ASSERT_TRUE(rule && rule->exit_status == 0);
  OpenVPNProbeOptions options;
  options.deadline = 120s;
  options.connectTimeout = 2s;
  options.caPEM = "unused";
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = ProbeOpenVPN("127.0.0.1", port, "tcp", options);
  const auto took = std::chrono::steady_clock::now() - start;
  (void)testsupport::RunCommand({"nft", "delete", "table", "inet", "reachmark_probe_evidence"});
  ASSERT_FALSE(outcome.result.ok);
  EXPECT_EQ(outcome.result.error->Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": context deadline exceeded");
  EXPECT_EQ(outcome.stage, Stage::Connect);
  EXPECT_EQ(outcome.Failure(), FailureCode::Timeout);
  EXPECT_LT(took, 60s);  // generous: far below the deadline, whatever the machine's load
}

}  // namespace
}  // namespace checker
