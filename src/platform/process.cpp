#include "platform/process.hpp"

#include <string_view>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <vector>
#else
#include <csignal>
#endif

namespace platform {

namespace {

std::string LastComponent(std::string_view path, std::string_view separators) {
  const auto cut = path.find_last_of(separators);
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

#if defined(_WIN32)

void IgnoreBrokenPipe() {}

void UseBinaryStandardStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::string ProgramBaseName(const char* argv0) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) break;
    if (n < path.size()) {
      const int bytes = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
      std::string utf8(static_cast<size_t>(bytes), '\0');
      WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(n), utf8.data(), bytes, nullptr, nullptr);
      return LastComponent(utf8, "\\/");
    }
    if (path.size() >= 32768) break;  // the longest path Windows knows
    path.resize(path.size() * 2);
  }
  return argv0 == nullptr ? std::string() : LastComponent(argv0, "\\/");
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return std::tm{};
  return tm;
}

#else

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void UseBinaryStandardStreams() {}

std::string ProgramBaseName(const char* argv0) { return argv0 == nullptr ? std::string() : LastComponent(argv0, "/"); }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::tm{};
  return tm;
}

#endif

}  // namespace platform
