#pragma once
// This computer's proxy settings as the system keeps them, unparsed (shared/proxy_detect.hpp
// makes facts of them). Read-only; nothing is fetched: a PAC script is only named.
//
// The values may hold credentials ("http://user:password@proxy:3128"): they stay in this record,
// which no report sees.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The variables read, in this order (curl's for an https:// URL, then for http://, then the
// exceptions). On Windows their names are not case-sensitive, so each case pair reads one value.
inline constexpr std::string_view kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                                       "http_proxy",  "no_proxy",    "NO_PROXY"};

// One of WinHTTP's settings.
struct WinHttpProxyConfig {
  bool present = false;        // the setting could be read
  bool autoDetect = false;     // WPAD: look for a proxy script on the network
  std::string autoConfigUrl;   // the PAC script's address, "" when none
  std::string proxy;           // "host:port", or per scheme "http=host:port;https=host:port"
  std::string bypass;          // the exceptions, ';'-separated ("<local>;*.corp.example")
};

struct SystemProxyConfig {
  // The variables of kProxyVariables that are set (even to ""), with their values, in that order.
  std::vector<std::pair<std::string, std::string>> environment;
  // Windows: the user's settings (WinHttpGetIEProxyConfigForCurrentUser, the same the system's
  // settings page and browsers use) and WinHTTP's own default (WinHttpGetDefaultProxyConfiguration,
  // "netsh winhttp set proxy"). Never present elsewhere.
  WinHttpProxyConfig user;
  WinHttpProxyConfig machine;
};

// Reads the settings: the environment everywhere, and WinHTTP's on Windows.
SystemProxyConfig ReadSystemProxyConfig();

}  // namespace platform
