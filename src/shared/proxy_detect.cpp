/*
 * Works out which proxy web traffic would take from the environment and WinHTTP values it is
 * given. DetectProxy passes each usable value through Read, which parses it into a Candidate, and
 * then through a local step that records it and lets the first readable one win, so the order of
 * the calls is the precedence. Credentials stay in the Candidate's endpoint and leave only through
 * DetectedProxy::https; the facts carry the setting without them. The list helpers share Split,
 * and IsException later tests a host against patterns that ExceptionPatterns produced.
 */
#include "shared/proxy_detect.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <asio/ip/address.hpp>

namespace shared {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Returns a view into the caller's text, so nothing is copied; text of blanks alone gives an empty
// view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

// The items are views into `list` and must not outlive it.
std::vector<std::string_view> Split(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the last character so that the final item, which has no separator after it,
  // is also taken; the size test comes first and keeps list[i] in range.
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || separators.find(list[i]) != std::string_view::npos) {
      const auto item = Trim(list.substr(start, i - start));
      // Neighbouring separators leave empty items between them, so "a; ;b" gives just "a" and "b".
      if (!item.empty()) out.push_back(item);
      start = i + 1;
    }
  }
  return out;
}

// A PAC script's address without the credentials it may carry.
std::string WithoutCredentials(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto end = url.find_first_of("/?#", authority);
  // The last '@' ends the credentials, so a password that itself holds an '@' is removed whole.
  // The position counts from `authority`, which is why it is added back below.
  const auto at = url.substr(authority, end == std::string_view::npos ? std::string_view::npos : end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

// One value read: the part fit for a report, and the endpoint with credentials, which is present
// exactly when setting.proxy is.
struct Candidate {
  ProxySetting setting;
  std::optional<ProxyEndpoint> endpoint;
};

Candidate Read(std::string origin, std::string scheme, std::string_view value, std::uint16_t defaultPort) {
  Candidate c{ProxySetting{std::move(origin), std::move(scheme), std::nullopt, std::nullopt}, std::nullopt};
  auto parsed = ParseProxyUrl(Trim(value), defaultPort);
  if (parsed) {
    // Copied before the next line moves the parsed endpoint away.
    c.setting.proxy = parsed->proxy;
    c.endpoint = std::move(*parsed);
  } else {
    c.setting.problem = parsed.error().Text();
  }
  return c;
}

bool InPrefix(const asio::ip::address& a, const asio::ip::address& net, unsigned bits) {
  if (a.is_v4() != net.is_v4()) return false;
  auto compare = [bits](const auto& x, const auto& y) {
    const unsigned total = static_cast<unsigned>(x.size()) * 8;
    // A prefix longer than the address would index past its bytes, as 33 bits would for IPv4.
    if (bits > total) return false;
    for (unsigned i = 0; i < bits; ++i) {
      const unsigned byte = i / 8;
      const unsigned mask = 0x80u >> (i % 8);
      if ((x[byte] & mask) != (y[byte] & mask)) return false;
    }
    return true;
  };
  if (a.is_v4()) return compare(a.to_v4().to_bytes(), net.to_v4().to_bytes());
  return compare(a.to_v6().to_bytes(), net.to_v6().to_bytes());
}

}  // namespace

// `scheme` must be lower case, since only the entry's side is lowered. For "b:2;http=a:1", "http"
// gives "a:1" and "https" gives "b:2": a plain entry is held back until no entry for the scheme
// has turned up.
std::optional<std::string> WinHttpProxyFor(std::string_view list, std::string_view scheme) {
  std::optional<std::string> plain;
  for (auto entry : Split(list, "; \t")) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!plain) plain = std::string(entry);
      continue;
    }
    if (Lower(entry.substr(0, eq)) == scheme) return std::string(entry.substr(eq + 1));
  }
  return plain;
}

std::vector<std::string> ExceptionPatterns(std::string_view list) {
  std::vector<std::string> out;
  for (auto p : Split(list, ",; \t")) out.emplace_back(p);
  return out;
}

bool IsException(const std::vector<std::string>& patterns, std::string_view host) {
  std::string h = Lower(host);
  // Brackets as in "[::1]" come off first, because make_address takes the bare address.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  std::error_code ec;
  // Decides the kind of match: an address is compared with address patterns only, a name with name
  // patterns only.
  const auto address = asio::ip::make_address(h, ec);
  const bool literal = !ec;
  for (const auto& raw : patterns) {
    std::string p = Lower(raw);
    if (p == "*") return true;
    if (p == "<local>") {
      // An IPv6 literal has no dot either, so literals are ruled out explicitly.
      if (!literal && h.find('.') == std::string::npos) return true;
      continue;
    }
    if (literal) {
      const auto slash = p.find('/');
      std::string net = p.substr(0, slash);
      if (net.size() > 2 && net.front() == '[' && net.back() == ']') net = net.substr(1, net.size() - 2);
      std::error_code pec;
      const auto n = asio::ip::make_address(net, pec);
      if (pec) continue;
      if (slash == std::string::npos) {
        if (n == address) return true;
        continue;
      }
      unsigned bits = 0;
      const auto b = std::string_view(p).substr(slash + 1);
      auto [end, bec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      if (bec == std::errc() && end == b.data() + b.size() && InPrefix(address, n, bits)) return true;
      continue;
    }
    // Reduces "*.example.com" to ".example.com" and then to "example.com", so the three spellings
    // share one test.
    if (p.starts_with("*.")) p = p.substr(1);
    if (p.starts_with(".")) p = p.substr(1);
    while (!p.empty() && p.back() == '.') p.pop_back();
    if (p.empty()) continue;
    // The character before the suffix must be a dot: "a.example.com" matches "example.com",
    // "notexample.com" does not.
    if (h == p || (h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.')) return true;
  }
  return false;
}

DetectedProxy DetectProxy(const platform::SystemProxyConfig& config) {
  DetectedProxy out;
  auto& facts = out.facts;
  std::optional<Candidate> https;
  std::optional<Candidate> http;
  // Records each setting, even an unreadable one, but only a readable one can be chosen. The
  // exceptions are kept from the setting that wins HTTPS.
  auto consider = [&](Candidate c, bool forHttps, bool forHttp, const std::vector<std::string>& exceptions) {
    facts.settings.push_back(c.setting);
    if (!c.setting.proxy) return;
    if (forHttps && !https) {
      // Copied, not moved, because the same candidate may also be taken for HTTP just below.
      https = c;
      facts.noProxy = exceptions;
    }
    if (forHttp && !http) http = std::move(c);
  };

  // The environment, as curl reads it.
  std::vector<std::string> noProxy;
  bool noProxySeen = false;
  // A pass of its own, so that the exceptions are known before any proxy variable is considered,
  // wherever they stand in the list. The first spelling met wins, even with an empty value.
  for (const auto& [name, value] : config.environment)
    if ((name == "no_proxy" || name == "NO_PROXY") && !noProxySeen) {
      noProxy = ExceptionPatterns(value);
      noProxySeen = true;
    }
  for (const auto& [name, value] : config.environment) {
    if (name == "no_proxy" || name == "NO_PROXY") continue;
    if (Trim(value).empty()) continue;  // set but empty: no proxy from this variable
    const bool forHttps = name == "https_proxy" || name == "HTTPS_PROXY" || name == "all_proxy" || name == "ALL_PROXY";
    // HTTP_PROXY sets neither flag, so it is listed among the settings but never chosen.
    const bool forHttp = name == "http_proxy" || name == "all_proxy" || name == "ALL_PROXY";
    const std::string scheme = name == "all_proxy" || name == "ALL_PROXY" ? "" : forHttps ? "https" : "http";
    consider(Read(name, scheme, value, kDefaultProxyPort), forHttps, forHttp, noProxy);
  }

  // WinHTTP: the user's settings, then the default.
  auto winhttp = [&](const platform::WinHttpProxyConfig& c, const std::string& origin) {
    if (!c.present) return;
    // The first configuration with a script or auto-detection fills all three fields together, so
    // pacOrigin is true of both others.
    if ((!c.autoConfigUrl.empty() || c.autoDetect) && !facts.pacScript && !facts.autoDetect) {
      if (!c.autoConfigUrl.empty()) facts.pacScript = WithoutCredentials(c.autoConfigUrl);
      facts.autoDetect = c.autoDetect;
      facts.pacOrigin = origin;
    }
    if (Trim(c.proxy).empty()) return;
    const auto exceptions = ExceptionPatterns(c.bypass);
    const auto forHttps = WinHttpProxyFor(c.proxy, "https");
    const auto forHttp = WinHttpProxyFor(c.proxy, "http");
    // A plain entry such as "h:8080" answers for both schemes; it is recorded once, with an empty
    // scheme, rather than twice.
    if (forHttps && forHttp && *forHttps == *forHttp) {
      consider(Read(origin, "", *forHttps, 80), true, true, exceptions);
      return;
    }
    if (forHttps) consider(Read(origin, "https", *forHttps, 80), true, false, exceptions);
    if (forHttp) consider(Read(origin, "http", *forHttp, 80), false, true, exceptions);
  };
  winhttp(config.user, "WinHTTP user");
  winhttp(config.machine, "WinHTTP default");

  if (https) {
    facts.https = https->setting;
    // For HTTP only the setting is passed on, without an endpoint.
    out.https = std::move(https->endpoint);
  }
  if (http) facts.http = http->setting;
  return out;
}

DetectedProxy DetectSystemProxy() { return DetectProxy(platform::ReadSystemProxyConfig()); }

}  // namespace shared
