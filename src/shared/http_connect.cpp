#include "shared/http_connect.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "shared/host_port.hpp"

namespace shared {

namespace {

struct FailureRow {
  ProxyFailure failure;
  std::string_view name;
  const base::Error* sentinel;
};

const FailureRow kFailures[] = {
    {ProxyFailure::Unreachable, "proxy_unreachable", &ErrProxyUnreachable},
    {ProxyFailure::Silent, "proxy_silent", &ErrProxySilent},
    {ProxyFailure::Closed, "proxy_closed", &ErrProxyClosed},
    {ProxyFailure::BadAnswer, "proxy_bad_answer", &ErrProxyBadAnswer},
    {ProxyFailure::Refused, "proxy_refused", &ErrProxyRefused},
    {ProxyFailure::AuthRequired, "proxy_auth_required", &ErrProxyAuthRequired},
    {ProxyFailure::AuthFailed, "proxy_auth_failed", &ErrProxyAuthFailed},
    {ProxyFailure::AuthUnsupported, "proxy_auth_unsupported", &ErrProxyAuthUnsupported},
    {ProxyFailure::TargetUnreachable, "proxy_target_unreachable", &ErrProxyTargetUnreachable},
    {ProxyFailure::OtherStatus, "proxy_status", &ErrProxyStatus},
};

const FailureRow& RowOf(ProxyFailure f) {
  return *std::find_if(std::begin(kFailures), std::end(kFailures), [f](const FailureRow& r) { return r.failure == f; });
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool TokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Printable ASCII of `s`, at most `most` bytes: network text kept for a report.
std::string Printable(std::string_view s, std::size_t most = 128) {
  std::string out;
  for (char c : s) {
    if (out.size() == most) break;
    if (c >= 0x20 && c < 0x7f) out += c;
  }
  return out;
}

base::Error BadAnswer(std::string_view why) { return base::Error::Wrapping(fmt::format("{}: {}", ErrProxyBadAnswer.Text(), why), {ErrProxyBadAnswer}); }

// The auth schemes of one Proxy-Authenticate value: challenges are separated by commas, and
// each starts with its scheme token; "token=" after a comma is a parameter of the one before.
void AddSchemes(std::string_view value, std::vector<std::string>& schemes) {
  std::size_t i = 0;
  bool quoted = false;
  std::size_t start = 0;
  auto part = [&](std::string_view p) {
    p = Trim(p);
    std::size_t n = 0;
    while (n < p.size() && TokenChar(p[n])) ++n;
    if (n == 0) return;
    // "name=value" (and "token68=" padding) is a parameter, not a scheme.
    std::string_view after = Trim(p.substr(n));
    if (!after.empty() && after.front() == '=') return;
    const std::string scheme(p.substr(0, n));
    if (std::none_of(schemes.begin(), schemes.end(), [&](const std::string& s) { return EqualsNoCase(s, scheme); }))
      schemes.push_back(Printable(scheme, 32));
  };
  for (; i < value.size(); ++i) {
    if (value[i] == '"' && (i == 0 || value[i - 1] != '\\')) quoted = !quoted;
    if (value[i] == ',' && !quoted) {
      part(value.substr(start, i - start));
      start = i + 1;
    }
  }
  part(value.substr(start));
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string_view ProxyFailureName(ProxyFailure failure) { return RowOf(failure).name; }

const base::Error& ProxyFailureError(ProxyFailure failure) { return *RowOf(failure).sentinel; }

std::optional<ProxyFailure> ProxyFailureOf(const base::Error& err) {
  for (const auto& r : kFailures)
    if (err.Is(*r.sentinel)) return r.failure;
  return std::nullopt;
}

base::Result<std::string> ConnectRequest(std::string_view host, std::uint16_t port,
                                         const ProxyCredentials* credentials) {
  if (!IsSafeHost(host)) return base::Error::Wrapping("proxy: CONNECT: the target host cannot be sent", {ErrProxy});
  if (port == 0) return base::Error::Wrapping("proxy: CONNECT: the target port cannot be 0", {ErrProxy});
  const std::string target = JoinHostPort(host, std::to_string(port));
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (credentials != nullptr) {
    std::string pair = credentials->user + ":" + std::string(credentials->password.Reveal());
    request += "Proxy-Authorization: Basic " + Base64(pair) + "\r\n";
    OPENSSL_cleanse(pair.data(), pair.size());
  }
  request += "\r\n";
  return request;
}

std::size_t HeadBytesWanted(std::span<const std::uint8_t> soFar) {
  const std::size_t n = soFar.size();
  if (n >= 1 && soFar[n - 1] == '\n') return 1;                           // "\n" or "\r\n" ends it
  if (n >= 2 && soFar[n - 1] == '\r' && soFar[n - 2] == '\n') return 1;  // "\n" ends it
  return 2;
}

base::Result<std::optional<ConnectAnswer>> ParseConnectAnswer(std::span<const std::uint8_t> bytes) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  constexpr std::string_view kVersion = "HTTP/";
  std::size_t headStart = 0;
  for (;;) {
    // Stray line ends before a status line are passed over.
    while (headStart < all.size() && (all[headStart] == '\r' || all[headStart] == '\n')) ++headStart;
    // What is there of the status line must begin as one, so that a peer that is no HTTP proxy
    // is told at once, not after kMaxAnswerHead bytes.
    const std::string_view begin = all.substr(headStart, kVersion.size());
    if (begin != kVersion.substr(0, begin.size())) return BadAnswer("no HTTP status line");
    // The head: lines up to the first empty one.
    std::vector<std::string_view> lines;
    std::size_t pos = headStart;
    bool complete = false;
    while (!complete) {
      const auto lf = all.find('\n', pos);
      if (lf == std::string_view::npos) break;
      std::string_view line = all.substr(pos, lf - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = lf + 1;
      if (line.empty()) complete = true;
      else lines.push_back(line);
    }
    if ((complete ? pos : all.size()) > kMaxAnswerHead)
      return BadAnswer(fmt::format("the head is longer than {} bytes", kMaxAnswerHead));
    if (!complete) return std::optional<ConnectAnswer>();

    // "HTTP/d.d NNN[ reason]"
    const std::string_view status = lines.front();
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (status.size() < 12 || !digit(status[5]) || status[6] != '.' || !digit(status[7]) || status[8] != ' ' ||
        !digit(status[9]) || !digit(status[10]) || !digit(status[11]) || (status.size() > 12 && status[12] != ' '))
      return BadAnswer("no HTTP status line");
    ConnectAnswer answer;
    answer.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    if (answer.status < 100) return BadAnswer("no HTTP status line");
    answer.reason = Printable(status.size() > 13 ? status.substr(13) : std::string_view());
    answer.headLength = pos;
    // Field lines; a line starting with a blank continues the one before.
    std::string name;
    std::string value;
    auto field = [&] {
      if (EqualsNoCase(name, "Proxy-Authenticate")) AddSchemes(value, answer.authSchemes);
      if (EqualsNoCase(name, "Server") && answer.server.empty()) answer.server = Printable(value);
      if (EqualsNoCase(name, "X-Squid-Error") && answer.proxyError.empty()) answer.proxyError = Printable(value);
    };
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      if (line.front() == ' ' || line.front() == '\t') {
        if (name.empty()) return BadAnswer("a continuation line before any field");
        value += ' ';
        value += Trim(line);
        continue;
      }
      field();
      const auto colon = line.find(':');
      const std::string_view fieldName = line.substr(0, colon);
      if (colon == std::string_view::npos || fieldName.empty() ||
          !std::all_of(fieldName.begin(), fieldName.end(), TokenChar))
        return BadAnswer("a field line without a name and ':'");
      name = std::string(fieldName);
      value = std::string(Trim(line.substr(colon + 1)));
    }
    field();
    if (answer.status >= 100 && answer.status < 200) {
      headStart = pos;  // an interim answer: the final one follows
      continue;
    }
    return std::optional<ConnectAnswer>(std::move(answer));
  }
}

std::optional<ProxyFailure> FailureOfAnswer(const ConnectAnswer& answer, bool sentCredentials) {
  if (answer.status >= 200 && answer.status < 300) return std::nullopt;
  switch (answer.status) {
    case 403: return ProxyFailure::Refused;
    case 407: {
      if (!sentCredentials) return ProxyFailure::AuthRequired;
      const bool basic = std::any_of(answer.authSchemes.begin(), answer.authSchemes.end(),
                                     [](const std::string& s) { return EqualsNoCase(s, "Basic"); });
      // A proxy that names no scheme at all is taken at its word that the credentials failed.
      return basic || answer.authSchemes.empty() ? ProxyFailure::AuthFailed : ProxyFailure::AuthUnsupported;
    }
    case 502:
    case 503:
    case 504: return ProxyFailure::TargetUnreachable;
    default: return ProxyFailure::OtherStatus;
  }
}

base::Error AnswerError(const HttpProxy& proxy, std::string_view target, const ConnectAnswer& answer,
                        ProxyFailure failure) {
  std::string text = fmt::format("proxy {}: CONNECT {}: {}{}{}", proxy.Address(), target, answer.status,
                                 answer.reason.empty() ? "" : " ", answer.reason);
  std::string schemes;
  for (const auto& s : answer.authSchemes) schemes += (schemes.empty() ? "" : ", ") + s;
  switch (failure) {
    case ProxyFailure::AuthRequired:
      text += schemes.empty() ? " (the proxy wants credentials)" : " (the proxy wants credentials: " + schemes + ")";
      break;
    case ProxyFailure::AuthFailed:
      text += fmt::format(" (the credentials of user {} were refused)", proxy.user.value_or(""));
      break;
    case ProxyFailure::AuthUnsupported:
      text += " (the proxy wants " + schemes + ", not Basic)";
      break;
    default: break;
  }
  return base::Error::Wrapping(std::move(text), {ErrProxy, ProxyFailureError(failure)});
}

base::Error ExchangeError(const HttpProxy& proxy, std::string_view target, ProxyFailure failure,
                          std::string_view detail, const std::optional<base::Error>& cause) {
  std::string text = fmt::format("proxy {}: CONNECT {}: {}", proxy.Address(), target, detail);
  if (cause) return base::Error::Wrapping(std::move(text), {ErrProxy, ProxyFailureError(failure), *cause});
  return base::Error::Wrapping(std::move(text), {ErrProxy, ProxyFailureError(failure)});
}

}  // namespace shared
