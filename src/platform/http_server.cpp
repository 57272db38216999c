// The HTTP server: cpp-httplib's parser and responses, over a stream of this file that bounds what
// a client may send and for how long.
#include "platform/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "platform/error_text.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace platform {

std::string HttpLibraryVersion() { return std::string("cpp-httplib ") + CPPHTTPLIB_VERSION; }

namespace {

using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
int PollOne(socket_t sock, short events, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = sock;
  p.events = events;
  return WSAPoll(&p, 1, timeoutMs);
}
constexpr int kSendFlags = 0;
#else
int PollOne(socket_t sock, short events, int timeoutMs) {
  pollfd p{};
  p.fd = sock;
  p.events = events;
  int r;
  do r = poll(&p, 1, timeoutMs);
  while (r < 0 && errno == EINTR);
  return r;
}
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// One connection's bytes: reads end for good once `maxRead` bytes came or the deadline passed,
// writes wait at most `writeTime` each.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(socket_t sock, std::size_t maxRead, Clock::time_point deadline,
                std::chrono::milliseconds writeTime)
      : sock_(sock), left_(maxRead), deadline_(deadline), writeTime_(writeTime) {}

  bool is_readable() const override {
    return begin_ < end_ || (left_ > 0 && PollOne(sock_, POLLIN, MillisecondsLeft(deadline_)) > 0);
  }
  bool is_writable() const override {
    return PollOne(sock_, POLLOUT, static_cast<int>(writeTime_.count())) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (left_ == 0 || MillisecondsLeft(deadline_) == 0 || !is_readable()) return -1;
      const auto n = recv(sock_, buffer_, static_cast<int>(std::min(sizeof buffer_, left_)), 0);
      if (n <= 0) return n < 0 ? -1 : 0;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      left_ -= static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    const auto n = send(sock_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)), kSendFlags);
    return n < 0 ? -1 : static_cast<ssize_t>(n);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  void Address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* a = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? getpeername(sock_, a, &length) : getsockname(sock_, a, &length)) != 0) return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(a, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return;
    ip = host;
    port = std::atoi(service);
  }

  socket_t sock_;
  std::size_t left_;
  Clock::time_point deadline_;
  std::chrono::milliseconds writeTime_;
  char buffer_[2048];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

void CloseSocket(socket_t sock) {
#if defined(_WIN32)
  shutdown(sock, SD_BOTH);
  closesocket(sock);
#else
  shutdown(sock, SHUT_RDWR);
  close(sock);
#endif
}

}  // namespace

// The library's server with every connection read through a BoundedStream, one request each.
class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(const HttpServerOptions& options) : options_(options) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    BoundedStream stream(sock, options_.maxRequestBytes, Clock::now() + options_.requestTime, options_.writeTime);
    bool closed = true;
    const bool ok = process_request(stream, true, closed, nullptr);
    CloseSocket(sock);
    return ok;
  }

  HttpServerOptions options_;
};

struct HttpServer::Impl {
  explicit Impl(const HttpServerOptions& options) : server(options) {}
  BoundedServer server;
  std::thread thread;
  std::atomic<bool> stopped{false};
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const std::string& host, std::uint16_t port,
                                                            const HttpServerOptions& options, HttpHandler handler) {
  auto impl = std::make_unique<Impl>(options);
  auto& server = impl->server;
  const int threads = std::max(1, options.threads);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server.set_payload_max_length(0);
  server.set_keep_alive_max_count(1);
  server.set_pre_routing_handler([handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    const HttpResponse answer = handler(HttpRequest{req.method, req.path});
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (!answer.contentType.empty() || !answer.body.empty()) res.set_content(answer.body, answer.contentType);
    return httplib::Server::HandlerResponse::Handled;
  });
  // One listener per port: another program (another exporter) already listening there is an
  // error, not a second listener sharing its connections (the library's default, SO_REUSEPORT).
  // A socket in TIME_WAIT, from a restart a moment ago, does not count.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
#if defined(_WIN32)
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
  // Every address the name gives, IPv6 included, or every local one for "".
  server.set_address_family(AF_UNSPEC);
  const std::string bindHost = host.empty() ? "::" : host;
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(bindHost);
    if (bound < 0) bound = 0;
  } else if (!server.bind_to_port(bindHost, port)) {
    bound = 0;
  }
  if (bound == 0) {
    const std::error_code ec = LastSocketError();
    return base::Error::New(ec ? ErrorText(ec) : std::string("the address cannot be bound"));
  }
  impl->thread = std::thread([&server] { server.listen_after_bind(); });
  // The library's stop does nothing before its loop runs: a Stop right after Start would leave
  // the loop waiting for connections for ever. The loop marks itself running as it begins.
  while (!server.is_running()) std::this_thread::yield();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl), static_cast<std::uint16_t>(bound)));
}

}  // namespace platform
