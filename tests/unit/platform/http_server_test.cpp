// The HTTP server on loopback: what the handler sees and what a client gets, and the bounds on
// what a client may send (size and time).
#include "platform/http_server.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http.hpp"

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
    auto server = HttpServer::Start("127.0.0.1", 0, options, [this](const HttpRequest& r) {
      std::lock_guard lock(mu_);
      seen_.push_back(r.method + " " + r.path);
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
