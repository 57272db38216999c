// The tunnel start against real OpenVPN 2.6 servers on loopback.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/context.hpp"
#include "checker/openvpn_probe.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/networkio/osdialer.hpp"
#include "ovcore/tunnel/tunnel.hpp"
#include "support/capture_logger.hpp"
#include "support/netns.hpp"
#include "support/openvpn_server.hpp"
#include "support/tcp_drop_rules.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_relay.hpp"

namespace {

using namespace std::chrono_literals;
using ovcore::config::OpenVPNOptions;
using testsupport::OpenVPNServer;
using testsupport::OpenVPNServerOptions;

// Open descriptors and threads of this process.
struct ProcessResources {
  int fds = 0;
  int threads = 0;
  static int count(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
      while (auto* e = readdir(d))
        if (e->d_name[0] != '.') n++;
      closedir(d);
    }
    return n;
  }
  static ProcessResources Now() { return {count("/proc/self/fd"), count("/proc/self/task")}; }
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = testsupport::RequirePrivateNetworkNamespace();
    ASSERT_TRUE(ns) << ns.error().Text();
  }

  std::unique_ptr<OpenVPNServer> StartServer(OpenVPNServerOptions o) {
    auto s = OpenVPNServer::Start(dir_.Path(), std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }

  std::shared_ptr<OpenVPNOptions> Options(const std::string& host, uint16_t port, const std::string& proto,
                                          const std::string& ca) {
    auto o = std::make_shared<OpenVPNOptions>();
    o->Remote = host;
    o->Port = std::to_string(port);
    o->Proto = proto;
    o->Username = "user-" + checker::randomString(5);
    o->Password = "password-" + checker::randomString(5);
    o->CA.assign(ca.begin(), ca.end());
    o->Cipher = "AES-256-GCM";
    o->Auth = "SHA1";
    o->Compress = "empty";
    return o;
  }

  base::Result<std::unique_ptr<ovcore::tun::TUN>> Start(std::shared_ptr<OpenVPNOptions> o,
                                                        std::chrono::nanoseconds deadline = 20s) {
    auto cfg = ovcore::config::NewConfig(
        {ovcore::config::WithOpenVPNOptions(std::move(o)), ovcore::config::WithLogger(logger_)});
    return ovcore::tunnel::Start(base::Context::WithTimeout(deadline),
                                 std::make_shared<ovcore::networkio::OSDialer>(), cfg);
  }

  testsupport::TempDir dir_;
  std::shared_ptr<testsupport::CaptureLogger> logger_ = std::make_shared<testsupport::CaptureLogger>();
};

struct SuccessCase {
  const char* proto;
  bool accept;
};

class TunnelSuccess : public TunnelTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(TunnelSuccess, ReachesKeysAndRecordsTheServersAnswer) {
  const auto c = GetParam();
  auto o = c.proto == std::string("udp") ? OpenVPNServerOptions::Udp() : OpenVPNServerOptions::Tcp();
  o.accept_credentials = c.accept;
  auto server = StartServer(o);
  ASSERT_TRUE(server);

  const auto before = ProcessResources::Now();
  auto t = Start(Options(server->Host(), server->Port(), c.proto, server->CAPem()));
  ASSERT_TRUE(t) << t.error().Text() << "\n" << server->LogText();
  auto session = (*t)->session();
  EXPECT_EQ(session->NegotiationState(), ovcore::model::S_GENERATED_KEYS);
  const auto info = session->TunnelInfo();
  if (c.accept) {
    EXPECT_FALSE(info.ip.empty()) << "the push reply's ifconfig is recorded";
    EXPECT_FALSE(info.netMask.empty());
    EXPECT_GT(info.mtu, 0);
    EXPECT_TRUE(server->WaitForLog("peer-id", 5s)) << server->LogText();
  } else {
    EXPECT_TRUE(info.ip.empty()) << "AUTH_FAILED carries no tunnel parameters";
    EXPECT_TRUE(server->WaitForLog("AUTH_FAILED", 5s)) << server->LogText();
  }
  ASSERT_FALSE(server->Credentials().empty());
  EXPECT_EQ(server->Credentials().back().first.rfind("user-", 0), 0u);

  (void)(*t)->Close();
  t->reset();
  const auto after = ProcessResources::Now();
  EXPECT_EQ(after.fds, before.fds) << "the tunnel's socket is closed";
  EXPECT_EQ(after.threads, before.threads) << "the tunnel's thread has ended";
}

INSTANTIATE_TEST_SUITE_P(Servers, TunnelSuccess,
                         ::testing::Values(SuccessCase{"udp", false}, SuccessCase{"udp", true},
                                           SuccessCase{"tcp", false}, SuccessCase{"tcp", true}),
                         [](const auto& info) {
                           return std::string(info.param.proto) + (info.param.accept ? "Accepting" : "Rejecting");
                         });

}  // namespace
