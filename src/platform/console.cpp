/*
 * Tells whether the standard streams reach a terminal, prepares a Windows console for escape
 * sequences and UTF-8, and can hold the program open until Enter. One of two sets of definitions
 * is compiled, for Windows or for POSIX; only the decision on waiting is common to both. The facts
 * gathered at the end of a run feed that decision. The one piece of shared state is the replaced
 * Windows code page, kept so that it can be put back.
 */
#include "platform/console.hpp"

#include "platform/process.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <array>
#include <atomic>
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
  // Standard error too: the status line erases itself with escape sequences.
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode) == 0) continue;
    // Adds to the current mode, so flags already set survive.
    SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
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
  // The exchange lets just one of several concurrent callers see the old value and restore it.
  const UINT previous = replacedCodePage.exchange(0);
  if (previous != 0) SetConsoleOutputCP(previous);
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
