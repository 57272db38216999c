// The data channel against real OpenVPN 2.6 servers on loopback: after the
// tunnel start, ICMPv4 echo requests written through TUN.Write to the
// server's tunnel address come back as echo replies through TUN.Read. The
// server's kernel answers them on its tun device, so every reply proves the
// whole path both ways: keys, packet format, packet ids and the peer id the
// server pushed (a second client's peer id, so that it is not 0).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "checker/probes/openvpn_probe.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/networkio/osdialer.hpp"
#include "ovcore/internal/tun/tun.hpp"
#include "ovcore/tunnel/tunnel.hpp"
#include "support/capture_logger.hpp"
#include "support/openvpn_server.hpp"
#include "support/openvpn_server_test.hpp"
#include "support/udp_relay.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testsupport::OpenVPNServer;
using testsupport::OpenVPNServerOptions;

// ---- ICMPv4 echo -------------------------------------------------------------------------------

uint16_t InternetChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

uint32_t IPv4(const std::string& text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a), 1) << text;
  return ntohl(a.s_addr);
}

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

constexpr size_t kIPHeader = 20;
constexpr uint16_t kEchoID = 0x5249;  // "RI"

// The ICMP message of an echo request with sequence number `seq` and 56 bytes of data.
Bytes EchoMessage(uint16_t seq) {
  Bytes icmp(8 + 56);
  icmp[0] = 8;  // echo request
  Put16(icmp, 4, kEchoID);
  Put16(icmp, 6, seq);
  for (size_t i = 8; i < icmp.size(); i++) icmp[i] = uint8_t(seq * 31 + i);
  Put16(icmp, 2, InternetChecksum(icmp.data(), icmp.size()));
  return icmp;
}

// An IPv4 packet from `src` to `dst` carrying the ICMP message.
Bytes IPv4Packet(uint32_t src, uint32_t dst, const Bytes& icmp, uint16_t id) {
  Bytes p(kIPHeader + icmp.size());
  p[0] = 0x45;
  Put16(p, 2, uint16_t(p.size()));
  Put16(p, 4, id);
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  Put32(p, 12, src);
  Put32(p, 16, dst);
  Put16(p, 10, InternetChecksum(p.data(), kIPHeader));
  std::copy(icmp.begin(), icmp.end(), p.begin() + kIPHeader);
  return p;
}

// The echo reply that answers the request `icmp`: the same message, type 0 and its checksum.
Bytes EchoReplyOf(const Bytes& icmp) {
  Bytes reply = icmp;
  reply[0] = 0;
  Put16(reply, 2, 0);
  Put16(reply, 2, InternetChecksum(reply.data(), reply.size()));
  return reply;
}

// What came back through the tunnel, read as an IPv4 packet carrying ICMP.
struct Received {
  uint32_t src = 0, dst = 0;
  Bytes icmp;
  bool wellFormed = false;  // a 20-byte IPv4 header with a valid checksum, the length exactly the packet's
};
Received Parse(const Bytes& p) {
  Received r;
  if (p.size() < kIPHeader || p[0] != 0x45 || p[9] != 1) return r;
  r.src = uint32_t(p[12]) << 24 | uint32_t(p[13]) << 16 | uint32_t(p[14]) << 8 | p[15];
  r.dst = uint32_t(p[16]) << 24 | uint32_t(p[17]) << 16 | uint32_t(p[18]) << 8 | p[19];
  const size_t total = size_t(p[2]) << 8 | p[3];
  r.wellFormed = total == p.size() && InternetChecksum(p.data(), kIPHeader) == 0;
  r.icmp.assign(p.begin() + kIPHeader, p.begin() + static_cast<long>(std::min(total, p.size())));
  return r;
}

// An IPv4 packet to `dst` that carries an ICMP echo reply with our identifier.
bool IsEchoReplyTo(const Bytes& p, uint32_t dst) {
  if (p.size() < kIPHeader + 8 || (p[0] >> 4) != 4 || p[9] != 1) return false;
  const size_t ihl = size_t(p[0] & 0x0f) * 4;
  if (p.size() < ihl + 8) return false;
  const uint32_t to = uint32_t(p[16]) << 24 | uint32_t(p[17]) << 16 | uint32_t(p[18]) << 8 | p[19];
  return to == dst && p[ihl] == 0 && (uint16_t(p[ihl + 4]) << 8 | p[ihl + 5]) == kEchoID;
}

// ---- the client --------------------------------------------------------------------------------

// Keeps the server's whole answer to the push request.
class PushTracer final : public ovcore::model::HandshakeTracer {
 public:
  void OnDroppedPacket(ovcore::model::Direction, ovcore::model::NegotiationState, const ovcore::model::Packet&) override {}
  void OnIncomingPacket(const ovcore::model::Packet&, ovcore::model::NegotiationState) override {}
  void OnOutgoingPacket(const ovcore::model::Packet&, ovcore::model::NegotiationState, int) override {}
  void OnStateChange(ovcore::model::NegotiationState) override {}
  std::chrono::system_clock::time_point TimeNow() override { return std::chrono::system_clock::now(); }
  void OnPushReply(const ovcore::model::PushReply& reply) override {
    std::lock_guard lock(mu_);
    reply_ = reply;
  }
  std::optional<ovcore::model::PushReply> Reply() const {
    std::lock_guard lock(mu_);
    return reply_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<ovcore::model::PushReply> reply_;
};

struct Client {
  std::shared_ptr<PushTracer> tracer = std::make_shared<PushTracer>();
  base::Result<std::unique_ptr<ovcore::tun::TUN>> tunnel = base::Error::New("not started");
};

// What an echo run saw.
struct EchoRun {
  int answered = 0;
  int retries = 0;  // requests sent again after a read deadline passed without their reply
  int others = 0;   // packets read that were no echo reply to us
  std::chrono::steady_clock::duration took{};
};

// Writes `count` echo requests with sequence numbers 1, 2, ... to `dst` through the tunnel, one
// after the other; each is sent again when its reply has not come within `wait` (a lost request
// or reply), up to `tries` times. Replies to earlier sequence numbers (late ones) are skipped.
// Every reply must be the request's echo reply byte for byte, from `dst` to `src`.
EchoRun Echo(ovcore::tun::TUN& t, uint32_t src, uint32_t dst, int count, std::chrono::milliseconds wait, int tries) {
  EchoRun run;
  const auto started = std::chrono::steady_clock::now();
  Bytes buf(2048);
  for (uint16_t seq = 1; seq <= count; seq++) {
    SCOPED_TRACE(seq);
    const Bytes request = EchoMessage(seq);
    bool answered = false;
    for (int attempt = 0; attempt < tries && !answered; attempt++) {
      if (attempt > 0) run.retries++;
      auto w = t.Write(IPv4Packet(src, dst, request, uint16_t(seq * 16 + attempt)));
      EXPECT_TRUE(w) << w.error().Text();
      if (!w) return run;
      EXPECT_TRUE(t.SetReadDeadline(std::chrono::steady_clock::now() + wait));
      for (;;) {
        auto n = t.Read(buf);
        if (!n) {
          EXPECT_EQ(n.error(), ovcore::tun::ErrDeadlineExceeded) << n.error().Text();
          if (n.error() != ovcore::tun::ErrDeadlineExceeded) return run;
          break;
        }
        const Bytes packet(buf.begin(), buf.begin() + static_cast<long>(*n));
        // The server's kernel also sends its own packets into the tunnel (an IPv6 router
        // solicitation from its tun device, for one): only echo replies to us count.
        if (!IsEchoReplyTo(packet, src)) {
          run.others++;
          continue;
        }
        const Received r = Parse(packet);
        if ((uint16_t(r.icmp[6]) << 8 | r.icmp[7]) < seq) continue;  // a late reply to an earlier request
        EXPECT_TRUE(r.wellFormed);
        EXPECT_EQ(r.src, dst);
        EXPECT_EQ(r.dst, src);
        EXPECT_EQ(r.icmp, EchoReplyOf(request)) << "the echo reply matches the request byte for byte";
        answered = r.icmp == EchoReplyOf(request);
        if (answered) break;
      }
    }
    EXPECT_TRUE(answered) << "no reply after " << tries << " tries";
    if (!answered) break;
    run.answered++;
  }
  run.took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(t.SetReadDeadline({}));
  return run;
}

void Measured(const std::string& what, const EchoRun& run) {
  std::printf("[ measured ] %s: %d echoes answered, %d sent again, %lld ms (%d other packets read)\n", what.c_str(),
              run.answered, run.retries,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(run.took).count()), run.others);
  std::fflush(stdout);
}

class DataPathTest : public testsupport::OpenVPNServerTest {
 protected:
  // An accepting server with these extra config lines. Clients get the same common name (none
  // is checked), so the server must let several of them in at once.
  std::unique_ptr<OpenVPNServer> StartServer(const std::string& proto, std::vector<std::string> extra = {}) {
    auto o = proto == "udp" ? OpenVPNServerOptions::Udp() : OpenVPNServerOptions::Tcp();
    o.accept_credentials = true;
    o.extra_config = std::move(extra);
    o.extra_config.push_back("duplicate-cn");
    return OpenVPNServerTest::StartServer(std::move(o));
  }

  Client Connect(const std::string& host, uint16_t port, const std::string& proto, const OpenVPNServer& server,
                 const std::string& cipher = "AES-256-GCM") {
    Client c;
    auto opts = checker::NewProbeOptions(host, port, proto, server.CAPem());
    opts->Cipher = cipher;
    auto cfg = ovcore::config::NewConfig({ovcore::config::WithOpenVPNOptions(opts),
                                          ovcore::config::WithLogger(logger_),
                                          ovcore::config::WithHandshakeTracer(c.tracer)});
    c.tunnel = ovcore::tunnel::Start(base::Context::WithTimeout(60s), std::make_shared<ovcore::networkio::OSDialer>(), cfg);
    return c;
  }

  // Connects a first client that keeps the server's first peer id, then the client under test,
  // and checks what the server pushed to it.
  struct Pair {
    Client holder, client;
    uint32_t src = 0, dst = 0;  // the client's tunnel address, the server's
  };
  void ConnectSecond(Pair& p, const std::string& host, uint16_t port, const std::string& proto,
                     const OpenVPNServer& server, const std::string& cipher) {
    p.holder = Connect(server.Host(), server.Port(), proto, server, cipher);
    ASSERT_TRUE(p.holder.tunnel) << p.holder.tunnel.error().Text() << "\n" << server.LogText();
    p.client = Connect(host, port, proto, server, cipher);
    ASSERT_TRUE(p.client.tunnel) << p.client.tunnel.error().Text() << "\n" << server.LogText();
    auto reply = p.client.tracer->Reply();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->Accepted()) << reply->kind;
    ASSERT_TRUE(reply->peerID.has_value());
    EXPECT_NE(*reply->peerID, 0) << "the second client's peer id";
    const auto info = (*p.client.tunnel)->session()->TunnelInfo();
    EXPECT_EQ(info.peerID, *reply->peerID);
    ASSERT_FALSE(info.ip.empty());
    auto gateway = reply->Option("route-gateway");
    ASSERT_TRUE(gateway) << "a subnet topology pushes its gateway, the server's tunnel address";
    p.src = IPv4(info.ip);
    p.dst = IPv4(*gateway);
  }

  std::shared_ptr<testsupport::CaptureLogger> logger_ = std::make_shared<testsupport::CaptureLogger>();
};

struct CipherCase {
  const char* proto;
  const char* cipher;       // the client's Cipher
  const char* dataCiphers;  // the server's data-ciphers
};
void PrintTo(const CipherCase& c, std::ostream* os) { *os << c.proto << " " << c.cipher; }

class EchoThroughTheTunnel : public DataPathTest, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(EchoThroughTheTunnel, EveryEchoIsAnsweredByteForByte) {
  const auto c = GetParam();
  auto server = StartServer(c.proto, {std::string("data-ciphers ") + c.dataCiphers});
  ASSERT_TRUE(server);
  Pair p;
  ConnectSecond(p, server->Host(), server->Port(), c.proto, *server, c.cipher);
  if (HasFatalFailure()) return;
  auto run = Echo(**p.client.tunnel, p.src, p.dst, 8, 2s, 5);
  EXPECT_EQ(run.answered, 8);
  Measured(std::string(c.proto) + " " + c.cipher, run);
  EXPECT_TRUE(logger_->messages("warn").empty()) << logger_->messages("warn").front();
}

INSTANTIATE_TEST_SUITE_P(Servers, EchoThroughTheTunnel,
                         ::testing::Values(CipherCase{"udp", "AES-256-GCM", "AES-256-GCM:AES-128-GCM"},
                                           CipherCase{"tcp", "AES-256-GCM", "AES-256-GCM:AES-128-GCM"},
                                           CipherCase{"udp", "AES-256-CBC", "AES-256-CBC"},
                                           CipherCase{"tcp", "AES-256-CBC", "AES-256-CBC"}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.proto) + info.param.cipher;
                           std::erase(name, '-');
                           return name;
                         });

// Through a relay that loses 15% of the datagrams each way: the handshake recovers by
// retransmission, and every echo is answered, a lost request or reply being sent again.
TEST_F(DataPathTest, EchoesThroughFifteenPercentLossAreAllAnswered) {
  auto server = StartServer("udp");
  ASSERT_TRUE(server);
  auto relay = testsupport::LossyUdpRelay::Start(testsupport::UdpRelayOptions::To(server->Port(), 0.15, 7));
  ASSERT_TRUE(relay) << relay.error().Text();
  Pair p;
  ConnectSecond(p, (*relay)->Host(), (*relay)->Port(), "udp", *server, "AES-256-GCM");
  if (HasFatalFailure()) return;
  auto run = Echo(**p.client.tunnel, p.src, p.dst, 30, 1s, 20);
  EXPECT_EQ(run.answered, 30);
  Measured("udp through 15% loss", run);
  std::printf("[ measured ] relay: %llu of %llu datagrams to the server and %llu of %llu to the client dropped\n",
              static_cast<unsigned long long>((*relay)->DroppedToServer()),
              static_cast<unsigned long long>((*relay)->DroppedToServer() + (*relay)->ForwardedToServer()),
              static_cast<unsigned long long>((*relay)->DroppedToClient()),
              static_cast<unsigned long long>((*relay)->DroppedToClient() + (*relay)->ForwardedToClient()));
  EXPECT_GT((*relay)->DroppedToServer() + (*relay)->DroppedToClient(), 0u) << "the relay did drop datagrams";
}

// 60 pushed routes make the server send its push reply in parts, ifconfig and peer-id only in
// the last: the start reads them all, and the echo proves the data channel uses the pushed peer
// id. The probe's facts (the JSON report's) show the pushed ifconfig and peer id.
TEST_F(DataPathTest, PushReplyInPartsGivesTheTunnelEveryPushedOption) {
  std::vector<std::string> routes;
  for (int i = 0; i < 60; i++) routes.push_back(fmt::format("push \"route 172.{}.{}.0 255.255.255.0\"", 16 + i / 16, i));
  for (const std::string proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    auto server = StartServer(proto, routes);
    ASSERT_TRUE(server);
    Pair p;
    ConnectSecond(p, server->Host(), server->Port(), proto, *server, "AES-256-GCM");
    if (HasFatalFailure()) return;
    auto reply = p.client.tracer->Reply();
    EXPECT_GE(reply->parts, 3) << "the server sent its reply in parts";
    std::printf("[ measured ] %s: push reply of 60 routes in %d parts\n", proto.c_str(), reply->parts);
    EXPECT_EQ(reply->Option("push-continuation"), "1");
    EXPECT_EQ(reply->Option("route"), "172.19.59.0 255.255.255.0") << "the last route pushed";
    auto run = Echo(**p.client.tunnel, p.src, p.dst, 4, 2s, 5);
    EXPECT_EQ(run.answered, 4);
    Measured(proto + " after a push reply in parts", run);

    checker::OpenVPNProbeOptions probe;
    probe.deadline = 60s;
    probe.caPEM = server->CAPem();
    auto outcome = checker::ProbeOpenVPN(server->Host(), server->Port(), proto, probe);
    ASSERT_TRUE(outcome.result.ok) << (outcome.result.error ? outcome.result.error->Text() : "");
    const auto* facts = std::get_if<checker::OpenVPNFacts>(&outcome.facts);
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->auth, checker::PushAuth::Accepted);
    ASSERT_TRUE(facts->ifconfig.has_value());
    EXPECT_TRUE(facts->ifconfig->ends_with(" 255.255.255.0")) << *facts->ifconfig;
    EXPECT_TRUE(facts->peerId.has_value()) << "peer-id came in the last part";
  }
}

// A server that shares no data cipher with the client accepts the credentials and then refuses
// with its reason: the probe still passes (the endpoint answered as an OpenVPN server), and the
// reason is the report's auth_message.
TEST_F(DataPathTest, ServerWithoutASharedCipherGivesItsReason) {
  for (const std::string proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    auto server = StartServer(proto, {"data-ciphers AES-128-GCM"});
    ASSERT_TRUE(server);
    checker::OpenVPNProbeOptions probe;
    probe.deadline = 60s;
    probe.caPEM = server->CAPem();
    auto outcome = checker::ProbeOpenVPN(server->Host(), server->Port(), proto, probe);
    EXPECT_TRUE(outcome.result.ok) << (outcome.result.error ? outcome.result.error->Text() : "");
    const auto* facts = std::get_if<checker::OpenVPNFacts>(&outcome.facts);
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->auth, checker::PushAuth::Rejected);
    EXPECT_EQ(facts->authMessage, "Data channel cipher negotiation failed (no shared cipher)");
    EXPECT_FALSE(facts->ifconfig.has_value());
  }
}

}  // namespace
