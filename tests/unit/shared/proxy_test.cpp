// Proxy URLs, the CONNECT exchange's bytes and the detection of a system's proxy settings.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/http_connect.hpp"
#include "shared/proxy.hpp"
#include "shared/proxy_detect.hpp"

namespace {

using shared::ParseProxyUrl;
using shared::ProxyFailure;

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- Proxy URLs ----

struct UrlCase {
  const char* url;
  const char* host;
  std::uint16_t port;
  std::optional<std::string> user;
  std::optional<std::string> password;  // what the credentials hold, nothing: no credentials
  const char* text;                     // HttpProxy::Text()
};
// A case by the proxy as the report would show it (never by its password).
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.text; }

class ProxyUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ProxyUrl, SplitsTheProxyFromItsPassword) {
  const auto& c = GetParam();
  auto p = ParseProxyUrl(c.url);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->proxy.host, c.host);
  EXPECT_EQ(p->proxy.port, c.port);
  EXPECT_EQ(p->proxy.user, c.user);
  EXPECT_EQ(p->proxy.Text(), c.text);
  EXPECT_EQ(p->credentials.has_value(), c.user.has_value());
  if (p->credentials) {
    EXPECT_EQ(p->credentials->user, *c.user);
    EXPECT_EQ(std::string(p->credentials->password.Reveal()), c.password.value_or(""));
    EXPECT_EQ(p->proxy.hasPassword, c.password.has_value());
  }
  if (c.password) {
    EXPECT_EQ(p->proxy.Text().find(*c.password), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyUrl,
    ::testing::Values(
        UrlCase{"http://proxy.corp.example:3128", "proxy.corp.example", 3128, std::nullopt, std::nullopt,
                "http://proxy.corp.example:3128"},
        UrlCase{"HTTP://10.1.2.3:8080/", "10.1.2.3", 8080, std::nullopt, std::nullopt, "http://10.1.2.3:8080"},
        UrlCase{"proxy:3128", "proxy", 3128, std::nullopt, std::nullopt, "http://proxy:3128"},
        UrlCase{"http://proxy", "proxy", 1080, std::nullopt, std::nullopt, "http://proxy:1080"},
        UrlCase{"http://[2001:db8::1]:3128", "2001:db8::1", 3128, std::nullopt, std::nullopt,
                "http://[2001:db8::1]:3128"},
        UrlCase{"http://alice:s3cret@proxy:3128", "proxy", 3128, "alice", "s3cret", "http://alice@proxy:3128"},
        // A password may hold '@' and ':' unencoded; escapes are decoded in both parts.
        UrlCase{"http://bob:p@ss:w0rd@proxy:8080", "proxy", 8080, "bob", "p@ss:w0rd", "http://bob@proxy:8080"},
        UrlCase{"http://dom%5Cuser:a%2Fb%25@proxy:8080", "proxy", 8080, "dom\\user", "a/b%", "http://dom\\user@proxy:8080"},
        UrlCase{"http://carol@proxy:3128", "proxy", 3128, "carol", std::nullopt, "http://carol@proxy:3128"}),
    [](const ::testing::TestParamInfo<UrlCase>& info) {
      std::string name = std::to_string(info.index) + "_";
      for (const char* p = info.param.text; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(ProxyUrl, RefusesWhatItCannotDialAndNeverRepeatsTheCredentials) {
  struct Bad {
    const char* url;
    const char* why;
  };
  const Bad cases[] = {
      {"socks5://user:hunter2@proxy:1080", "bad proxy URL: only http:// proxies are supported, not socks5://"},
      {"https://user:hunter2@proxy:443", "bad proxy URL: only http:// proxies are supported, not https://"},
      {"hunter2 ://proxy", "bad proxy URL: only http:// proxies are supported"},
      {"http://user:hunter2@proxy:0", "bad proxy URL: bad port"},
      {"http://user:hunter2@proxy:65536", "bad proxy URL: bad port"},
      {"http://user:hunter2@proxy:", "bad proxy URL: bad port"},
      {"http://user:hunter2@proxy:80x", "bad proxy URL: bad port"},
      {"http://user:hunter2@:3128", "bad proxy URL: no host"},
      {"http://user:hunter2@pro\r\nxy:3128", "bad proxy URL: bad host"},
      {"http://user:hunter2@pro xy:3128", "bad proxy URL: bad host"},
      {"http://user:hunter2@[2001:db8::1:3128", "bad proxy URL: missing ']' after the IPv6 address"},
      {"http://user:hunter2@proxy:3128/path", "bad proxy URL: a proxy URL has no path"},
      {"http://us%3Aer:hunter2@proxy:3128", "bad proxy URL: a user name cannot hold ':'"},
      {"http://us%0Der:hunter2@proxy:3128", "bad proxy URL: a user name cannot hold control characters"},
      {"http://user:hunter2%4@proxy:3128", "bad proxy URL: bad %-escape in the password"},
      {"http://user:hunter2%zz@proxy:3128", "bad proxy URL: bad %-escape in the password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = ParseProxyUrl(c.url);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.why);
    EXPECT_TRUE(p.error().Is(shared::ErrProxyUrl));
    EXPECT_EQ(p.error().Text().find("hunter2"), std::string::npos);
  }
}

TEST(Secret, KeepsItsBytesThroughCopiesAndMovesAndEmptiesTheMovedFrom) {
  shared::Secret a("pa55");
  shared::Secret b = a;
  shared::Secret c = std::move(a);
  EXPECT_EQ(b.Reveal(), "pa55");
  EXPECT_EQ(c.Reveal(), "pa55");
  EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is wiped
  b = shared::Secret("other");
  EXPECT_EQ(b.Reveal(), "other");
}

// ---- The CONNECT request ----

TEST(ConnectRequest, NamesTheTargetAndSendsBasicCredentialsOnlyWhenGiven) {
  auto plain = shared::ConnectRequest("vpn.example.com", 443, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "CONNECT vpn.example.com:443 HTTP/1.1\r\nHost: vpn.example.com:443\r\n\r\n");

  shared::ProxyCredentials creds{"Aladdin", shared::Secret("open sesame")};
  auto withAuth = shared::ConnectRequest("2001:db8::7", 8883, &creds);
  ASSERT_TRUE(withAuth);
  // RFC 7617's example pair.
  EXPECT_EQ(*withAuth,
            "CONNECT [2001:db8::7]:8883 HTTP/1.1\r\nHost: [2001:db8::7]:8883\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(ConnectRequest, RefusesATargetThatCouldEndTheLine) {
  for (const char* host : {"evil.example\r\nX-Injected: 1", "a b", "", "host/path"}) {
    SCOPED_TRACE(host);
    auto r = shared::ConnectRequest(host, 443, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(shared::ErrProxy));
  }
  EXPECT_FALSE(shared::ConnectRequest("ok.example", 0, nullptr));
}

// ---- Reading the answer ----

// Reads `answer` the way the dialers do: in steps of HeadBytesWanted until the head parses;
// returns the parsed head (or error) and how many bytes were taken.
struct Stepped {
  base::Result<std::optional<shared::ConnectAnswer>> result = std::optional<shared::ConnectAnswer>();
  std::size_t taken = 0;
};
Stepped ReadInSteps(const std::string& answer) {
  Stepped s;
  std::string buffer;
  while (s.taken < answer.size()) {
    const std::size_t n = std::min(shared::HeadBytesWanted(Bytes(buffer)), answer.size() - s.taken);
    EXPECT_GE(n, 1u);
    buffer += answer.substr(s.taken, n);
    s.taken += n;
    s.result = shared::ParseConnectAnswer(Bytes(buffer));
    if (!s.result || *s.result) break;
  }
  return s;
}

TEST(ConnectAnswer, IsReadUpToItsEmptyLineAndNotOneByteFurther) {
  const std::string tail = "\x16\x03\x01 the target's first bytes";
  for (const std::string& head : {std::string("HTTP/1.1 200 Connection established\r\n\r\n"),
                                 std::string("HTTP/1.0 200 OK\n\n"),
                                 std::string("HTTP/1.1 200 OK\r\nVia: 1.1 squid\r\n\n"),
                                 std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"),
                                 std::string("\r\nHTTP/1.1 200 OK\r\nServer: squid/5.7\r\n\r\n")}) {
    SCOPED_TRACE(head);
    auto s = ReadInSteps(head + tail);
    ASSERT_TRUE(s.result) << s.result.error().Text();
    ASSERT_TRUE(*s.result);
    EXPECT_EQ((*s.result)->status, 200);
    EXPECT_EQ(s.taken, head.size()) << "nothing of the target's bytes is read";
    EXPECT_EQ((*s.result)->headLength, head.size());
  }
}

TEST(ConnectAnswer, RecordsTheReasonTheServerAndTheOfferedSchemes) {
  const std::string head =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Server: squid/5.7\r\n"
      "Proxy-Authenticate: Negotiate\r\n"
      "Proxy-Authenticate: NTLM\r\n"
      "X-Squid-Error: ERR_CACHE_ACCESS_DENIED 0\r\n"
      "proxy-authenticate: Basic realm=\"Corp, Inc\", charset=\"UTF-8\",\r\n"
      "  Digest realm=x, nonce=\"a,b\"\r\n"
      "Content-Length: 0\r\n\r\n";
  auto r = shared::ParseConnectAnswer(Bytes(head));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->status, 407);
  EXPECT_EQ((*r)->reason, "Proxy Authentication Required");
  EXPECT_EQ((*r)->server, "squid/5.7");
  EXPECT_EQ((*r)->proxyError, "ERR_CACHE_ACCESS_DENIED 0");
  EXPECT_EQ((*r)->authSchemes, (std::vector<std::string>{"Negotiate", "NTLM", "Basic", "Digest"}));
}

TEST(ConnectAnswer, TellsAPeerThatIsNoHttpProxyAtOnce) {
  struct Bad {
    std::string bytes;
    bool complete;  // the error needs the whole head
  };
  const Bad cases[] = {
      {"\x16\x03\x03\x00\x02", false},       // a TLS record
      {"SSH-2.0-OpenSSH_9.2\r\n", false},
      {"HTTX", false},
      {"HTTP/1.1 2000 OK\r\n\r\n", true},
      {"HTTP/1.1 20 OK\r\n\r\n", true},
      {"HTTP/1.1 000 Nothing\r\n\r\n", true},
      {"HTTP/1.1 099 Below\r\n\r\n", true},
      {"HTTP/x.1 200 OK\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\n folded first\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = shared::ParseConnectAnswer(Bytes(c.bytes));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(shared::ErrProxyBadAnswer));
  }
  // A head that never ends is refused once it is too long.
  std::string endless = "HTTP/1.1 200 OK\r\n";
  while (endless.size() <= shared::kMaxAnswerHead) endless += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  auto r = shared::ParseConnectAnswer(Bytes(endless));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(shared::ErrProxyBadAnswer));
  // An incomplete but plausible head waits for more.
  for (const std::string partial : {"", "HT", "HTTP/1.1 200", "HTTP/1.1 200 OK\r\nServer: x\r\n"}) {
    auto p = shared::ParseConnectAnswer(Bytes(partial));
    ASSERT_TRUE(p) << partial;
    EXPECT_FALSE(*p) << partial;
  }
}

TEST(ConnectAnswer, MeansWhatItsStatusAndTheCredentialsSentSay) {
  struct Case {
    int status;
    std::vector<std::string> schemes;
    bool sentCredentials;
    std::optional<ProxyFailure> want;
    const char* name;
  };
  const Case cases[] = {
      {200, {}, false, std::nullopt, ""},
      {204, {}, true, std::nullopt, ""},
      {403, {}, false, ProxyFailure::Refused, "proxy_refused"},
      {407, {"Basic"}, false, ProxyFailure::AuthRequired, "proxy_auth_required"},
      {407, {"NTLM"}, false, ProxyFailure::AuthRequired, "proxy_auth_required"},
      {407, {"Basic"}, true, ProxyFailure::AuthFailed, "proxy_auth_failed"},
      {407, {}, true, ProxyFailure::AuthFailed, "proxy_auth_failed"},
      {407, {"Negotiate", "NTLM"}, true, ProxyFailure::AuthUnsupported, "proxy_auth_unsupported"},
      {502, {}, false, ProxyFailure::TargetUnreachable, "proxy_target_unreachable"},
      {503, {}, false, ProxyFailure::TargetUnreachable, "proxy_target_unreachable"},
      {504, {}, false, ProxyFailure::TargetUnreachable, "proxy_target_unreachable"},
      {500, {}, false, ProxyFailure::OtherStatus, "proxy_status"},
      {301, {}, false, ProxyFailure::OtherStatus, "proxy_status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    shared::ConnectAnswer a;
    a.status = c.status;
    a.authSchemes = c.schemes;
    const auto f = shared::FailureOfAnswer(a, c.sentCredentials);
    EXPECT_EQ(f, c.want);
    if (f) {
      EXPECT_EQ(shared::ProxyFailureName(*f), c.name);
      shared::HttpProxy proxy{"proxy", 3128, "alice", true};
      const auto err = shared::AnswerError(proxy, "vpn.example:443", a, *f);
      EXPECT_TRUE(err.Is(shared::ErrProxy));
      EXPECT_EQ(shared::ProxyFailureOf(err), f);
    }
  }
}

TEST(ConnectAnswer, ErrorTextsSayWhatTheProxyWantedAndNameNoPassword) {
  shared::HttpProxy proxy{"10.0.0.8", 3128, "alice", true};
  shared::ConnectAnswer a;
  a.status = 407;
  a.reason = "Proxy Authentication Required";
  a.authSchemes = {"Basic"};
  EXPECT_EQ(shared::AnswerError(proxy, "vpn.example:443", a, ProxyFailure::AuthRequired).Text(),
            "proxy 10.0.0.8:3128: CONNECT vpn.example:443: 407 Proxy Authentication Required (the proxy wants "
            "credentials: Basic)");
  EXPECT_EQ(shared::AnswerError(proxy, "vpn.example:443", a, ProxyFailure::AuthFailed).Text(),
            "proxy 10.0.0.8:3128: CONNECT vpn.example:443: 407 Proxy Authentication Required (the credentials of "
            "user alice were refused)");
  a.authSchemes = {"Negotiate", "NTLM"};
  EXPECT_EQ(shared::AnswerError(proxy, "vpn.example:443", a, ProxyFailure::AuthUnsupported).Text(),
            "proxy 10.0.0.8:3128: CONNECT vpn.example:443: 407 Proxy Authentication Required (the proxy wants "
            "Negotiate, NTLM, not Basic)");
  const auto cause = base::Error::New("connect: Connection refused");
  const auto e = shared::ExchangeError(proxy, "vpn.example:443", ProxyFailure::Unreachable, cause.Text(), cause);
  EXPECT_EQ(e.Text(), "proxy 10.0.0.8:3128: CONNECT vpn.example:443: connect: Connection refused");
  EXPECT_TRUE(e.Is(cause));
  EXPECT_EQ(shared::ProxyFailureOf(e), ProxyFailure::Unreachable);
  EXPECT_EQ(shared::ProxyFailureOf(cause), std::nullopt);
}

// ---- Detection ----

platform::SystemProxyConfig Env(std::vector<std::pair<std::string, std::string>> vars) {
  platform::SystemProxyConfig c;
  c.environment = std::move(vars);
  return c;
}

TEST(DetectProxy, ReadsTheEnvironmentAsCurlDoes) {
  struct Case {
    const char* name;
    platform::SystemProxyConfig config;
    std::optional<std::string> https;  // origin and proxy text of the HTTPS setting
    std::optional<std::string> http;
  };
  const Case cases[] = {
      {"nothing set", Env({}), std::nullopt, std::nullopt},
      {"lower case first", Env({{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}), "https_proxy http://a:1",
       std::nullopt},
      {"upper case alone", Env({{"HTTPS_PROXY", "b:2"}}), "HTTPS_PROXY http://b:2", std::nullopt},
      {"all_proxy for both", Env({{"all_proxy", "http://c:3"}}), "all_proxy http://c:3", "all_proxy http://c:3"},
      {"http_proxy is not for HTTPS", Env({{"http_proxy", "http://d:4"}}), std::nullopt, "http_proxy http://d:4"},
      {"an empty value is no proxy", Env({{"https_proxy", ""}, {"all_proxy", "http://c:3"}}), "all_proxy http://c:3",
       "all_proxy http://c:3"},
      {"an unusable value is passed over", Env({{"https_proxy", "socks5://s:1080"}, {"all_proxy", "http://c:3"}}),
       "all_proxy http://c:3", "all_proxy http://c:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = shared::DetectProxy(c.config);
    auto text = [](const std::optional<shared::ProxySetting>& s) -> std::optional<std::string> {
      if (!s) return std::nullopt;
      return s->origin + " " + s->proxy->Text();
    };
    EXPECT_EQ(text(d.facts.https), c.https);
    EXPECT_EQ(text(d.facts.http), c.http);
    EXPECT_EQ(d.https.has_value(), c.https.has_value());
  }
  const auto bad = shared::DetectProxy(Env({{"https_proxy", "socks5://u:pw@s:1080"}}));
  ASSERT_EQ(bad.facts.settings.size(), 1u);
  EXPECT_EQ(bad.facts.settings[0].problem, "bad proxy URL: only http:// proxies are supported, not socks5://");
}

TEST(DetectProxy, KeepsThePasswordForTheDialerOnly) {
  const auto d = shared::DetectProxy(Env({{"https_proxy", "http://alice:Tr0ub4dor@proxy:3128"}, {"no_proxy", "localhost, .corp.example"}}));
  ASSERT_TRUE(d.facts.https);
  EXPECT_EQ(d.facts.https->proxy->Text(), "http://alice@proxy:3128");
  EXPECT_TRUE(d.facts.https->proxy->hasPassword);
  EXPECT_EQ(d.facts.noProxy, (std::vector<std::string>{"localhost", ".corp.example"}));
  ASSERT_TRUE(d.https && d.https->credentials);
  EXPECT_EQ(d.https->credentials->password.Reveal(), "Tr0ub4dor");
}

TEST(DetectProxy, ReadsWinHttpsListsAndNamesAScriptWithoutFetchingIt) {
  platform::SystemProxyConfig c;
  c.user.present = true;
  c.user.autoDetect = true;
  c.user.autoConfigUrl = "http://user:pw@wpad.corp.example/proxy.pac";
  c.user.proxy = "http=web.corp.example:8080;https=secure.corp.example:8443;socks=s:1080";
  c.user.bypass = "<local>;*.corp.example";
  c.machine.present = true;
  c.machine.proxy = "fallback:3128";
  const auto d = shared::DetectProxy(c);
  ASSERT_TRUE(d.facts.https);
  EXPECT_EQ(d.facts.https->origin, "WinHTTP user");
  EXPECT_EQ(d.facts.https->proxy->Text(), "http://secure.corp.example:8443");
  ASSERT_TRUE(d.facts.http);
  EXPECT_EQ(d.facts.http->proxy->Text(), "http://web.corp.example:8080");
  EXPECT_EQ(d.facts.pacScript, "http://wpad.corp.example/proxy.pac");
  EXPECT_TRUE(d.facts.autoDetect);
  EXPECT_EQ(d.facts.pacOrigin, "WinHTTP user");
  EXPECT_EQ(d.facts.noProxy, (std::vector<std::string>{"<local>", "*.corp.example"}));
  EXPECT_EQ(d.facts.settings.size(), 3u);  // the user's two, then the default

  // The environment comes first; a list entry without a port means 80.
  c.environment = {{"HTTPS_PROXY", "http://env:1"}};
  EXPECT_EQ(shared::DetectProxy(c).facts.https->origin, "HTTPS_PROXY");
  platform::SystemProxyConfig m;
  m.machine.present = true;
  m.machine.proxy = "plain.corp.example";
  EXPECT_EQ(shared::DetectProxy(m).facts.https->proxy->Text(), "http://plain.corp.example:80");
}

TEST(ProxyExceptions, MatchAsCurlAndWinHttpDescribeThem) {
  const std::vector<std::string> list = shared::ExceptionPatterns("localhost,.corp.example, *.lab.example,10.0.0.0/8 ;"
                                                                  "<local>;2001:db8::/32;192.0.2.7");
  struct Case {
    const char* host;
    bool bypass;
  };
  const Case cases[] = {
      {"localhost", true},          {"LOCALHOST", true},        {"corp.example", true},
      {"vpn.corp.example", true},   {"notcorp.example", false}, {"a.lab.example", true},
      {"printer", true},            {"10.20.30.40", true},      {"11.0.0.1", false},
      {"[2001:db8::5]", true},      {"2001:db9::5", false},     {"192.0.2.7", true},
      {"192.0.2.8", false},         {"vpn.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shared::IsException(list, c.host), c.bypass) << c.host;
  EXPECT_TRUE(shared::IsException({"*"}, "anything.example"));
  EXPECT_FALSE(shared::IsException({}, "anything.example"));
}

}  // namespace
