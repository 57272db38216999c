#include "shared/proxy.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "shared/host_port.hpp"

namespace shared {

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Wipe();
    value_ = other.value_;
  }
  return *this;
}

Secret::Secret(Secret&& other) noexcept : value_(other.value_) { other.Wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    value_ = other.value_;
    other.Wipe();
  }
  return *this;
}

Secret::~Secret() { Wipe(); }

void Secret::Wipe() {
  // The whole buffer, short-string storage included, then nothing.
  if (value_.capacity() > 0) OPENSSL_cleanse(value_.data(), value_.capacity());
  value_.clear();
}

std::string HttpProxy::Address() const { return JoinHostPort(host, std::to_string(port)); }

std::string HttpProxy::Text() const {
  return "http://" + (user ? *user + "@" : std::string()) + Address();
}

namespace {

base::Error UrlError(std::string_view why) { return base::Wrap(ErrProxyUrl, why); }

bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

// Percent-decodes `text`; nothing when a '%' is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

bool IsSafeHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.find(':') == std::string_view::npos) return std::all_of(host.begin(), host.end(), NameChar);
  // An IPv6 literal, perhaps with a zone.
  const auto percent = host.find('%');
  const auto address = host.substr(0, percent);
  const bool addressOk = std::all_of(address.begin(), address.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
  });
  if (!addressOk) return false;
  if (percent == std::string_view::npos) return true;
  const auto zone = host.substr(percent + 1);
  return !zone.empty() && std::all_of(zone.begin(), zone.end(), NameChar);
}

base::Result<ProxyEndpoint> ParseProxyUrl(std::string_view url) { return ParseProxyUrl(url, kDefaultProxyPort); }

base::Result<ProxyEndpoint> ParseProxyUrl(std::string_view url, std::uint16_t defaultPort) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    std::string name(rest.substr(0, scheme));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "http") {
      // The scheme is shown only when it looks like one (no credentials can hide in it).
      const bool plain = !name.empty() && name.size() <= 16 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
      });
      return UrlError(plain ? "only http:// proxies are supported, not " + name + "://"
                            : std::string("only http:// proxies are supported"));
    }
    rest.remove_prefix(scheme + 3);
  }
  // The authority ends at the first '/'; only "/" may follow it.
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != rest.size()) return UrlError("a proxy URL has no path");
    rest = rest.substr(0, slash);
  }
  ProxyEndpoint out;
  // The credentials end at the last '@': a password may hold one unencoded.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const auto colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon));
    if (!user) return UrlError("bad %-escape in the user name");
    if (user->find(':') != std::string::npos) return UrlError("a user name cannot hold ':'");
    if (HasControl(*user)) return UrlError("a user name cannot hold control characters");
    ProxyCredentials credentials{std::move(*user), Secret()};
    if (colon != std::string_view::npos) {
      auto password = PercentDecode(info.substr(colon + 1));
      if (!password) return UrlError("bad %-escape in the password");
      credentials.password = Secret(std::move(*password));
    }
    out.proxy.user = credentials.user;
    out.proxy.hasPassword = !credentials.password.Empty();
    out.credentials = std::move(credentials);
  }
  std::string_view host;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return UrlError("missing ']' after the IPv6 address");
    host = rest.substr(1, close - 1);
    if (host.find(':') == std::string_view::npos) return UrlError("bad host");
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return UrlError("bad port");
      port = rest.substr(1);
      if (port.empty()) return UrlError("bad port");
    }
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return UrlError("bad port");
    }
    if (host.find(':') != std::string_view::npos) return UrlError("bad host");
  }
  if (!IsSafeHost(host)) return UrlError(host.empty() ? "no host" : "bad host");
  out.proxy.host = std::string(host);
  out.proxy.port = defaultPort;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return UrlError("bad port");
    out.proxy.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace shared
