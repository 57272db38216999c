/*
 * Gives the rest of the program one set of process-wide functions, defined once per system where
 * the systems differ. EndProcess and LastComponent are shared by both branches. On Windows both
 * writers go through WriteWhole, which bypasses the C library's buffer; elsewhere they use the C
 * stream and flush it.
 */
#include "platform/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <openssl/crypto.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <vector>
#else
#include <csignal>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {

void EndProcess(int status) {
  // _Exit may drop buffered output, so every open output stream is flushed first.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the exit handlers, where this check would otherwise run.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

namespace {

// Cuts after the last character found in `separators`: "C:\a/b.exe" with both slashes gives
// "b.exe". A path without a separator comes back whole, one that ends in a separator gives "".
std::string LastComponent(std::string_view path, std::string_view separators) {
  const auto cut = path.find_last_of(separators);
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

#if defined(_WIN32)

namespace {

void WriteWhole(std::FILE* stream, DWORD which, std::string_view text) {
  std::fflush(stream);
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    // WriteFile takes a 32-bit length, so a longer text goes out in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    // Stopping at zero bytes written keeps the loop from running forever.
    if (WriteFile(h, text.data(), chunk, &written, nullptr) == 0 || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

void WriteStandardOutput(std::string_view text) { WriteWhole(stdout, STD_OUTPUT_HANDLE, text); }

void WriteStandardError(std::string_view text) { WriteWhole(stderr, STD_ERROR_HANDLE, text); }

void IgnoreBrokenPipe() {}

void SkipUntrustedCryptoConfig() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

void UseBinaryStandardStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::string ProgramBaseName(const char* argv0) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) break;
    // A result as long as the buffer means the path was cut off; the buffer then doubles (260,
    // 520, ...) and the call is repeated.
    if (n < path.size()) {
      // The first call only measures. As n leaves out the terminator, so does `bytes`.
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
  // A failed conversion may leave other values in tm, so a fresh zeroed one is returned.
  if (localtime_s(&tm, &t) != 0) return std::tm{};
  return tm;
}

#else

void WriteStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void SkipUntrustedCryptoConfig() {}

void UseBinaryStandardStreams() {}

std::string ProgramBaseName(const char* argv0) { return argv0 == nullptr ? std::string() : LastComponent(argv0, "/"); }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::tm{};
  return tm;
}

#endif

}  // namespace platform
