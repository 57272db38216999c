// Ctrl+C during a run, as the program receives it: SIGINT on Linux; for the Windows program under
// Wine, the SIGINT that Wine turns into the console's Ctrl+C event for the program's console
// control handler. The run ends at once with status 130 and the report stops where it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/e2e_env.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::E2EEnv;

// A UDP endpoint that takes every datagram and never answers: an OpenVPN probe against it waits
// until its deadline.
class SilentUdpEndpoint {
 public:
  SilentUdpEndpoint(const char* address, int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentUdpEndpoint() {
    if (fd_ >= 0) close(fd_);
  }
  bool Bound() const { return bound_; }
  // Waits at most `limit` for the first datagram.
  bool WaitForDatagram(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The regions service lists one region, "silent": its primary endpoint is the SilentUdpEndpoint at
// 127.0.3.1:1194, its fallback a TCP port nobody serves there.
void AddSilentRegion(E2EEnv& env) {
  env.SetRegionsAnswer(200, R"({"regions":[{"name":"silent","primary":{"host":"127.0.3.1","port":1194},)"
                            R"("fallback":{"host":"127.0.3.1","port":443}}]})");
}

TEST(Interrupt, CtrlCEndsTheRunWhileACheckWaitsWithStatus130) {
  auto env = E2EEnv::Up();
  ASSERT_TRUE(env) << env.error().Text();
  SilentUdpEndpoint silent("127.0.3.1", 1194);
  ASSERT_TRUE(silent.Bound());
  AddSilentRegion(**env);

  const auto output = (*env)->WorkDir() / "interrupted.out";
  std::vector<std::string> argv = E2EEnv::ReachmarkCommand();
  argv.insert(argv.end(), {"-d", (*env)->Domain()});
  auto run = testsupport::ChildProcess::Spawn(argv, output);
  ASSERT_TRUE(run) << run.error().Text();

  // The probe of the silent endpoint has sent its first packet: the run is in the middle of a check.
  ASSERT_TRUE(silent.WaitForDatagram(120s)) << testsupport::ReadFile(output);
  ASSERT_EQ(kill(run->Pid(), SIGINT), 0);
  // A generous bound: a run that ignored Ctrl+C would still end by itself once the probe's
  // deadline passed, but with status 0 and the silent endpoint's verdict in the report.
  for (int i = 0; i < 600 && run->Running(); ++i) usleep(100'000);  // poll interval for the end of the run
  const int status = run->Stop();
  const std::string report = testsupport::ReadFile(output);
  EXPECT_EQ(status, 130) << report;
  EXPECT_NE(report.find("vpn silent:"), std::string::npos) << report;
  EXPECT_EQ(report.find("127.0.3.1 1194/UDP"), std::string::npos) << "the check ran to its end: " << report;
  // Standard error too: the tunnel cancelled on the way out is not warned about.
  EXPECT_EQ(report.find("context canceled"), std::string::npos) << report;
}

// The same on a terminal, two checks at a time, so that a status line is drawn on standard error:
// the Ctrl+C erases it, and the tunnel being brought up is cancelled by the program itself before
// the run ends with status 130, quietly: a cancelled tunnel is no failure to warn about.
TEST(Interrupt, CtrlCErasesTheStatusLineAndCancelsTheTunnel) {
  // Wine's console draws the status line its own way; the bytes of a terminal are Linux's.
  if (E2EEnv::WindowsProgram()) GTEST_SKIP() << "a terminal's bytes, on Linux";
  auto env = E2EEnv::Up();
  ASSERT_TRUE(env) << env.error().Text();
  SilentUdpEndpoint silent("127.0.3.1", 1194);
  ASSERT_TRUE(silent.Bound());
  AddSilentRegion(**env);

  std::vector<std::string> argv = {"env", "NO_COLOR=1", "TERM=xterm"};
  for (const auto& part : E2EEnv::ReachmarkCommand()) argv.push_back(part);
  argv.insert(argv.end(), {"-j", "2", "-d", (*env)->Domain()});
  auto run = testsupport::PtyProcess::Spawn(argv);
  ASSERT_TRUE(run) << run.error().Text();

  ASSERT_TRUE(silent.WaitForDatagram(120s)) << (*run)->Output();
  // The status line names the waiting check before the Ctrl+C comes.
  ASSERT_TRUE((*run)->WaitFor("127.0.3.1 1194/UDP", 60s)) << (*run)->Output();
  ASSERT_EQ(kill((*run)->Pid(), SIGINT), 0);
  EXPECT_EQ((*run)->WaitExit(60s), 130) << (*run)->Output();

  const std::string& bytes = (*run)->Output();
  EXPECT_NE(bytes.find("\r\x1b[K"), std::string::npos) << "no status line drawn: " << bytes;
  // On the screen: the report up to where it stopped, but no status line ("<done>/<planned> ...")
  // and no warning about the cancelled tunnel.
  const std::string screen = testsupport::TerminalScreen(bytes);
  EXPECT_NE(screen.find("vpn silent:"), std::string::npos) << screen;
  EXPECT_FALSE(std::regex_search(screen, std::regex("(^|\n)[0-9]+/[0-9]+( |\n|$)"))) << screen;
  EXPECT_EQ(screen.find("context canceled"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("[KO] 127.0.3.1 1194/UDP"), std::string::npos) << screen;
}

}  // namespace
