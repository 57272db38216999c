#pragma once
// A small HTTP/1.1 server for a handful of read-only pages, on cpp-httplib.
//
// The server reads one request per connection, within bounds a client cannot push: the request
// line and headers together at most `maxRequestBytes` (a longer request is dropped), all of it
// within `requestTime` from the connection's start (a client that sends slowly is dropped, however
// it spaces its bytes), a request body never read. Requests are served by a fixed number of
// threads; the handler is called on them, side by side, and must be safe for that. The handler
// sees only the method and the path: everything else a client sends is parsed by the library and
// then dropped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace platform {

struct HttpRequest {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  std::string path;    // decoded, without the query
};

struct HttpResponse {
  int status = 200;
  std::string contentType;  // "" for none
  std::string body;         // for a HEAD request only its length is sent
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  std::size_t maxRequestBytes = 16 * 1024;
  std::chrono::milliseconds requestTime{10'000};
  std::chrono::milliseconds writeTime{10'000};
  int threads = 8;
};

// The HTTP library's version, e.g. "cpp-httplib 0.11.4".
std::string HttpLibraryVersion();

class HttpServer {
 public:
  // Listens on host:port (port 0: a free one, see Port) and serves `handler` on threads of its
  // own until Stop. Errors: the address cannot be bound (in use, not this machine's, no such
  // name), with the system's words.
  static base::Result<std::unique_ptr<HttpServer>> Start(const std::string& host, std::uint16_t port,
                                                         const HttpServerOptions& options, HttpHandler handler);
  // Stops accepting, lets the requests under way end, and returns when every thread has.
  void Stop();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t Port() const { return port_; }

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl, std::uint16_t port);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

}  // namespace platform
