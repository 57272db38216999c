// The engine's dial over a name's addresses, against real OpenVPN servers on loopback: over UDP
// the hard reset's resends go to the next address until one answers, over TCP Happy Eyeballs; the
// tracer gets every attempt. Dropped addresses are nftables rules of the test's own namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "checker/probes/openvpn_probe.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/tunnel/tunnel.hpp"
#include "support/capture_logger.hpp"
#include "support/drop_rules.hpp"
#include "support/openvpn_server.hpp"
#include "support/openvpn_server_test.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::DropRules;
using testsupport::OpenVPNServerOptions;

// Records the dial's attempts and the address the dial reported.
class AttemptTracer final : public ovcore::model::HandshakeTracer {
 public:
  // The interface demands these callbacks, but the tests here look at the dial alone, so the
  // packet and state events are dropped.
  void OnDroppedPacket(ovcore::model::Direction, ovcore::model::NegotiationState, const ovcore::model::Packet&) override {}
  void OnIncomingPacket(const ovcore::model::Packet&, ovcore::model::NegotiationState) override {}
  void OnOutgoingPacket(const ovcore::model::Packet&, ovcore::model::NegotiationState, int) override {}
  void OnStateChange(ovcore::model::NegotiationState) override {}
  std::chrono::system_clock::time_point TimeNow() override { return std::chrono::system_clock::now(); }
  // Each report replaces the attempts and raises the count. Outcomes() therefore shows the latest
  // report, and Reports() reveals a second one that the list alone would hide. The lock lets the
  // report and the reads come from different threads.
  void OnDialAttempts(const std::vector<shared::DialAttempt>& attempts) override {
    std::lock_guard lock(mu_);
    reports_++;
    attempts_ = attempts;
  }

  // "address outcome" of each attempt, and how many reports came.
  std::vector<std::string> Outcomes() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& a : attempts_)
      out.push_back(a.address.to_string() + " " + std::string(shared::AttemptOutcomeName(a.outcome)));
    return out;
  }
  int Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<shared::DialAttempt> attempts_;
  int reports_ = 0;
};

class EngineAddresses : public testsupport::OpenVPNServerTest {
 protected:
  // The base class goes first, as the skip leaves this function. Without nft all the tests of this
  // fixture are skipped, including those that install no rule.
  void SetUp() override {
    OpenVPNServerTest::SetUp();
    if (!testsupport::NftAvailable()) GTEST_SKIP() << "nft is not installed";
  }

  // The rule is held in drops_ until the fixture goes, so it stays in force for the whole test. A
  // fatal assertion leaves just this helper: the test is marked as failed but runs on.
  void Drop(const std::string& proto, const std::string& address, uint16_t port) {
    auto d = DropRules::Install(proto, address, port);
    ASSERT_TRUE(d) << d.error().Text();
    drops_.push_back(std::move(*d));
  }

  // A tunnel to "vpn.test" whose name has `addresses`, as the probe starts it.
  base::Result<std::unique_ptr<ovcore::tun::TUN>> Start(const std::string& proto, uint16_t port,
                                                        std::vector<const char*> addresses, const std::string& ca,
                                                        std::chrono::nanoseconds deadline = 30s) {
    // The addresses go to the engine ready made, so the name "vpn.test" is never looked up. Their
    // order is the order in which the tests expect the attempts.
    std::vector<asio::ip::address> known;
    for (const char* a : addresses) known.push_back(asio::ip::make_address(a));
    auto o = checker::NewProbeOptions("vpn.test", port, proto, ca);
    auto cfg = ovcore::config::NewConfig({ovcore::config::WithOpenVPNOptions(o), ovcore::config::WithLogger(logger_),
                                          ovcore::config::WithHandshakeTracer(tracer_),
                                          ovcore::config::WithRemoteAddresses(known),
                                          ovcore::config::WithCheckStart(std::chrono::steady_clock::now())});
    // The deadline covers the whole start, including the waits for resends to further addresses. A
    // short one could end the start before the second address has had its turn.
    return ovcore::tunnel::Start(base::Context::WithTimeout(deadline), cfg);
  }

  std::shared_ptr<testsupport::CaptureLogger> logger_ = std::make_shared<testsupport::CaptureLogger>();
  std::shared_ptr<AttemptTracer> tracer_ = std::make_shared<AttemptTracer>();
  std::vector<std::unique_ptr<DropRules>> drops_;
};

TEST_F(EngineAddresses, UdpTheFirstAddressDroppedTheNextHardResetGoesToTheSecond) {
  auto server = StartServer(OpenVPNServerOptions::Udp("127.0.0.3"));
  ASSERT_TRUE(server);
  Drop("udp", "127.0.0.2", server->Port());
  auto t = Start("udp", server->Port(), {"127.0.0.2", "127.0.0.3"}, server->CAPem());
  ASSERT_TRUE(t) << t.error().Text() << "\n" << server->LogText();
  EXPECT_EQ(tracer_->Outcomes(), (std::vector<std::string>{"127.0.0.2 silent", "127.0.0.3 answered"}));
  EXPECT_EQ(tracer_->Reports(), 1);
  (void)(*t)->Close();
  // Closing the tunnel must not report the attempts again after the report made during the start.
  EXPECT_EQ(tracer_->Reports(), 1) << "reported once";
}

TEST_F(EngineAddresses, UdpIPv6DroppedWhileIPv4Works) {
  auto server = StartServer(OpenVPNServerOptions::Udp("127.0.0.1"));
  ASSERT_TRUE(server);
  // Nothing serves ::1, which would normally be a quick refusal. The rule turns it into the harder
  // case, an IPv6 path that swallows packets without an error.
  Drop("udp", "::1", server->Port());
  auto t = Start("udp", server->Port(), {"::1", "127.0.0.1"}, server->CAPem());
  ASSERT_TRUE(t) << t.error().Text() << "\n" << server->LogText();
  EXPECT_EQ(tracer_->Outcomes(), (std::vector<std::string>{"::1 silent", "127.0.0.1 answered"}));
  (void)(*t)->Close();
}

TEST_F(EngineAddresses, UdpARefusingAddressPassesTheHardResetOnAtOnce) {
  auto server = StartServer(OpenVPNServerOptions::Udp("127.0.0.3"));
  ASSERT_TRUE(server);
  // Nothing listens on 127.0.0.2: its port refuses, and the hard reset goes on to the next address
  // without waiting for the muxer's resend.
  auto t = Start("udp", server->Port(), {"127.0.0.2", "127.0.0.3"}, server->CAPem());
  ASSERT_TRUE(t) << t.error().Text() << "\n" << server->LogText();
  // With no drop rule in place the kernel's rejection reaches the socket, which is why the first
  // outcome is "refused" here and not "silent".
  EXPECT_EQ(tracer_->Outcomes(), (std::vector<std::string>{"127.0.0.2 refused", "127.0.0.3 answered"}));
  (void)(*t)->Close();
}

TEST_F(EngineAddresses, UdpEveryAddressSilentIsReportedWhenTheStartEnds) {
  auto server = StartServer(OpenVPNServerOptions::Udp("127.0.0.3"));
  ASSERT_TRUE(server);
  Drop("udp", "127.0.0.2", server->Port());
  Drop("udp", "127.0.0.3", server->Port());
  // With both addresses dropped nothing but the deadline can end this start. The 5 s still have to
  // leave time for a resend to the second address, or it would not be listed as silent.
  auto t = Start("udp", server->Port(), {"127.0.0.2", "127.0.0.3"}, server->CAPem(), 5s);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), base::ErrDeadlineExceeded)) << t.error().Text();
  EXPECT_EQ(tracer_->Outcomes(), (std::vector<std::string>{"127.0.0.2 silent", "127.0.0.3 silent"}));
  EXPECT_EQ(tracer_->Reports(), 1);
}

TEST_F(EngineAddresses, TcpTheFirstAddressDroppedHappyEyeballsConnectsTheSecond) {
  auto server = StartServer(OpenVPNServerOptions::Tcp("127.0.0.3"));
  ASSERT_TRUE(server);
  // The first connection attempt hangs instead of failing, so the second has to start while it is
  // still pending.
  Drop("tcp", "127.0.0.2", server->Port());
  auto t = Start("tcp", server->Port(), {"127.0.0.2", "127.0.0.3"}, server->CAPem());
  ASSERT_TRUE(t) << t.error().Text() << "\n" << server->LogText();
  // "abandoned" is neither a refusal nor a timeout: the first attempt was still open when the
  // second connected, and was then given up.
  EXPECT_EQ(tracer_->Outcomes(), (std::vector<std::string>{"127.0.0.2 abandoned", "127.0.0.3 connected"}));
  (void)(*t)->Close();
}

TEST_F(EngineAddresses, TcpBothRefusingFailsWithTheFirstRefusal) {
  auto server = StartServer(OpenVPNServerOptions::Tcp("127.0.0.3"));
  ASSERT_TRUE(server);
  // The port is saved first, because the server that knows it is destroyed on the next line.
  // Starting and stopping it yields a port that was free to use a moment ago.
  const auto port = server->Port();
  server.reset();  // nothing listens there now
  auto t = Start("tcp", port, {"::1", "127.0.0.2"}, "");
  ASSERT_FALSE(t);
  // Two attempts failed but the start returns a single error. Its text names the host as
  // configured, not an address; which addresses were tried has to be read from the tracer.
  EXPECT_EQ(t.error().Text(), "dial tcp vpn.test:" + std::to_string(port) + ": Connection refused");
  EXPECT_TRUE(base::Is(t.error(), ovcore::tunnel::ErrConnectionRefused));
  // The first refusal does not end the dial: the second address is tried too, and both appear in
  // order.
  EXPECT_EQ(tracer_->Outcomes(), (std::vector<std::string>{"::1 refused", "127.0.0.2 refused"}));
}

}  // namespace
