#pragma once
// An HTTP proxy as a site configures it: where it is, and the credentials it may want.
//
// What may be shown (the proxy's host, port and user name) and what may not (the password) live
// in different types. HttpProxy is the printable face: reports, JSON and logs get it and nothing
// else. ProxyCredentials holds the password in a Secret, which has no text form at all; only the
// CONNECT request builder reads it (http_connect.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace shared {

// A password or another secret. It cannot be formatted, streamed or compared; its bytes are
// wiped when it goes. Reveal() is for the one place that must send it.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret& other) : value_(other.value_) {}
  Secret& operator=(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  bool Empty() const { return value_.empty(); }
  // The secret's bytes. Never put them in a text that leaves the process other than the
  // credentials field of the request they are for.
  std::string_view Reveal() const { return value_; }

 private:
  void Wipe();
  std::string value_;
};

// The user name and password a proxy URL carried ("http://user:password@host:port").
struct ProxyCredentials {
  std::string user;
  Secret password;
};

// Where a proxy is and who asks: what a report may print. Never holds a password.
struct HttpProxy {
  std::string host;  // a name, an IPv4 literal or an IPv6 literal (without brackets)
  std::uint16_t port = 0;
  std::optional<std::string> user;  // the user name the URL gave
  bool hasPassword = false;         // whether the URL gave a password too (kept apart)

  // "host:port" ("[v6]:port"): what the dialer connects to.
  std::string Address() const;
  // "http://host:port", or "http://user@host:port" when a user name was given: the proxy as a
  // report shows it. The password is never part of it.
  std::string Text() const;
  friend bool operator==(const HttpProxy&, const HttpProxy&) = default;
};

// What a proxy dialer needs: the proxy, and its credentials when the URL had any.
struct ProxyEndpoint {
  HttpProxy proxy;
  std::optional<ProxyCredentials> credentials;
};

// Wrapped by every error of ParseProxyUrl.
inline const base::Error ErrProxyUrl = base::Error::New("bad proxy URL");

// The port a proxy URL without one means (as curl reads such a URL).
inline constexpr std::uint16_t kDefaultProxyPort = 1080;

// Parses "[http://][user[:password]@]host[:port][/]": the scheme "http" (any case) or none, the
// user name and password percent-decoded, the host a name, an IPv4 literal or an IPv6 literal in
// square brackets, the port 1 to 65535 (kDefaultProxyPort when absent). Errors wrap ErrProxyUrl
// and name the part that is wrong ("bad proxy URL: only http:// proxies are supported, not
// socks5://", "...: bad port", "...: bad host", "...: a user name cannot hold ':'"); no error
// text holds the URL or any part of its credentials.
base::Result<ProxyEndpoint> ParseProxyUrl(std::string_view url);
// The same with another port for a URL without one (WinHTTP's lists mean 80).
base::Result<ProxyEndpoint> ParseProxyUrl(std::string_view url, std::uint16_t defaultPort);

// True when `host` may stand in a request line and a Host header: a DNS name (letters, digits,
// '-', '_' and '.'), an IPv4 literal, or an IPv6 literal (hex digits, ':', '.' and a zone after
// '%' of letters, digits, '-', '_' and '.'). Nothing that could end a line or a field.
bool IsSafeHost(std::string_view host);

}  // namespace shared
