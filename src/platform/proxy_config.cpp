/*
 * Collects proxy settings without judging or merging them: environment variables on every system
 * and, on Windows, also the current user's and the machine's WinHTTP settings. Each source lands
 * in its own part of the result, so choosing between them is left to the caller. A WinHTTP source
 * that cannot be read keeps `present` false and does not stop the others.
 */
#include "platform/proxy_config.hpp"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#include <winhttp.h>
#endif

namespace platform {

#if defined(_WIN32)
namespace {

// UTF-16 from WinHTTP as UTF-8.
std::string Utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

WinHttpProxyConfig UserConfig() {
  WinHttpProxyConfig out;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return out;
  out.present = true;
  out.autoDetect = ie.fAutoDetect != FALSE;
  out.autoConfigUrl = Utf8(ie.lpszAutoConfigUrl);
  out.proxy = Utf8(ie.lpszProxy);
  out.bypass = Utf8(ie.lpszProxyBypass);
  // WinHTTP hands these strings over to the caller, so they are freed here, after Utf8 has copied
  // them.
  if (ie.lpszAutoConfigUrl != nullptr) GlobalFree(ie.lpszAutoConfigUrl);
  if (ie.lpszProxy != nullptr) GlobalFree(ie.lpszProxy);
  if (ie.lpszProxyBypass != nullptr) GlobalFree(ie.lpszProxyBypass);
  return out;
}

WinHttpProxyConfig MachineConfig() {
  WinHttpProxyConfig out;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return out;
  out.present = true;
  // Without a named proxy both strings stay empty while `present` is true: settings were read, and
  // they name no proxy.
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    out.proxy = Utf8(info.lpszProxy);
    out.bypass = Utf8(info.lpszProxyBypass);
  }
  if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  return out;
}

}  // namespace
#endif

SystemProxyConfig ReadSystemProxyConfig() {
  SystemProxyConfig out;
  for (std::string_view name : kProxyVariables) {
#if defined(_WIN32)
    // One value for both cases of a name: read each name once.
    bool seen = false;
    for (const auto& [n, v] : out.environment)
      if (_stricmp(n.c_str(), std::string(name).c_str()) == 0) seen = true;
    if (seen) continue;
#endif
    // An unset variable is left out, but one set to nothing is kept with an empty value.
    if (const char* value = std::getenv(std::string(name).c_str())) out.environment.emplace_back(name, value);
  }
#if defined(_WIN32)
  out.user = UserConfig();
  out.machine = MachineConfig();
#endif
  return out;
}

}  // namespace platform
