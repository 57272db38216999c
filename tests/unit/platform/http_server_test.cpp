// The HTTP server on loopback: what the handler sees and what a client gets, the bounds on what
// a client may send (size and time), the caps on connections, and TLS.
#include "platform/http_server.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "unit/checker_probes/test_pki.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A connection to the server, which must accept it.
int Connect(int port) {
  const int fd = testsupport::ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

using testsupport::SendAll;

// The whole answer of one exchange on a connection of its own.
std::string Exchange(int port, const std::string& request) { return testsupport::Exchange(port, request).bytes; }

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions options;
    options.maxRequestBytes = 1024;
    options.requestTime = 1s;
    options.threads = 2;
    options.caps = {/*total=*/20, /*perAddress=*/4};
    auto server = HttpServer::Start("127.0.0.1", 0, options, [this](const HttpRequest& r) {
      std::lock_guard lock(mu_);
      seen_.push_back(r.method + " " + r.path);
      seenAuthorization_ = r.authorization;
      HttpResponse answer{200, "text/plain", "hello\n", {{"X-Test", "1"}}};
      return answer;
    });
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<std::string> seen_;
  std::string seenAuthorization_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(HttpServerTest, GetAndHeadOneRequestPerConnection) {
  const std::string get = Exchange(port_, "GET /a%20b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(get.starts_with("HTTP/1.1 200 OK\r\n")) << get;
  EXPECT_NE(get.find("Content-Type: text/plain\r\n"), std::string::npos) << get;
  EXPECT_NE(get.find("X-Test: 1\r\n"), std::string::npos) << get;
  EXPECT_NE(get.find("Connection: close\r\n"), std::string::npos) << get;
  EXPECT_TRUE(get.ends_with("\r\n\r\nhello\n")) << get;
  // HEAD: the length of what GET sends, and no body.
  const std::string head = Exchange(port_, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  // A second request on the same connection is not read.
  const std::string two = Exchange(port_, "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(two.find("HTTP/1.1", 1), std::string::npos) << two;
  // The handler saw the method and the decoded path without its query; the method is the
  // handler's to judge.
  Exchange(port_, "DELETE /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(Seen(), (std::vector<std::string>{"GET /a b", "HEAD /", "GET /1", "DELETE /x"}));
}

TEST_F(HttpServerTest, RequestsOverTheBoundsNeverReachTheHandler) {
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",  // a head over 1024 bytes
      "GET /" + std::string(5000, 'b') + " HTTP/1.1\r\n\r\n",              // a long target
      std::string(3000, '\0'),                                              // junk
      "BREW / HTTP/1.1\r\n\r\n",                                            // no such method
      "GET /\r\n\r\n",                                                      // no version
  };
  for (const auto& request : cases) {
    const auto answer = testsupport::Exchange(port_, request);
    EXPECT_TRUE(answer.closed) << request.substr(0, 40);
    EXPECT_FALSE(answer.bytes.starts_with("HTTP/1.1 200")) << answer.bytes;
  }
  EXPECT_TRUE(Seen().empty());
}

TEST_F(HttpServerTest, ASlowClientIsDroppedWhileOthersAreServed) {
  // Both threads held by clients that never finish their request...
  const int slow1 = Connect(port_);
  const int slow2 = Connect(port_);
  SendAll(slow1, "GET / HTTP/1.1\r\nHost: x\r\n");
  SendAll(slow2, "GET / HT");
  // ...are let go once the request time is over, and the next client is served.
  EXPECT_TRUE(Exchange(port_, "GET /after HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(testsupport::ReadToEnd(slow1).closed);
  EXPECT_TRUE(testsupport::ReadToEnd(slow2).closed);
  close(slow1);
  close(slow2);
  EXPECT_EQ(Seen(), std::vector<std::string>{"GET /after"});
}

TEST_F(HttpServerTest, ABodyOrASecondRequestAfterTheHeadDoesNotCostTheAnswer) {
  // The server closes with bytes it never read: the answer still arrives whole.
  const std::string body(100'000, 'x');
  const auto answer = testsupport::Exchange(
      port_, "POST /p HTTP/1.1\r\nAuthorization: Basic dTpw\r\nContent-Length: 100000\r\n\r\n" + body);
  EXPECT_TRUE(answer.closed);
  EXPECT_TRUE(answer.bytes.ends_with("\r\n\r\nhello\n")) << answer.bytes;
  std::lock_guard lock(mu_);
  EXPECT_EQ(seenAuthorization_, "Basic dTpw");
}

TEST_F(HttpServerTest, MalformedAndOversizedRequestsGetTheirStatus) {
  EXPECT_TRUE(Exchange(port_, "BREW / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(Exchange(port_, "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n")
                  .starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

TEST_F(HttpServerTest, IdleConnectionsFromOneAddressHoldNoMoreThanItsCapAndNeverStopAScrape) {
  // Thirty connections from one address that send nothing: only its last four are kept, the
  // others closed as the newer ones come; and a client from another address is served at once,
  // however many are held.
  std::vector<int> idle;
  for (int i = 0; i < 30; ++i) {
    const int fd = testsupport::ConnectLoopbackFrom(port_, "127.0.0.2", 5s);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    EXPECT_TRUE(Exchange(port_, "GET /now HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK")) << i;
  }
  for (int i = 0; i < 30; ++i) {
    const auto answer = testsupport::ReadToEnd(idle[static_cast<size_t>(i)], 5s);
    if (i < 26) {
      EXPECT_TRUE(answer.closed) << "connection " << i << " was kept";
    }
    EXPECT_EQ(answer.bytes, "") << i;
  }
  // The last four are closed at their deadline (1 s from their accept), without an answer.
  for (int i = 26; i < 30; ++i) {
    EXPECT_TRUE(testsupport::ReadToEnd(idle[static_cast<size_t>(i)], 30s).closed) << i;
    close(idle[static_cast<size_t>(i)]);
  }
  for (int i = 0; i < 26; ++i) close(idle[static_cast<size_t>(i)]);
  EXPECT_EQ(Seen(), std::vector<std::string>(30, "GET /now"));
}

TEST_F(HttpServerTest, ManyAddressesFillTheTotalCapAndTheOldestSilentOnesMakeRoom) {
  // Forty idle connections, each from its own address: at most twenty held at once, and the
  // scraper still gets in.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    const int fd = testsupport::ConnectLoopbackFrom(port_, "127.0.3." + std::to_string(i + 1), 5s);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_TRUE(Exchange(port_, "GET /in HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  int closedAtOnce = 0;
  for (const int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    // The server's closing is seen within the second the survivors have left before their deadline.
    if (poll(&p, 1, 200) == 1) ++closedAtOnce;
  }
  EXPECT_GE(closedAtOnce, 20);
  for (const int fd : idle) close(fd);
}

TEST(HttpServer, StopEndsAtOnceWhileClientsSaySomethingOrNothing) {
  HttpServerOptions options;
  options.requestTime = 60s;  // longer than the test may take: Stop must not wait for it
  auto server = HttpServer::Start("127.0.0.1", 0, options, [](const HttpRequest&) { return HttpResponse{}; });
  ASSERT_TRUE(server) << server.error().Text();
  const int silent = Connect((*server)->Port());
  const int half = Connect((*server)->Port());
  SendAll(half, "GET / HT");
  // Both accepted before the stop.
  EXPECT_TRUE(Exchange((*server)->Port(), "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200"));
  const auto start = std::chrono::steady_clock::now();
  (*server)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(testsupport::ReadToEnd(silent, 5s).closed);
  EXPECT_TRUE(testsupport::ReadToEnd(half, 5s).closed);
  close(silent);
  close(half);
}

// ---- TLS ---------------------------------------------------------------------------------------

void WriteFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string KeyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// One HTTPS exchange: the answer's bytes, "" when the handshake failed.
std::string TlsExchange(int port, const std::string& caFile, const std::string& request) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  const int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return "";
  SSL_set_fd(ssl.get(), fd);
  SSL_set1_host(ssl.get(), "localhost");
  std::string answer;
  if (SSL_connect(ssl.get()) == 1) {
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char buf[4096];
    for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ERR_clear_error();
  close(fd);
  return answer;
}

TEST(HttpServerTls, ServesOverTlsAndRefusesPlainHttp) {
  testsupport::TempDir dir;
  const checkertest::TestCA ca;
  const auto leaf = ca.Issue({});
  WriteFile(dir.Path() / "ca.pem", ca.PEM());
  WriteFile(dir.Path() / "cert.pem", checkertest::ToPEM(leaf.cert.get()));
  WriteFile(dir.Path() / "key.pem", KeyPEM(leaf.key.get()));
  HttpServerOptions options;
  options.tls = TlsFiles{(dir.Path() / "cert.pem").string(), (dir.Path() / "key.pem").string()};
  options.requestTime = 2s;
  auto server = HttpServer::Start("127.0.0.1", 0, options, [](const HttpRequest& r) {
    return HttpResponse{200, "text/plain", "tls " + r.path + "\n", {}};
  });
  ASSERT_TRUE(server) << server.error().Text();
  const int port = (*server)->Port();
  const std::string answer = TlsExchange(port, (dir.Path() / "ca.pem").string(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ntls /metrics\n")) << answer;
  // Plain HTTP on the TLS port: no answer of the handler's.
  const auto plain = testsupport::Exchange(port, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(plain.closed);
  EXPECT_EQ(plain.bytes.find("tls /metrics"), std::string::npos);
}

TEST(HttpServerTls, FilesThatCannotBeUsedAreClearErrors) {
  testsupport::TempDir dir;
  const checkertest::TestCA ca;
  const auto leaf = ca.Issue({});
  const auto other = ca.Issue({});
  const std::string cert = (dir.Path() / "cert.pem").string(), key = (dir.Path() / "key.pem").string(),
                    otherKey = (dir.Path() / "other.pem").string(), junk = (dir.Path() / "junk.pem").string(),
                    missing = (dir.Path() / "missing.pem").string();
  WriteFile(cert, checkertest::ToPEM(leaf.cert.get()));
  WriteFile(key, KeyPEM(leaf.key.get()));
  WriteFile(otherKey, KeyPEM(other.key.get()));
  WriteFile(junk, "not a PEM file\n");
  struct Case {
    TlsFiles files;
    std::string error;
  };
  const Case cases[] = {
      {{missing, key}, "cannot load the certificate " + missing + ": "},
      {{junk, key}, "cannot load the certificate " + junk + ": "},
      {{cert, missing}, "cannot load the private key " + missing + ": "},
      {{cert, junk}, "cannot load the private key " + junk + ": "},
      {{cert, otherKey}, "the private key " + otherKey + " does not match the certificate " + cert},
  };
  for (const auto& c : cases) {
    HttpServerOptions options;
    options.tls = c.files;
    auto server = HttpServer::Start("127.0.0.1", 0, options, [](const HttpRequest&) { return HttpResponse{}; });
    ASSERT_FALSE(server) << c.error;
    EXPECT_TRUE(server.error().Text().starts_with(c.error)) << server.error().Text();
  }
}

TEST(HttpServer, SerializeResponse) {
  const HttpResponse r{405, "text/plain", "no\n", {{"Allow", "GET, HEAD"}}};
  EXPECT_EQ(SerializeResponse(r, false),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nAllow: GET, "
            "HEAD\r\nConnection: close\r\n\r\nno\n");
  EXPECT_EQ(SerializeResponse(r, true),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nAllow: GET, "
            "HEAD\r\nConnection: close\r\n\r\n");
}

TEST(HttpServer, AnAddressInUseIsAnError) {
  auto first = HttpServer::Start("127.0.0.1", 0, {}, [](const HttpRequest&) { return HttpResponse{}; });
  ASSERT_TRUE(first) << first.error().Text();
  auto second = HttpServer::Start("127.0.0.1", (*first)->Port(), {}, [](const HttpRequest&) { return HttpResponse{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "Address already in use");
  // Stopped, the port is free again.
  const auto port = (*first)->Port();
  (*first)->Stop();
  auto again = HttpServer::Start("127.0.0.1", port, {}, [](const HttpRequest&) { return HttpResponse{}; });
  EXPECT_TRUE(again) << again.error().Text();
}

}  // namespace
}  // namespace platform

#endif
