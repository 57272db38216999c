// What the regions service's answer can do to a run: many regions checked many at a time, each
// test exactly once; and names that carry terminal escape sequences, which reach the screen as
// visible text only.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_env.hpp"
#include "support/e2e_test.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::E2EEnv;
using testsupport::RegionsBody;

// The user names an OpenVPN server of the environment was given, one per connection that came as
// far as the credentials (every test's does: the servers reject them after reading them), with the
// number of times each came.
std::map<std::string, int> UserNames(const E2EEnv& env, const std::string& server) {
  std::map<std::string, int> users;
  std::istringstream in(testsupport::ReadFile(env.WorkDir() / "pki" / (server + ".credentials")));
  int line = 0;
  for (std::string text; std::getline(in, text); ++line)
    if (line % 2 == 0) ++users[text];  // user name, then password
  return users;
}

class ManyRegions : public testsupport::E2ETest<> {};

// Twenty regions whose endpoints are the same two servers, sixteen checks at a time: each server
// sees twenty connections, one per test, each with the throw-away user name of its own test.
TEST_F(ManyRegions, EachTestConnectsOnceWithSixteenJobs) {
  constexpr int kRegions = 20;
  std::vector<testsupport::RegionAnswer> regions;
  for (int i = 0; i < kRegions; ++i) regions.push_back({fmt::format("r{:02}", i), vpn_, 1194, vpn_, 443});
  env_->SetRegionsAnswer(200, RegionsBody(regions));

  auto run = env_->RunReachmark({"-j", "16", "-d", env_->Domain()});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->exit_status, 0) << run->error_output;
  for (int i = 0; i < kRegions; ++i) {
    const std::string block =
        fmt::format("vpn r{:02}:\n[OK] {} 1194/UDP\n[OK] {} 443/TCP\n\n", i, vpn_, vpn_);
    EXPECT_NE(run->output.find(block), std::string::npos) << block << "\nin\n" << run->output;
  }
  for (const char* server : {"vpn-eu-udp", "vpn-eu-tcp"}) {
    SCOPED_TRACE(server);
    const auto users = UserNames(*env_, server);
    EXPECT_EQ(users.size(), static_cast<size_t>(kRegions));
    for (const auto& [user, times] : users) EXPECT_EQ(times, 1) << user;
  }
}

class NetworkText : public testsupport::E2ETest<> {
 protected:
  void SetUp() override {
    // Wine's console shows escape sequences as text of its own; this is about the bytes a
    // terminal receives.
    if (E2EEnv::WindowsProgram()) GTEST_SKIP() << "a terminal's bytes, on Linux";
    testsupport::E2ETest<>::SetUp();
  }

  // Everything the program wrote on a terminal (standard output and standard error), with `env`
  // added to its environment.
  std::string OnTerminal(const std::vector<std::string>& env) {
    std::vector<std::string> argv = {"env", "-u", "NO_COLOR", "TERM=xterm"};
    argv.insert(argv.end(), env.begin(), env.end());
    const auto command = E2EEnv::ReachmarkCommand();
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), {"-v", "-d", env_->Domain()});
    auto run = testsupport::PtyProcess::Spawn(argv);
    EXPECT_TRUE(run) << run.error().Text();
    if (!run) return "";
    EXPECT_EQ((*run)->WaitExit(120s), 0) << (*run)->Output();
    return (*run)->Output();
  }
};

// A region name that would retitle the window and clear the screen, and hosts with colour and
// cursor sequences: on the terminal they are written out, visibly; the only escape sequences are
// the report's own colours, and with NO_COLOR=1 there is no escape character at all.
TEST_F(NetworkText, EscapeSequencesFromTheRegionsAnswerAreShownNotObeyed) {
  const std::string title = "\x1b]2;owned\x07\x1b[2J";
  const std::string red = "\x1b[31m";
  const std::string up = "\x1b[1A\x1b[K";
  // As the service sends them: JSON strings with the control characters escaped (\u001b).
  nlohmann::json body = {{"regions",
                          {{{"name", "eu" + title},
                            {"primary", {{"host", "vpn" + red + "." + env_->Domain()}, {"port", 1194}}},
                            {"fallback", {{"host", vpn_ + up}, {"port", 443}}}}}}};
  ASSERT_NE(body.dump().find("\\u001b"), std::string::npos) << body.dump();
  env_->SetRegionsAnswer(200, body.dump());

  const std::string coloured = OnTerminal({});
  const std::string plain = OnTerminal({"NO_COLOR=1"});
  ASSERT_FALSE(coloured.empty());
  ASSERT_FALSE(plain.empty());

  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\x07'), std::string::npos) << plain;
  const std::string bare = std::regex_replace(coloured, std::regex("\x1b\\[(3[1-6]|0)m"), "");
  EXPECT_NE(bare, coloured) << "no colours on the terminal";
  EXPECT_EQ(bare.find('\x1b'), std::string::npos) << coloured;
  EXPECT_EQ(bare.find('\x07'), std::string::npos) << coloured;
  // The names are there, written out.
  for (const std::string& text : {plain, bare}) {
    EXPECT_NE(text.find("vpn eu\\x1b]2;owned\\x07\\x1b[2J:"), std::string::npos) << text;
    EXPECT_NE(text.find("] vpn\\x1b[31m." + env_->Domain() + " 1194/UDP"), std::string::npos) << text;
    EXPECT_NE(text.find("] " + vpn_ + "\\x1b[1A\\x1b[K 443/TCP"), std::string::npos) << text;
  }
}

}  // namespace
