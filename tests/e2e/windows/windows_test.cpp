// The Windows build (reachmark.exe under Wine) beside the Linux build, in the end-to-end
// environment: the same bytes wherever the two systems do not differ, and Wine's sockets kept
// inside the namespace they were opened in. Runs when REACHMARK_E2E_PROGRAM names a Windows
// program (scripts/test.sh sets it in its Windows stage); skipped otherwise.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/e2e_env.hpp"
#include "support/pty.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::CommandResult;
using testsupport::E2EEnv;
using testsupport::PtyProcess;

// The organisation of the intermediate CA that issues the second fixed web host's certificate.
constexpr const char* kZurich = "Z\xc3\xbcrich AG";

// What a console shows of `output`, the bytes Wine's console sends to its terminal: the text
// without the escape sequences that place the cursor and colour the text ("ESC [ n C", a move n
// columns forward over blanks, becomes n blanks) and without the carriage returns.
std::string ScreenText(const std::string& output) {
  std::string text = std::regex_replace(output, std::regex("\x1b\\[K\x1b\\[1C"), " ");
  text = std::regex_replace(text, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// The Windows form of a path on the build machine, as Wine maps it (drive Z: is /).
std::string WindowsPath(const std::filesystem::path& path) {
  std::string p = "Z:" + path.string();
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!E2EEnv::WindowsProgram()) GTEST_SKIP() << "REACHMARK_E2E_PROGRAM names no Windows program";
    testsupport::E2EEnvOptions options;
    options.webHostBIssuerOrganisation = kZurich;
    auto env = E2EEnv::Up(options);
    ASSERT_TRUE(env) << env.error().Text();
    env_ = std::move(*env);
  }

  // Runs `command` under Wine on a terminal of its own, in UTF-8 as a technician's terminal is.
  std::unique_ptr<PtyProcess> OnTerminal(const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"env", "LC_ALL=C.UTF-8", "TERM=xterm-256color", "wine"};
    argv.insert(argv.end(), command.begin(), command.end());
    auto p = PtyProcess::Spawn(argv);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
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

// --version: the program's version line, then one line per library, the same libraries as on
// Linux (their versions are those built in), status 0, nothing on standard error.
TEST_F(WindowsProgram, VersionNamesTheProgramAndTheSameLibrariesAsOnLinux) {
  const CommandResult linux = Linux({"--version"});
  const CommandResult windows = Windows({"--version"});
  EXPECT_EQ(windows.exit_status, 0);
  EXPECT_EQ(windows.error_output, "");
  ASSERT_TRUE(windows.output.starts_with("Reachmark v1.3.1\n")) << windows.output;
  auto names = [](const std::string& text) {
    std::vector<std::string> first;
    static const std::regex line("([^ \n]+) [0-9]+\\.[0-9]+\\.[0-9]+[^\n]*\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
      first.push_back((*it)[1]);
    return first;
  };
  const std::vector<std::string> want = {"OpenSSL", "libcurl", "c-ares", "{fmt}", "Asio", "nlohmann/json"};
  EXPECT_EQ(names(windows.output.substr(windows.output.find('\n') + 1)), want) << windows.output;
  EXPECT_EQ(names(linux.output.substr(linux.output.find('\n') + 1)), want) << linux.output;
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

// A report with text that is not ASCII (the certificate of an issuer in Zürich) goes through a
// pipe as the Linux program's bytes: the console's code page plays no part there.
TEST_F(WindowsProgram, NonAsciiTextOnAPipeIsTheLinuxBytes) {
  const std::vector<std::string> args = {"-b", "-d", env_->Domain()};
  const CommandResult linux = Linux(args);
  const CommandResult windows = Windows(args);
  ASSERT_NE(linux.output.find(std::string("O=") + kZurich + ",C=CH"), std::string::npos) << linux.output;
  EXPECT_EQ(windows.output, linux.output);
}

// In cmd.exe on a console whose code page is 437 (the one of most machines), the report shows
// "Zürich" as such, not as the 437 reading of its UTF-8 bytes ("Z├╝rich"), and the console has
// code page 437 again once the program has ended. The program shares the console with cmd.exe,
// so it does not wait for Enter.
TEST_F(WindowsProgram, OnAConsoleUtf8ShowsAsTextAndTheCodePageComesBack) {
  const std::string command = "chcp & " + WindowsPath(E2EEnv::ReachmarkPath()) + " -b -d " + env_->Domain() + " & chcp";
  auto console = OnTerminal({"cmd", "/c", command});
  ASSERT_TRUE(console);
  const int status = console->WaitExit(120s);
  const std::string screen = ScreenText(console->Output());
  ASSERT_EQ(status, 0) << screen;

  const std::string before = "Active code page: 437\n";
  const auto first = screen.find(before);
  const auto report = screen.find("Reachmark v1.3.1");
  const auto issuer = screen.find(std::string("O=") + kZurich + ",C=CH");
  const auto last = screen.rfind(before);
  ASSERT_NE(first, std::string::npos) << screen;
  ASSERT_NE(report, std::string::npos) << screen;
  EXPECT_NE(issuer, std::string::npos) << screen;
  EXPECT_EQ(screen.find("Z\xe2\x94\x9c\xe2\x95\x9drich"), std::string::npos) << "shown in code page 437: " << screen;
  EXPECT_LT(first, report);
  EXPECT_GT(last, report) << "the code page after the run is not 437: " << screen;
  EXPECT_EQ(screen.find("Press Enter"), std::string::npos) << screen;
}

// Started alone on a console of its own, as Explorer starts it on a double click, the program
// writes its report, asks for Enter and waits. (Wine's console on a terminal takes the
// terminal's Enter as Ctrl+J, which ends no line: the wait is ended with Ctrl+C, which ends the
// program as interrupted, as it does at any moment when nothing else is to be stopped.)
TEST_F(WindowsProgram, AloneOnItsConsoleItWaitsForEnter) {
  auto console = OnTerminal({E2EEnv::ReachmarkPath().string(), "-b", "-d", env_->Domain()});
  ASSERT_TRUE(console);
  ASSERT_TRUE(console->WaitFor("Press Enter to close this window.", 120s)) << ScreenText(console->Output());
  const std::string screen = ScreenText(console->Output());
  const auto report = screen.find("broker." + env_->Domain() + " 8883/TCP");
  EXPECT_NE(report, std::string::npos) << screen;
  EXPECT_LT(report, screen.find("Press Enter to close this window.")) << screen;
  // Still there a while after the question: a program that did not wait would have ended.
  EXPECT_EQ(console->WaitExit(3s), -1) << ScreenText(console->Output());
  ASSERT_EQ(kill(console->Pid(), SIGINT), 0);
  EXPECT_EQ(console->WaitExit(60s), 130) << ScreenText(console->Output());
}

}  // namespace
