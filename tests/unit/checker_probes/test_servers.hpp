#pragma once
// Local peers on 127.0.0.1 for the probes: listeners, a TLS/HTTPS server, a
// fake NTP server. Each runs on its own thread and stops in its destructor.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.hpp"

namespace checkertest {

// A port on 127.0.0.1 where nothing listens (connections are refused).
std::uint16_t ClosedPort();

// A listening socket that never accepts: the kernel completes up to `backlog`
// connections and nothing is ever sent on them.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 16);
  ~SilentListener();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// How a TlsServer differs from one that serves every connection.
struct TlsServerOptions {
  int cutFirst = 0;         // the first connections, this many, are closed at once, before any TLS
  int maxVersion = 0;       // the newest TLS version it speaks (e.g. TLS1_1_VERSION); 0: OpenSSL's default
  std::string cipherList;   // its TLS 1.2 cipher list; "": OpenSSL's default
};

// A TLS server presenting `leaf` (and the extra chain certificates). With a
// handler it reads one HTTP request head per connection and writes what the
// handler returns; without one it only completes the handshake and waits for
// the client to close. With `plainReply` it speaks no TLS: it writes that text
// on each connection and closes it.
class TlsServer {
 public:
  using Handler = std::function<std::string(const std::string& requestHead)>;
  TlsServer(const Leaf& leaf, Handler handler = nullptr);
  TlsServer(const Leaf& leaf, const TlsServerOptions& options, Handler handler = nullptr);
  explicit TlsServer(std::string plainReply);
  ~TlsServer();
  std::uint16_t port() const { return port_; }
  // Request heads received so far, in order.
  std::vector<std::string> Requests() const;

 private:
  void Listen();
  void Serve();
  void Handle(int client);

  SSL_CTX* ctx_ = nullptr;
  Handler handler_;
  std::atomic<int> toCut_{0};
  std::optional<std::string> plainReply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// "HTTP/1.1 <code> <reason>" with Content-Length, Connection: close, the
// extra header lines (each ending in \r\n) and the body.
std::string HttpResponse(int code, const std::string& reason, const std::string& body,
                         const std::string& extraHeaders = "");

// The path of "GET <path> HTTP/1.1".
std::string RequestTarget(const std::string& head);

// An NTP server answering each request with what the responder returns
// (nothing: no answer).
class FakeNtpServer {
 public:
  using Responder = std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t> request)>;
  explicit FakeNtpServer(Responder responder);
  ~FakeNtpServer();
  std::uint16_t port() const { return port_; }

 private:
  Responder responder_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A file holding `content`, removed on destruction.
class TempFile {
 public:
  explicit TempFile(const std::string& content);
  ~TempFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace checkertest
