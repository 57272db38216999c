#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#endif

namespace platform {
namespace {

// Explorer starts a console program in a console of its own; a shell, or any other program that
// shares the console, makes two or more processes on it. Only the first, with nothing
// redirected, waits for Enter.
TEST(ShouldWaitForEnter, OnlyAloneOnItsConsoleWithNothingRedirected) {
  struct Case {
    const char* name;
    ConsoleFacts facts;
    bool wait;
  };
  const std::vector<Case> cases = {
      {"double click", {1, true, true, true}, true},
      {"from cmd.exe or PowerShell", {2, true, true, true}, false},
      {"from a shell inside a terminal program", {3, true, true, true}, false},
      {"no console (POSIX, or the system cannot tell)", {0, true, true, true}, false},
      {"standard input redirected", {1, false, true, true}, false},
      {"standard output redirected", {1, true, false, true}, false},
      {"standard error redirected (nobody sees the question)", {1, true, true, false}, false},
      {"everything redirected", {1, false, false, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldWaitForEnter(c.facts), c.wait) << c.name;
}

#if !defined(_WIN32)

TEST(ConsoleCodePage, PosixTerminalsAreLeftAlone) {
  EXPECT_FALSE(UseUtf8ConsoleOutput());
  RestoreConsoleOutput();
  EXPECT_EQ(CurrentConsoleFacts().processesOnConsole, 0);
}

#else

// ---- a real console (Windows) ---------------------------------------------------------------------
// These need a console: the Windows build's test unit_platform_console runs them on a terminal
// and sets REACHMARK_CONSOLE_TESTS, under which a missing console is a failure. A plain run,
// whose output goes to a pipe, has none and skips them.

constexpr UINT kUtf8 = 65001;
constexpr UINT kWesternEurope = 850;  // a code page a technician's console may well have

class WindowsConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = GetConsoleOutputCP();
    if (original_ == 0) {
      if (std::getenv("REACHMARK_CONSOLE_TESTS") != nullptr) FAIL() << "started on a terminal, yet no console";
      GTEST_SKIP() << "no console (unit_platform_console runs this on a terminal)";
    }
    out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    err_ = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_NE(SetConsoleOutputCP(kWesternEurope), 0);
  }
  void TearDown() override {
    if (original_ == 0) return;
    SetStdHandle(STD_OUTPUT_HANDLE, out_);
    SetStdHandle(STD_ERROR_HANDLE, err_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    SetConsoleOutputCP(original_);
  }

  // A file standard output or standard error can be redirected to.
  HANDLE File() {
    if (file_ == INVALID_HANDLE_VALUE)
      file_ = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    return file_;
  }

  UINT original_ = 0;
  HANDLE out_ = nullptr;
  HANDLE err_ = nullptr;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(WindowsConsole, Utf8WhileTheProgramRunsAndItsOwnCodePageAfter) {
  EXPECT_TRUE(UseUtf8ConsoleOutput());
  EXPECT_EQ(GetConsoleOutputCP(), kUtf8);
  RestoreConsoleOutput();
  EXPECT_EQ(GetConsoleOutputCP(), kWesternEurope);
  // Given back once; a second call (the Ctrl+C path after the normal one) changes nothing.
  ASSERT_NE(SetConsoleOutputCP(437), 0);
  RestoreConsoleOutput();
  EXPECT_EQ(GetConsoleOutputCP(), 437u);
}

TEST_F(WindowsConsole, AConsoleAlreadyInUtf8KeepsIt) {
  ASSERT_NE(SetConsoleOutputCP(kUtf8), 0);
  EXPECT_FALSE(UseUtf8ConsoleOutput());
  RestoreConsoleOutput();
  EXPECT_EQ(GetConsoleOutputCP(), kUtf8);
}

// The code page matters when either stream shows on the console; with both redirected the
// console is left as it is.
TEST_F(WindowsConsole, SwitchesWhenEitherStreamIsTheConsole) {
  struct Case {
    const char* name;
    bool outToFile;
    bool errToFile;
    bool switched;
  };
  const std::vector<Case> cases = {
      {"nothing redirected", false, false, true},
      {"standard output to a file", true, false, true},
      {"standard error to a file", false, true, true},
      {"both to a file", true, true, false},
  };
  ASSERT_NE(File(), INVALID_HANDLE_VALUE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(SetConsoleOutputCP(kWesternEurope), 0);
    SetStdHandle(STD_OUTPUT_HANDLE, c.outToFile ? File() : out_);
    SetStdHandle(STD_ERROR_HANDLE, c.errToFile ? File() : err_);
    EXPECT_EQ(UseUtf8ConsoleOutput(), c.switched);
    EXPECT_EQ(GetConsoleOutputCP(), c.switched ? kUtf8 : kWesternEurope);
    RestoreConsoleOutput();
    EXPECT_EQ(GetConsoleOutputCP(), kWesternEurope);
  }
}

// UTF-8 written to the console shows as the characters it encodes, written whole or piece by
// piece by the program's writes.
TEST_F(WindowsConsole, Utf8TextShowsAsItsCharacters) {
  ASSERT_TRUE(UseUtf8ConsoleOutput());
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_NE(GetConsoleScreenBufferInfo(out_, &info), 0);
  // Start on a line of its own, at its first column.
  WriteStandardOutput("\n");
  ASSERT_NE(GetConsoleScreenBufferInfo(out_, &info), 0);
  const COORD start = info.dwCursorPosition;
  WriteStandardOutput("[INFO] O=Z\xc3\xbcrich AG");
  std::wstring shown(20, L'\0');
  DWORD read = 0;
  ASSERT_NE(ReadConsoleOutputCharacterW(out_, shown.data(), static_cast<DWORD>(shown.size()), start, &read), 0);
  shown.resize(read);
  WriteStandardOutput("\n");
  RestoreConsoleOutput();
  EXPECT_EQ(shown.substr(0, 18), L"[INFO] O=Z\u00fcrich AG");
}

TEST_F(WindowsConsole, FactsOfAProgramOnATerminal) {
  const ConsoleFacts facts = CurrentConsoleFacts();
  EXPECT_GE(facts.processesOnConsole, 1);
  EXPECT_TRUE(facts.stdinIsConsole);
  EXPECT_TRUE(facts.stdoutIsConsole);
  EXPECT_TRUE(facts.stderrIsConsole);
}

// The virtual-terminal processing switched on for the report is switched off again.
TEST_F(WindowsConsole, VirtualTerminalModeIsGivenBack) {
  DWORD original = 0;
  ASSERT_NE(GetConsoleMode(out_, &original), 0);
  const DWORD plain = original & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  ASSERT_NE(SetConsoleMode(out_, plain), 0);
  EnableVirtualTerminal();
  DWORD during = 0;
  ASSERT_NE(GetConsoleMode(out_, &during), 0);
  RestoreConsoleOutput();
  DWORD after = 0;
  ASSERT_NE(GetConsoleMode(out_, &after), 0);
  SetConsoleMode(out_, original);
  EXPECT_NE(during & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u) << std::hex << during;
  EXPECT_EQ(after, plain) << std::hex << after;
}

// How a child process on this console ends, once it has switched the console to UTF-8 and
// virtual-terminal processing as the program does.
struct WayOut {
  const wchar_t* name;
  DWORD status;  // its exit status
};
constexpr WayOut kWaysOut[] = {
    {L"orderly", 0},
    {L"interrupted", static_cast<DWORD>(kInterruptedExitStatus)},  // what Ctrl+C does when nothing else stops
    {L"abort", 3},                                                  // the C library's status for abort
    {L"terminate", 3},
    {L"worker-throws", 3},  // an exception that leaves a thread's function: std::terminate
};

// Every way out gives the console, which the program shares with the one that started it, its
// code page and its output mode back. A child process on this console switches both and ends so;
// this process sees the console after it, twice in a row for each (a second run finds the
// console as the first found it).
TEST_F(WindowsConsole, EveryWayOutGivesTheCodePageAndTheModeBack) {
  std::wstring exe(MAX_PATH, L'\0');
  exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  DWORD original = 0;
  ASSERT_NE(GetConsoleMode(out_, &original), 0);
  const DWORD plain = original & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  ASSERT_NE(SetConsoleMode(out_, plain), 0);
  for (const WayOut& way : kWaysOut) {
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(testing::Message() << std::string(way.name, way.name + std::wcslen(way.name)) << ", run " << run);
      std::wstring command = L"\"" + exe + L"\" --gtest_brief=1 --gtest_filter=WindowsConsoleChild.EndsAsTold";
      ASSERT_NE(SetEnvironmentVariableW(L"REACHMARK_CONSOLE_CHILD", way.name), 0);
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION child{};
      const BOOL started =
          CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
      SetEnvironmentVariableW(L"REACHMARK_CONSOLE_CHILD", nullptr);
      ASSERT_NE(started, 0) << GetLastError();
      ASSERT_EQ(WaitForSingleObject(child.hProcess, 120'000), WAIT_OBJECT_0);
      DWORD status = 0;
      GetExitCodeProcess(child.hProcess, &status);
      CloseHandle(child.hThread);
      CloseHandle(child.hProcess);
      DWORD mode = 0;
      GetConsoleMode(out_, &mode);
      EXPECT_EQ(status, way.status);
      EXPECT_EQ(GetConsoleOutputCP(), kWesternEurope);
      EXPECT_EQ(mode, plain) << std::hex << mode;
    }
  }
  SetConsoleMode(out_, original);
}

// The child of the test above; skipped when run on its own. Status 100: the console did not
// switch, so that the test would prove nothing.
TEST(WindowsConsoleChild, EndsAsTold) {
  const char* way = std::getenv("REACHMARK_CONSOLE_CHILD");
  if (way == nullptr) GTEST_SKIP() << "started by WindowsConsole.EveryWayOutGivesTheCodePageAndTheModeBack";
  RestoreConsoleOnEveryExit();
  DWORD mode = 0;
  if (!UseUtf8ConsoleOutput() || GetConsoleOutputCP() != kUtf8) std::_Exit(100);
  EnableVirtualTerminal();
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) == 0 || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0)
    std::_Exit(100);
  const std::string_view w = way;
  if (w == "orderly") {
    RestoreConsoleOutput();
    EndProcess(0);
  } else if (w == "interrupted") {
    EndInterrupted();
  } else if (w == "abort") {
    std::abort();
  } else if (w == "terminate") {
    std::terminate();
  } else if (w == "worker-throws") {
    std::thread([] { throw std::runtime_error("a check failed unexpectedly"); }).join();
  }
  std::_Exit(101);
}

#endif

}  // namespace
}  // namespace platform
