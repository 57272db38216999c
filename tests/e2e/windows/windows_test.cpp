// The Windows build (reachmark.exe under Wine) beside the Linux build, in the end-to-end
// environment: the same bytes wherever the two systems do not differ, and Wine's sockets kept
// inside the namespace they were opened in. Runs when REACHMARK_E2E_PROGRAM names a Windows
// program (scripts/test.sh sets it in its Windows stage); skipped otherwise.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/e2e_env.hpp"

namespace {

using testsupport::CommandResult;
using testsupport::E2EEnv;

class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!E2EEnv::WindowsProgram()) GTEST_SKIP() << "REACHMARK_E2E_PROGRAM names no Windows program";
    auto env = E2EEnv::Up();
    ASSERT_TRUE(env) << env.error().Text();
    env_ = std::move(*env);
  }

  CommandResult Windows(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {}) {
    auto run = env_->RunReachmark(args, wrapper);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : CommandResult{};
  }
  CommandResult Linux(const std::vector<std::string>& args) {
    auto run = env_->RunProgram({E2EEnv::LinuxReachmarkPath().string()}, args);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : CommandResult{};
  }

  std::unique_ptr<E2EEnv> env_;
};

// Help and the missing-domain error: the Linux text, with the executable's own name.
TEST_F(WindowsProgram, CommandLineTextsAreTheLinuxOnesUnderItsOwnName) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, std::vector<std::string>{"-b"}}) {
    SCOPED_TRACE(args.front());
    const CommandResult linux = Linux(args);
    const CommandResult windows = Windows(args);
    const std::string want = std::regex_replace(linux.output, std::regex("Usage: reachmark "), "Usage: reachmark.exe ");
    ASSERT_NE(want, linux.output) << "the Linux text names no program: " << linux.output;
    EXPECT_EQ(windows.output, want);
    EXPECT_EQ(windows.exit_status, linux.exit_status);
    EXPECT_EQ(windows.error_output, "");
  }
}

// A domain nothing knows: every check fails the same way on both systems, byte for byte (line
// ends included), with and without the error texts.
TEST_F(WindowsProgram, ReportOfADomainNobodyKnowsIsTheLinuxReport) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "no -v");
    std::vector<std::string> args = {"-d", "example.test", "-b"};
    if (verbose) args.insert(args.begin(), "-v");
    const CommandResult linux = Linux(args);
    const CommandResult windows = Windows(args);
    ASSERT_NE(linux.output.find("[KO] broker.example.test 8883/TCP\n"), std::string::npos) << linux.output;
    EXPECT_EQ(windows.output, linux.output);
    EXPECT_EQ(windows.exit_status, 0);
  }
}

// Wine opens a program's sockets in its wineserver. A program started in a network namespace of
// its own must not reach the listeners of this one through a wineserver that lives here: the
// broker that this namespace serves is reachable from here, and unreachable from there.
TEST_F(WindowsProgram, ListenersOutsideItsNamespaceAreOutOfReach) {
  const std::string broker = "broker." + env_->Domain() + " 8883/TCP";
  const CommandResult here = Windows({"-b", "-d", env_->Domain()});
  EXPECT_NE(here.output.find("[OK] " + broker + "\n"), std::string::npos) << here.output;
  const CommandResult there = Windows({"-b", "-d", env_->Domain()}, E2EEnv::NoNetworkWrapper());
  EXPECT_NE(there.output.find("[KO] " + broker + "\n"), std::string::npos) << there.output;
  EXPECT_EQ(there.output.find("[OK]"), std::string::npos) << there.output;
}

}  // namespace
