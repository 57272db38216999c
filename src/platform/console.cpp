#include "platform/console.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <string>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace platform {

#if defined(_WIN32)

namespace {

// A Cygwin or MSYS terminal shows up as a named pipe called
// \msys-XXXX-ptyN-to-master or \cygwin-XXXX-ptyN-to-master.
bool IsCygwinPipe(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_PIPE) return false;
  struct {
    DWORD length;
    WCHAR name[MAX_PATH];
  } info{};
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, &info, sizeof(info))) return false;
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
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void EnableVirtualTerminal() {
  // Standard error too: the status line erases itself with escape sequences.
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode) == 0) continue;
    SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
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

#endif

}  // namespace platform
