#include "platform/console.hpp"

#include "platform/process.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#else
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace platform {

bool ShouldWaitForEnter(const ConsoleFacts& facts) {
  // A shell plus this program makes 2, so there is no wait; a count of 0 (unknown, or POSIX) gives
  // none either.
  return facts.processesOnConsole == 1 && facts.stdinIsConsole && facts.stdoutIsConsole && facts.stderrIsConsole;
}

#if defined(_WIN32)

namespace {

// A Cygwin or MSYS terminal shows up as a named pipe called
// \msys-XXXX-ptyN-to-master or \cygwin-XXXX-ptyN-to-master.
bool IsConsole(DWORD which) {
  DWORD mode = 0;
  // The mode itself is unused: the call succeeds only for a console handle, so a file or pipe
  // yields false.
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// The output code page UseUtf8ConsoleOutput replaced (0: none).
std::atomic<UINT> replacedCodePage{0};

// The output modes EnableVirtualTerminal replaced, of standard output and standard error, each
// with kModeSaved set while it waits to be given back (0: none).
constexpr unsigned long long kModeSaved = 1ull << 32;
std::array<std::atomic<unsigned long long>, 2> replacedModes{};
constexpr std::array<DWORD, 2> kOutputStreams = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

bool IsCygwinPipe(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_PIPE) return false;
  struct {
    DWORD length;
    WCHAR name[MAX_PATH];
  } info{};
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, &info, sizeof(info))) return false;
  // The length is in bytes and the name need not be null-terminated: 44 bytes make 22 two-byte
  // characters.
  std::wstring name(info.name, info.length / sizeof(WCHAR));
  bool msys = name.find(L"\\msys-") == 0 || name.find(L"\\cygwin-") == 0;
  return msys && name.find(L"-pty") != std::wstring::npos && name.find(L"-master") != std::wstring::npos;
}

}  // namespace

bool StdoutIsTerminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return GetConsoleMode(out, &mode) != 0 || IsCygwinPipe(out);
}

bool StderrIsTerminal() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return GetConsoleMode(err, &mode) != 0 || IsCygwinPipe(err);
}

int StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 0;
  // Both edges are inclusive: Left 0 and Right 79 give 80 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void EnableVirtualTerminal() {
  // Standard error too: the status line erases itself with escape sequences. Both are often the
  // same console; the mode each had is kept for RestoreConsoleOutput, which gives them back in
  // the other order, so that the console ends with the mode it had before the first.
  for (size_t i = 0; i < kOutputStreams.size(); ++i) {
    HANDLE h = GetStdHandle(kOutputStreams[i]);
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode) == 0) continue;
    const DWORD wanted = mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
    if (wanted == mode) continue;
    unsigned long long none = 0;
    if (!replacedModes[i].compare_exchange_strong(none, kModeSaved | mode)) continue;  // kept already
    if (SetConsoleMode(h, wanted) == 0) replacedModes[i].store(0);
  }
}

bool UseUtf8ConsoleOutput() {
  if (!IsConsole(STD_OUTPUT_HANDLE) && !IsConsole(STD_ERROR_HANDLE)) return false;
  const UINT current = GetConsoleOutputCP();
  if (current == 0 || current == CP_UTF8) return false;
  if (SetConsoleOutputCP(CP_UTF8) == 0) return false;
  // Stored only after the switch succeeded, so a restore never undoes a change that wasn't made.
  replacedCodePage.store(current);
  return true;
}

void RestoreConsoleOutput() {
  for (size_t i = kOutputStreams.size(); i-- > 0;) {
    const unsigned long long saved = replacedModes[i].exchange(0);
    if ((saved & kModeSaved) != 0) SetConsoleMode(GetStdHandle(kOutputStreams[i]), static_cast<DWORD>(saved));
  }
  const UINT previous = replacedCodePage.exchange(0);
  if (previous != 0) SetConsoleOutputCP(previous);
}

namespace {

std::terminate_handler previousTerminate = nullptr;

[[noreturn]] void RestoreThenTerminate() {
  RestoreConsoleOutput();
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

void RestoreThenAbort(int) {
  RestoreConsoleOutput();
  // The C library's own action for an abort follows: the process ends with status 3.
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

LONG WINAPI RestoreThenCrash(EXCEPTION_POINTERS*) {
  RestoreConsoleOutput();
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void RestoreConsoleOnEveryExit() {
  static const bool installed = [] {
    previousTerminate = std::set_terminate(RestoreThenTerminate);
    std::signal(SIGABRT, RestoreThenAbort);
    SetUnhandledExceptionFilter(RestoreThenCrash);
    std::atexit(RestoreConsoleOutput);
    return true;
  }();
  (void)installed;
}

ConsoleFacts CurrentConsoleFacts() {
  ConsoleFacts facts;
  // A list too short for every process still gets the count of all.
  std::array<DWORD, 4> ids{};
  facts.processesOnConsole = static_cast<int>(GetConsoleProcessList(ids.data(), static_cast<DWORD>(ids.size())));
  facts.stdinIsConsole = IsConsole(STD_INPUT_HANDLE);
  facts.stdoutIsConsole = IsConsole(STD_OUTPUT_HANDLE);
  facts.stderrIsConsole = IsConsole(STD_ERROR_HANDLE);
  return facts;
}

void WaitForEnter(std::string_view prompt) {
  WriteStandardError(prompt);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  FlushConsoleInputBuffer(in);
  // Line input returns the whole line once Enter is pressed; without it, key by key.
  std::array<wchar_t, 256> buffer{};
  for (;;) {
    DWORD read = 0;
    // A line longer than the buffer arrives over several reads, hence the outer loop; a failed or
    // empty read ends the wait.
    if (ReadConsoleW(in, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) == 0 || read == 0) return;
    for (DWORD i = 0; i < read; ++i)
      if (buffer[i] == L'\r' || buffer[i] == L'\n') return;
  }
}

#else

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int StderrColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void EnableVirtualTerminal() {}

bool UseUtf8ConsoleOutput() { return false; }

void RestoreConsoleOutput() {}

void RestoreConsoleOnEveryExit() {}

ConsoleFacts CurrentConsoleFacts() {
  ConsoleFacts facts;
  facts.stdinIsConsole = isatty(STDIN_FILENO) == 1;
  facts.stdoutIsConsole = isatty(STDOUT_FILENO) == 1;
  facts.stderrIsConsole = isatty(STDERR_FILENO) == 1;
  return facts;
}

void WaitForEnter(std::string_view prompt) {
  WriteStandardError(prompt);
  // Discards earlier keystrokes on a terminal only; redirected input stays readable.
  if (isatty(STDIN_FILENO) == 1) tcflush(STDIN_FILENO, TCIFLUSH);
  for (;;) {
    char c = 0;
    const auto n = read(STDIN_FILENO, &c, 1);
    // A signal can interrupt the read before any byte arrives; that must not count as Enter.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

#endif

}  // namespace platform
