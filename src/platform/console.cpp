#include "platform/console.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <string>
#else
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

void EnableVirtualTerminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode) == 0) return;
  SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

#else

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void EnableVirtualTerminal() {}

#endif

}  // namespace platform
