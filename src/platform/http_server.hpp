#pragma once
// A small HTTP/1.1 server for a handful of read-only pages, on Asio, over TLS when given a
// certificate.
//
// No client can stall it. Each connection carries one request, whose request line and header
// fields together may take at most `maxRequestBytes`, all of it (the TLS handshake included)
// within `requestTime` counted from the accept, however the client spaces its bytes; a body is
// never read. A connection that waits holds no thread: a few threads serve every connection,
// each one's reads, writes and deadline queued on the system's readiness events. Connections
// are capped overall and per client address (ConnectionTable: a new connection pushes out the
// oldest one that has not sent its whole request). The answer is written within `writeTime`.
// The handler sees the method, the path and the Authorization field, and is called on the
// server's threads, side by side: it must be safe for that, and quick.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/connection_table.hpp"
#include "platform/http_request_head.hpp"

namespace platform {

struct HttpResponse {
  int status = 200;
  std::string contentType;  // "" for none
  std::string body;         // for a HEAD request only its length is sent
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A certificate chain and its private key, PEM files, for serving over TLS (1.2 or later).
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

struct HttpServerOptions {
  std::size_t maxRequestBytes = 16 * 1024;
  std::chrono::milliseconds requestTime{10'000};
  std::chrono::milliseconds writeTime{10'000};
  int threads = 2;
  ConnectionCaps caps;
  std::optional<TlsFiles> tls;
};

class HttpServer {
 public:
  // Listens on host:port (port 0: a free one, see Port) and serves `handler` on threads of its
  // own until Stop: on every address the name gives (an address this computer does not have is
  // left out while another one works), or on every address of the computer, IPv6 and IPv4, for
  // "". Errors: the address cannot be bound (in use, not this machine's, no such name), with the
  // system's words; the certificate or key cannot be loaded ("cannot load the certificate
  // FILE: ...", "cannot load the private key FILE: ...", "the private key FILE does not match
  // the certificate").
  static base::Result<std::unique_ptr<HttpServer>> Start(const std::string& host, std::uint16_t port,
                                                         const HttpServerOptions& options, HttpHandler handler);
  // Stops accepting, drops the connections still reading a request, lets the answers under way
  // end, and returns when every thread has.
  void Stop();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t Port() const { return port_; }

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl, std::uint16_t port);
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_;
};

// The status line's words for the statuses the server and its handlers give ("OK", "Not Found",
// ...), "Unknown" for others.
std::string_view StatusText(int status);

// The bytes of an answer: status line, Content-Type (when given), Content-Length, the handler's
// headers, "Connection: close", the empty line, and the body unless `head`.
std::string SerializeResponse(const HttpResponse& response, bool head);

}  // namespace platform
