#pragma once
// Which web proxy this computer is set up to use, from its settings (platform/proxy_config.hpp):
// facts a report may show, and apart from them the endpoint (with its credentials) a dialer
// needs. Pure: the settings in, the facts out.
//
// Order, as the programs that read them go: on every system the environment, as curl reads it
// for an https:// URL (https_proxy, HTTPS_PROXY, then all_proxy, ALL_PROXY) and for http://
// (http_proxy only: curl ignores HTTP_PROXY), no_proxy before NO_PROXY; on Windows then the
// user's WinHTTP settings, then WinHTTP's default. A PAC script or WPAD is recorded, never
// fetched or run.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy_config.hpp"
#include "shared/proxy.hpp"

namespace shared {

// One proxy setting that was found.
struct ProxySetting {
  std::string origin;                  // "https_proxy", "WinHTTP user", "WinHTTP default", ...
  std::string scheme;                  // the traffic it is for: "https", "http" or "" (all)
  std::optional<HttpProxy> proxy;      // the proxy, when the value could be read (no password)
  std::optional<std::string> problem;  // else why not (ParseProxyUrl's error; never the value)
};

// What a report may show of the proxy settings. No password anywhere.
struct ProxyFacts {
  std::vector<ProxySetting> settings;     // every setting found, in the order read
  std::optional<ProxySetting> https;      // the one HTTPS traffic would take (the first usable)
  std::optional<ProxySetting> http;       // the one plain HTTP traffic would take
  std::vector<std::string> noProxy;       // the exceptions of the setting that applies
  std::optional<std::string> pacScript;   // a configured PAC script's address (without credentials)
  bool autoDetect = false;                // WPAD is on (WinHTTP)
  std::string pacOrigin;                  // where the PAC script or WPAD setting came from
  bool Any() const { return https || http || pacScript || autoDetect; }
};

struct DetectedProxy {
  ProxyFacts facts;
  // The proxy for HTTPS traffic with its credentials, for a dialer (never for a renderer).
  std::optional<ProxyEndpoint> https;
};

DetectedProxy DetectProxy(const platform::SystemProxyConfig& config);

// Reads the system's settings and detects (ReadSystemProxyConfig, then DetectProxy).
DetectedProxy DetectSystemProxy();

// The entries of a WinHTTP proxy list ("host:port", "http=h:p;https=h:p", blanks or ';' between)
// for `scheme` ("https" or "http"): the entry for that scheme, else one without a scheme; the
// text of that entry, or nothing.
std::optional<std::string> WinHttpProxyFor(std::string_view list, std::string_view scheme);

// The patterns of an exception list: curl's no_proxy (','-separated) or WinHTTP's bypass list
// (';' or blanks), blanks trimmed, empty entries dropped.
std::vector<std::string> ExceptionPatterns(std::string_view list);

// True when `host` (a name or an address literal) is one of the exceptions: "*" matches every
// host; "<local>" a name without a dot; "name" and ".name" and "*.name" match the name and every
// name below it (case-insensitive); an address literal matches itself, and "address/bits" every
// address of that prefix.
bool IsException(const std::vector<std::string>& patterns, std::string_view host);

}  // namespace shared
