// Connections through a real web proxy (squid) on loopback: the probes' dialer and the engine's,
// against squid set up as a site's proxy (CONNECT to port 443 only; once with Basic
// authentication), a TLS server and a real OpenVPN server behind it.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "checker/probes/openvpn_probe.hpp"
#include "checker/probes/proxy_dial.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/networkio/proxydialer.hpp"
#include "ovcore/tunnel/tunnel.hpp"
#include "shared/http_connect.hpp"
#include "shared/proxy.hpp"
#include "support/capture_logger.hpp"
#include "support/netns.hpp"
#include "support/openvpn_server.hpp"
#include "support/process.hpp"
#include "support/squid.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using shared::ProxyFailure;
using testsupport::SquidOptions;
using testsupport::SquidProxy;

// Neither password contains the other, so a search of a text for one can't be satisfied by the
// other. Both are also free of characters with a meaning in a URL, such as ":" and "@", so the
// tests put them into the user part unescaped.
constexpr const char* kPassword = "s3cret-Pa55";
constexpr const char* kWrongPassword = "not-the-Pa55";

// A URL that doesn't parse marks the test as failed and yields a default endpoint, so the caller
// goes on. It is EXPECT rather than ASSERT because a fatal assertion returns without a value,
// which a function with a result can't do.
shared::ProxyEndpoint Endpoint(const std::string& url) {
  auto e = shared::ParseProxyUrl(url);
  EXPECT_TRUE(e) << (e ? "" : e.error().Text());
  return e ? *e : shared::ProxyEndpoint{};
}

// The common name of the server's certificate after a verified TLS handshake on `fd` (blocking
// from now on), or the handshake's error.
base::Result<std::string> TlsHandshake(int fd, const std::string& caFile, const std::string& name) {
  // The context is built anew for each call and given the test's CA file alone. The system's
  // default trust paths are not loaded, so a certificate from elsewhere would not verify.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  // On a client this makes a failed verification abort the handshake. That is why a return of 1
  // from SSL_connect is enough below, with no separate look at the verify result.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // This sends the name to the server but checks nothing. The comparison with the certificate
  // comes from SSL_set1_host on the next line; without it a certificate of the same CA for another
  // name would pass.
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set1_host(ssl, name.c_str());
  base::Result<std::string> out = base::Error::New("no handshake");
  // The descriptor has to be blocking here. On a non-blocking one SSL_connect would return early,
  // wanting to read, and the else branch would report that as a failed handshake.
  if (SSL_connect(ssl) == 1) {
    // The get1 form adds a reference, which X509_free gives back once the name is copied out. The
    // pointer needs no null check, since a verified handshake implies a server certificate.
    X509* leaf = SSL_get1_peer_certificate(ssl);
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
    X509_free(leaf);
    out = std::string(cn);
  } else {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    out = base::Error::New(text);
  }
  // SSL_set_fd leaves the descriptor with its owner, so freeing the SSL object does not close it.
  // The caller's socket object still does that.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// gtest builds a new fixture for each test, so certificates, TLS server, event loop and trace
// start fresh. Members are destroyed in reverse order: tls_ goes before dir_, the directory with
// the server's certificate, key and output.
class ProxyTest : public ::testing::Test {
 protected:
  // The fatal assertion makes gtest skip the test body, and the bodies are what start the servers.
  // So nothing binds port 443 or the others unless the private namespace is there.
  void SetUp() override {
    auto ns = testsupport::RequirePrivateNetworkNamespace();
    ASSERT_TRUE(ns) << ns.error().Text();
  }

  // On failure the reason is already recorded and the result is null, so callers must check the
  // pointer before use. The caller owns the proxy and has to keep it for as long as it dials or
  // reads its log.
  std::unique_ptr<SquidProxy> StartSquid(SquidOptions options = {}) {
    auto s = SquidProxy::Start(std::move(options));
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }

  // A TLS server (openssl s_server) on 127.0.0.1:port with a certificate for "tls.test".
  bool StartTlsServer(std::uint16_t port = 443) {
    // The comma operator records the failure first and then returns false. The PKI must come
    // before the certificate below, which is issued from the same directory; tests later read
    // ca.crt there to verify the server.
    if (auto s = testsupport::MakeTestPKI(dir_.Path()); !s) return ADD_FAILURE() << s.error().Text(), false;
    if (auto s = testsupport::IssueServerCert(dir_.Path(), "tls", {"tls.test"}); !s)
      return ADD_FAILURE() << s.error().Text(), false;
    auto child = testsupport::ChildProcess::Spawn(
        {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
         (dir_.Path() / "tls.crt").string(), "-key", (dir_.Path() / "tls.key").string()},
        dir_.Path() / "s_server.out");
    if (!child) return ADD_FAILURE() << child.error().Text(), false;
    // Moved into the fixture so that the server outlives this function and is still there when the
    // test body dials.
    tls_ = std::move(*child);
    // Spawn returns before openssl has bound its port. Without this wait an early CONNECT could
    // find nothing listening and fail as an unreachable target. If the port never opens, the
    // server's own output becomes the failure message.
    return testsupport::WaitForTcpPort("127.0.0.1", port, 10s) ||
           (ADD_FAILURE() << testsupport::ReadFile(dir_.Path() / "s_server.out"), false);
  }

  // A dial through `proxy` with the probes' dialer.
  base::Result<asio::ip::tcp::socket> Dial(const shared::ProxyEndpoint& proxy, const std::string& host,
                                           std::int64_t port, std::chrono::milliseconds timeout = 10s) {
    // Cleared because a test may dial several times with the one trace_. A status or scheme left
    // from an earlier dial could otherwise pass for this one's, so the trace must be read before
    // the next call.
    trace_ = {};
    // The timeout becomes a fixed point in time here, so it is one limit for the whole dial and
    // does not start again at each step.
    return checker::DialTCPViaProxy(io_, proxy, host, port, std::chrono::steady_clock::now() + timeout, &trace_);
  }

  testsupport::TempDir dir_;
  testsupport::ChildProcess tls_;
  asio::io_context io_;
  checker::ProxyDialTrace trace_;
};

TEST_F(ProxyTest, OpensATunnelToATlsServerThatCarriesAVerifiedHandshake) {
  ASSERT_TRUE(StartTlsServer());
  auto squid = StartSquid();
  ASSERT_TRUE(squid);
  // The proxy is asked for an address while the certificate is for "tls.test", which appears only
  // in the handshake below. So neither side has to resolve a name.
  auto socket = Dial(Endpoint(squid->Url()), "127.0.0.1", 443);
  ASSERT_TRUE(socket) << socket.error().Text() << "\n" << squid->LogText();
  EXPECT_EQ(trace_.status, 200);
  EXPECT_EQ(trace_.failure, std::nullopt);
  EXPECT_EQ(trace_.proxyAddress, "127.0.0.1:" + std::to_string(squid->Port()));
  // TlsHandshake works on the raw descriptor, outside asio, and needs reads that wait for the
  // server.
  socket->native_non_blocking(false);
  auto cn = TlsHandshake(socket->native_handle(), (dir_.Path() / "ca.crt").string(), "tls.test");
  ASSERT_TRUE(cn) << cn.error().Text();
  EXPECT_EQ(*cn, "tls.test");
}

TEST_F(ProxyTest, AProxyThatAllowsOnly443RefusesAnotherPortBy403) {
  auto squid = StartSquid();
  ASSERT_TRUE(squid);
  // No TLS server is started, as none is needed: the 403 comes from squid's port rule before it
  // tries the target. A proxy that did try would end as TargetUnreachable instead.
  auto socket = Dial(Endpoint(squid->Url()), "127.0.0.1", 8443);
  ASSERT_FALSE(socket);
  EXPECT_EQ(shared::ProxyFailureOf(socket.error()), ProxyFailure::Refused) << socket.error().Text();
  EXPECT_EQ(trace_.failure, ProxyFailure::Refused);
  EXPECT_EQ(trace_.status, 403);
  EXPECT_NE(trace_.server.find("squid"), std::string::npos) << trace_.server;
  EXPECT_EQ(socket.error().Text().rfind(fmt::format("proxy 127.0.0.1:{}: CONNECT 127.0.0.1:8443: 403 ", squid->Port()), 0),
            0u)
      << socket.error().Text();
}

TEST_F(ProxyTest, AProxyWithBasicAuthenticationWantsRightCredentials) {
  ASSERT_TRUE(StartTlsServer());
  SquidOptions options;
  options.user = {{"alice", kPassword}};
  auto squid = StartSquid(options);
  ASSERT_TRUE(squid);
  const std::string base = fmt::format("127.0.0.1:{}", squid->Port());
  struct Case {
    std::string url;
    std::optional<ProxyFailure> want;
  };
  // No credentials, a wrong password, an unknown user with the right password, and the right pair.
  // The first three all get status 407, so AuthRequired and AuthFailed differ by whether the URL
  // carried credentials, not by the status.
  const Case cases[] = {
      {"http://" + base, ProxyFailure::AuthRequired},
      {"http://alice:" + std::string(kWrongPassword) + "@" + base, ProxyFailure::AuthFailed},
      {"http://mallory:" + std::string(kPassword) + "@" + base, ProxyFailure::AuthFailed},
      {"http://alice:" + std::string(kPassword) + "@" + base, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto socket = Dial(Endpoint(c.url), "127.0.0.1", 443);
    // An empty want stands for success. The handshake then shows that the tunnel carries data
    // after the login, which the 200 alone would not.
    if (!c.want) {
      ASSERT_TRUE(socket) << socket.error().Text() << "\n" << squid->LogText();
      socket->native_non_blocking(false);
      auto cn = TlsHandshake(socket->native_handle(), (dir_.Path() / "ca.crt").string(), "tls.test");
      ASSERT_TRUE(cn) << cn.error().Text();
      EXPECT_EQ(*cn, "tls.test");
      continue;
    }
    ASSERT_FALSE(socket);
    const auto& text = socket.error().Text();
    EXPECT_EQ(shared::ProxyFailureOf(socket.error()), c.want) << text;
    EXPECT_EQ(trace_.status, 407);
    EXPECT_NE(std::find(trace_.authSchemes.begin(), trace_.authSchemes.end(), "Basic"), trace_.authSchemes.end());
    // Both passwords are searched for in each failing case, whichever was sent, since an error
    // text must not repeat the user part of the proxy's URL.
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(kWrongPassword), std::string::npos) << text;
  }
}

TEST_F(ProxyTest, AProxyThatCannotReachTheTargetSaysSo) {
  SquidOptions options;
  // 4443 has to be allowed here. Under the default of 443 alone squid would answer 403 and the
  // failure would be Refused, without a connection to the target being tried.
  options.connectPorts = {443, 4443};
  auto squid = StartSquid(options);
  ASSERT_TRUE(squid);
  // Nothing listens on 4443: squid's connection is refused.
  auto socket = Dial(Endpoint(squid->Url()), "127.0.0.1", 4443);
  ASSERT_FALSE(socket);
  EXPECT_EQ(shared::ProxyFailureOf(socket.error()), ProxyFailure::TargetUnreachable) << socket.error().Text();
  // squid says why: its connection was refused (errno 111).
  EXPECT_EQ(trace_.proxyError, "ERR_CONNECT_FAIL 111");
}

TEST_F(ProxyTest, NoProxyAtTheAddressAndAProxyThatNeverAnswersAreToldApart) {
  // Refused: nothing listens where the proxy should be.
  auto closed = testsupport::FreePort("tcp");
  ASSERT_TRUE(closed);
  // FreePort gives a number and leaves nothing listening on it, so loopback refuses the connection
  // at once and the 10 s default is not used up.
  auto refused = Dial(Endpoint(fmt::format("http://127.0.0.1:{}", *closed)), "127.0.0.1", 443);
  ASSERT_FALSE(refused);
  EXPECT_EQ(shared::ProxyFailureOf(refused.error()), ProxyFailure::Unreachable) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("Connection refused"), std::string::npos) << refused.error().Text();

  // Silent: a listener that completes connections and never answers.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = testsupport::IPv4Address("127.0.0.1", 0);
  ASSERT_TRUE(address);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  // No accept call follows. The kernel completes connections up to the backlog by itself, so the
  // dialer's connect succeeds and its request then waits for a reply that nobody writes.
  ASSERT_EQ(listen(fd, 4), 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // The bind asked for port 0, so the kernel chose the port and this reads it back. It is in
  // network byte order, hence the ntohs below.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  auto silent = Dial(Endpoint(fmt::format("http://127.0.0.1:{}", ntohs(bound.sin_port))), "127.0.0.1", 443, 1s);
  // Closed only after the dial. Closed earlier, the port would refuse and the result would be
  // Unreachable rather than Silent.
  close(fd);
  ASSERT_FALSE(silent);
  EXPECT_EQ(shared::ProxyFailureOf(silent.error()), ProxyFailure::Silent) << silent.error().Text();

  // And a name that does not resolve is a proxy out of reach too.
  auto unknown = Dial(Endpoint("http://proxy.invalid:3128"), "127.0.0.1", 443, 3s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(shared::ProxyFailureOf(unknown.error()), ProxyFailure::Unreachable) << unknown.error().Text();
}

// ---- The engine through the proxy ----

class EngineThroughProxy : public ProxyTest {
 protected:
  base::Result<std::unique_ptr<ovcore::tun::TUN>> StartTunnel(const testsupport::OpenVPNServer& server,
                                                              const std::string& proxyUrl) {
    // The protocol comes from the server, while the proxy is put into the configuration for TCP
    // and UDP alike. The UDP test depends on that: it shows that the engine leaves a configured
    // proxy aside.
    auto options = checker::NewProbeOptions(server.Host(), server.Port(), server.Proto(), server.CAPem());
    auto cfg = ovcore::config::NewConfig({ovcore::config::WithOpenVPNOptions(options), ovcore::config::WithLogger(logger_),
                                          ovcore::config::WithHTTPProxy(Endpoint(proxyUrl))});
    // The 20 s cover the whole start, from the dial through the proxy to the keys. The tests read
    // the negotiation state right after it, with no wait of their own.
    return ovcore::tunnel::Start(base::Context::WithTimeout(20s), cfg);
  }

  std::unique_ptr<testsupport::OpenVPNServer> StartServer(testsupport::OpenVPNServerOptions o) {
    auto s = testsupport::OpenVPNServer::Start(dir_.Path(), std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }

  // One logger serves all the tunnels of a test, so a search of its records at the end covers the
  // successful start as well as the refused one.
  std::shared_ptr<testsupport::CaptureLogger> logger_ = std::make_shared<testsupport::CaptureLogger>();
};

TEST_F(EngineThroughProxy, OpenVPNOverTcpReachesItsKeysThroughAnAuthenticatingProxy) {
  // The server on port 443 of another loopback address, the only port the proxy lets through.
  auto server = StartServer(testsupport::OpenVPNServerOptions::Tcp("127.0.0.2", 443));
  ASSERT_TRUE(server);
  SquidOptions options;
  options.user = {{"alice", kPassword}};
  auto squid = StartSquid(options);
  ASSERT_TRUE(squid);

  // squid demands a login here, so this start relies on Url() carrying the account's credentials.
  auto t = StartTunnel(*server, squid->Url());
  ASSERT_TRUE(t) << t.error().Text() << "\n" << squid->LogText() << "\n" << server->LogText();
  EXPECT_EQ((*t)->session()->NegotiationState(), ovcore::model::S_GENERATED_KEYS);
  (void)(*t)->Close();
  t->reset();
  // The connection went through squid, which logs it when it ends.
  EXPECT_NE(squid->LogText().find("CONNECT 127.0.0.2:443"), std::string::npos) << squid->LogText();

  // Wrong credentials: the proxy's refusal is the start's error, and the password is nowhere.
  const std::string wrong = fmt::format("http://alice:{}@127.0.0.1:{}", kWrongPassword, squid->Port());
  auto refused = StartTunnel(*server, wrong);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(shared::ErrProxyAuthFailed)) << refused.error().Text();
  // The prefix names the target first and then the proxy, so a reader can tell which hop failed.
  // It stops before the proxy's port, which differs from run to run.
  EXPECT_EQ(refused.error().Text().rfind("dial tcp 127.0.0.2:443: proxy 127.0.0.1:", 0), 0u) << refused.error().Text();
  for (const auto& r : logger_->records()) {
    EXPECT_EQ(r.msg.find(kPassword), std::string::npos) << r.msg;
    EXPECT_EQ(r.msg.find(kWrongPassword), std::string::npos) << r.msg;
  }
  EXPECT_EQ(refused.error().Text().find(kWrongPassword), std::string::npos);
}

TEST_F(EngineThroughProxy, APortThatTheProxyRefusesFailsTheStartWithTheRefusal) {
  // The server does run on 1194, so a direct connection would succeed. The failed start therefore
  // also shows that the engine does not go round a proxy that refuses.
  auto server = StartServer(testsupport::OpenVPNServerOptions::Tcp("127.0.0.2", 1194));
  ASSERT_TRUE(server);
  auto squid = StartSquid();
  ASSERT_TRUE(squid);
  auto t = StartTunnel(*server, squid->Url());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(shared::ErrProxyRefused)) << t.error().Text();
}

TEST_F(EngineThroughProxy, OpenVPNOverUdpStaysDirect) {
  auto server = StartServer(testsupport::OpenVPNServerOptions::Udp("127.0.0.2", 1194));
  ASSERT_TRUE(server);
  auto squid = StartSquid();
  ASSERT_TRUE(squid);
  auto t = StartTunnel(*server, squid->Url());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->session()->NegotiationState(), ovcore::model::S_GENERATED_KEYS);
  (void)(*t)->Close();
  t->reset();
  // Read after the tunnel is closed, because squid logs a connection when it ends. Checked
  // earlier, the missing line would prove nothing.
  EXPECT_EQ(squid->LogText().find("CONNECT"), std::string::npos) << squid->LogText();

  // Asked for UDP itself, the proxy dialer says it carries TCP only.
  ovcore::networkio::HTTPProxyDialer dialer(Endpoint(squid->Url()));
  asio::io_context io;
  // The outer optional is empty until the completion handler has run, the inner Result holds the
  // dial's outcome. The check for "r && !*r" therefore tells a handler that never ran from a dial
  // that failed.
  std::optional<base::Result<std::shared_ptr<ovcore::networkio::Conn>>> r;
  asio::co_spawn(io, dialer.DialContext(base::Context::WithTimeout(5s), "udp", "127.0.0.2:1194"),
                 [&](std::exception_ptr, base::Result<std::shared_ptr<ovcore::networkio::Conn>> v) { r = std::move(v); });
  // The coroutine and its handler run inside this call, so capturing r by reference is sound and r
  // is set when run returns.
  io.run();
  ASSERT_TRUE(r && !*r);
  EXPECT_TRUE(r->error().Is(ovcore::networkio::ErrProxyCarriesTCPOnly));
}

TEST_F(EngineThroughProxy, AProxyThatNeverAnswersEndsTheDialAtTheContextsDeadline) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = testsupport::IPv4Address("127.0.0.1", 0);
  ASSERT_TRUE(address);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  ovcore::networkio::HTTPProxyDialer dialer(Endpoint(fmt::format("http://127.0.0.1:{}", ntohs(bound.sin_port))));
  asio::io_context io;
  std::optional<base::Result<std::shared_ptr<ovcore::networkio::Conn>>> r;
  // The target's name needn't resolve: the proxy never answers, so the dial has to end by the 1 s
  // deadline. Without a deadline the run below would not return.
  asio::co_spawn(io, dialer.DialContext(base::Context::WithTimeout(1s), "tcp", "vpn.example:443"),
                 [&](std::exception_ptr, base::Result<std::shared_ptr<ovcore::networkio::Conn>> v) { r = std::move(v); });
  io.run();
  close(fd);
  ASSERT_TRUE(r && !*r);
  // The one error must satisfy both views: the general deadline error, for callers that know
  // nothing of proxies, and the proxy class Silent, which says whose answer was missing.
  EXPECT_TRUE(r->error().Is(base::ErrDeadlineExceeded)) << r->error().Text();
  EXPECT_EQ(shared::ProxyFailureOf(r->error()), ProxyFailure::Silent);
}

}  // namespace
