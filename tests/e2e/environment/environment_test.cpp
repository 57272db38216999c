// The end-to-end environment gives reachmark everything it talks to, on loopback, and takes it
// all away again.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/e2e_env.hpp"
#include "support/e2e_test.hpp"
#include "support/openvpn_probe.hpp"
#include "support/openvpn_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using testsupport::E2EEnv;

// Gives the response body, or a fixed text that no expectation matches when curl could not be run.
// Without curl's -f an HTTP error status still yields its body, so a test that cares about the
// status has to ask for it separately. `--noproxy *` keeps proxy settings in the caller's
// environment from diverting requests meant for loopback.
std::string Curl(const std::string& url) {
  auto r = testsupport::RunCommand({"curl", "-sS", "--max-time", "5", "--noproxy", "*", url});
  return r ? r->output : "curl did not run";
}

// Resolves through the system's resolver, IPv4 only, and tries just the first address. True means
// that the TCP connection was accepted; nothing is sent, so it says nothing about TLS or the
// protocol behind the port.
bool TcpConnects(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  close(fd);
  freeaddrinfo(res);
  return ok;
}

using EnvironmentTest = testsupport::E2ETest<>;

TEST_F(EnvironmentTest, CloudAnswersWhatTheTestChose) {
  const std::string app = "https://app." + env_->Domain();
  EXPECT_EQ(Curl(app + "/svc/core/api/v1/organizations/myIp"), "\"203.0.113.7\"");
  EXPECT_EQ(Curl(app + "/svc/vpn2/api/v1/regions?details=true"),
            "{\"regions\":[{\"name\":\"eu\",\"primary\":{\"host\":\"vpn-eu.cloud.test\",\"port\":1194},"
            "\"fallback\":{\"host\":\"vpn-eu.cloud.test\",\"port\":443}}]}\n");

  // From here the answers are replaced while the environment runs, and the next request must
  // already see them.
  env_->SetPublicIpAnswer(500, "");
  // The body is discarded and the status code printed instead, so the output is exactly the three
  // digits.
  auto r = testsupport::RunCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*",
                                    app + "/svc/core/api/v1/organizations/myIp"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "500");
  env_->SetRegionsAnswer(200, "{\"regions\":[]}");
  EXPECT_EQ(Curl(app + "/svc/vpn2/api/v1/regions?details=true"), "{\"regions\":[]}");

  // Two requests before the answers were changed and two after: the one answered with 500 is
  // logged as well, and an extra request, such as a retry, would break the count.
  auto requests = env_->CloudRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], "app.cloud.test GET /svc/core/api/v1/organizations/myIp");
  EXPECT_EQ(requests[1], "app.cloud.test GET /svc/vpn2/api/v1/regions?details=true");
}

TEST_F(EnvironmentTest, WebHostsBrokerNtpAndVpnEndpointsAnswerByName) {
  // curl verifies against the system bundle, which now holds the test root, and the host names.
  for (const std::string& host : {"pairing." + env_->Domain(), "remote2.pairing." + env_->Domain(),
                                  "api.platform." + env_->Domain(), E2EEnv::WebHostA(), E2EEnv::WebHostB()})
    EXPECT_EQ(Curl("https://" + host + "/"), "ok\n") << host;
  EXPECT_TRUE(TcpConnects("broker." + env_->Domain(), 443));
  EXPECT_TRUE(TcpConnects("broker." + env_->Domain(), 8883));

  auto ntp = testsupport::RunCommand(
      {std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", (testsupport::E2EScriptsDir() / "ntp_query.py").string(), E2EEnv::NTPServer()});
  ASSERT_TRUE(ntp);
  EXPECT_EQ(ntp->exit_status, 0) << ntp->output;
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // offset that follows differs from run to run.
  EXPECT_EQ(ntp->output.rfind("stratum 8 offset ", 0), 0u) << ntp->output;

  for (auto [proto, port] : {std::pair{"udp", 1194}, std::pair{"tcp", 443}}) {
    auto sid = testsupport::RandomSession();
    auto answer = testsupport::ExchangeOnce(proto, "vpn-eu." + env_->Domain(), static_cast<uint16_t>(port),
                                            testsupport::HardResetClient(sid));
    ASSERT_TRUE(answer) << proto;
    auto reset = testsupport::ParseServerReset(*answer);
    ASSERT_TRUE(reset) << proto;
    EXPECT_EQ(reset->opcode, testsupport::kHardResetServerV2) << proto;
    // The server's reset names the session it replies to, so a match with the fresh random id ties
    // the answer to this very packet.
    EXPECT_EQ(reset->remote_session, sid) << proto;
  }
}

TEST_F(EnvironmentTest, ProgramUnderTestEmbedsTheTestRoot) {
  // The e2e build embeds the root that issued the environment's certificates.
  auto constants = testsupport::ReadFile(E2EEnv::ReachmarkPath().parent_path() / "generated" / "build_constants.cpp");
  auto ca = env_->CAPem();
  // Guards the next check: searching for an empty string succeeds in any text.
  ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(constants.find(ca), std::string::npos);
  EXPECT_NE(constants.find(fmt::format("kNTPServer = \"{}\"", E2EEnv::NTPServer())), std::string::npos);
  EXPECT_NE(constants.find(fmt::format("kWebHostA = \"{}\"", E2EEnv::WebHostA())), std::string::npos);
  EXPECT_NE(constants.find(fmt::format("kWebHostB = \"{}\"", E2EEnv::WebHostB())), std::string::npos);

  auto run = env_->RunReachmark({"-b", "-d", env_->Domain()});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->exit_status, 0) << run->error_output;
  EXPECT_EQ(run->output.rfind("\nReachmark v1.3.1\n\n", 0), 0u) << run->output;
}

// Uses no fixture because the environment has to go down inside the test: the inner block ends its
// life, and the checks after it look at what remains.
TEST(EnvironmentTeardown, LeavesNoProcessAndNoMount) {
  const std::string hosts_before = testsupport::ReadFile("/etc/hosts");
  std::vector<pid_t> pids;
  std::filesystem::path work;
  {
    auto env = E2EEnv::Up();
    ASSERT_TRUE(env) << env.error().Text();
    work = (*env)->WorkDir();
    // Shows that the hosts file really was changed, without which the comparison after the
    // teardown would prove nothing.
    EXPECT_NE(testsupport::ReadFile("/etc/hosts").find("app.cloud.test"), std::string::npos);
    // The pid files lie in the work directory, which goes away with the environment, so the pids
    // are collected while it is up.
    for (auto pidfile : {work / "fake_cloud.pid", work / "chronyd.pid", work / "pki" / "vpn-eu-udp.pid",
                         work / "pki" / "vpn-eu-tcp.pid"}) {
      auto text = testsupport::ReadFile(pidfile);
      ASSERT_FALSE(text.empty()) << pidfile;
      pids.push_back(std::stoi(text));
    }
  }
  // Asked once, without a grace period: the teardown must have seen the processes end before it
  // returns.
  for (pid_t pid : pids) EXPECT_FALSE(testsupport::ProcessAlive(pid)) << pid;
  EXPECT_EQ(testsupport::ReadFile("/etc/hosts"), hosts_before);
  EXPECT_FALSE(std::filesystem::exists(work));
}

}  // namespace
