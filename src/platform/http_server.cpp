// The HTTP server: an accept loop and one coroutine per connection on Asio, each connection on a
// strand of its own, with its deadline as a timer that closes the socket.
#include "platform/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/error_text.hpp"

namespace platform {

namespace {

using asio::ip::tcp;
using Id = ConnectionTable::Id;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What a connection is read for after its answer was written (the rest of a request that had a
// body, a second request): drained, so that closing with unread bytes does not reset the
// connection and lose the answer in flight.
constexpr std::size_t kDrainBytes = 64 * 1024;

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string SerializeResponse(const HttpResponse& response, bool head) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, StatusText(response.status));
  if (!response.contentType.empty()) out += fmt::format("Content-Type: {}\r\n", response.contentType);
  out += fmt::format("Content-Length: {}\r\n", response.body.size());
  for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "Connection: close\r\n\r\n";
  if (!head) out += response.body;
  return out;
}

namespace {

struct Connection {
  Connection(Id id, tcp::socket s) : id(id), socket(std::move(s)), timer(socket.get_executor()) {}

  tcp::socket& Lowest() { return tls ? tls->next_layer() : socket; }
  // Ends the connection from any thread: its pending reads and writes end with an error.
  void Close() {
    asio::post(timer.get_executor(), [this, keep = self.lock()] {
      if (!keep) return;
      std::error_code ec;
      Lowest().shutdown(tcp::socket::shutdown_both, ec);
      Lowest().close(ec);
      timer.cancel();
    });
  }
  // (Re)arms the deadline: at `at`, the connection is closed.
  void Deadline(std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([this, keep = self.lock()](std::error_code ec) {
      if (!ec && keep) {
        std::error_code ignored;
        Lowest().close(ignored);
      }
    });
  }

  Id id;
  tcp::socket socket;                                              // plain HTTP
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;             // HTTPS: the socket moved into it
  asio::steady_timer timer;
  std::weak_ptr<Connection> self;
  std::atomic<bool> answering{false};
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(const HttpServerOptions& o, HttpHandler h) : options(o), handler(std::move(h)), table(o.caps) {}

  HttpServerOptions options;
  HttpHandler handler;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  std::vector<tcp::acceptor> acceptors;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};

  std::mutex mu;
  ConnectionTable table;                              // guarded by mu
  std::map<Id, std::weak_ptr<Connection>> live;       // guarded by mu
  Id nextId = 1;                                      // guarded by mu
  bool stopping = false;                              // guarded by mu

  asio::awaitable<void> Accept(tcp::acceptor& acceptor);
  void Admit(tcp::socket socket);
  asio::awaitable<void> Serve(std::shared_ptr<Connection> c);
  template <class Stream>
  asio::awaitable<void> Exchange(Connection& c, Stream& stream);
  HttpResponse Answer(const HttpRequestHead& head);
};

namespace {

// The client's address as one text, an IPv4 address mapped into IPv6 as IPv4.
std::string ClientAddress(const tcp::socket& socket) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "";
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::Accept(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket(asio::make_strand(io));
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    if (!ec) {
      Admit(std::move(socket));
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    // Out of descriptors or memory, or a connection gone before it was taken: the next accept
    // after a pause (the system's condition may last, and an accept loop must not spin on it).
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await pause.async_wait(kTuple);
  }
}

void HttpServer::Impl::Admit(tcp::socket socket) {
  const std::string address = ClientAddress(socket);
  std::shared_ptr<Connection> c;
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard lock(mu);
    if (stopping) return;  // the socket closes as it goes
    const Id id = nextId++;
    const auto admission = table.Admit(id, address);
    if (admission.evicted) {
      const auto it = live.find(*admission.evicted);
      if (it != live.end()) {
        evicted = it->second.lock();
        live.erase(it);
      }
    }
    if (admission.admitted) {
      c = std::make_shared<Connection>(id, std::move(socket));
      c->self = c;
      live.emplace(id, c);
    }
  }
  if (evicted) evicted->Close();
  if (!c) return;  // refused: closed at once
  const auto executor = c->timer.get_executor();
  asio::co_spawn(executor, Serve(std::move(c)), asio::detached);
}

HttpResponse HttpServer::Impl::Answer(const HttpRequestHead& head) {
  switch (head.Current()) {
    case HttpRequestHead::State::Complete:
      try {
        return handler(head.Request());
      } catch (const std::exception&) {
        return HttpResponse{500, "text/plain; charset=utf-8", "internal error\n", {}};
      }
    case HttpRequestHead::State::TooLarge:
      return HttpResponse{431, "text/plain; charset=utf-8", "request head too large\n", {}};
    default:
      return HttpResponse{400, "text/plain; charset=utf-8", "bad request\n", {}};
  }
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::Exchange(Connection& c, Stream& stream) {
  HttpRequestHead head(options.maxRequestBytes);
  char buffer[4096];
  while (head.Current() == HttpRequestHead::State::Incomplete) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;  // closed, reset, or the deadline passed: no answer
    head.Feed(std::string_view(buffer, n));
  }
  c.answering = true;
  {
    std::lock_guard lock(mu);
    table.Answering(c.id);
  }
  c.Deadline(std::chrono::steady_clock::now() + options.writeTime);
  const bool isHead = head.Current() == HttpRequestHead::State::Complete && head.Request().method == "HEAD";
  const std::string bytes = SerializeResponse(Answer(head), isHead);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  if (ec) co_return;
  // Written: what is left (the client's close) may make room for another connection.
  c.answering = false;
  {
    std::lock_guard lock(mu);
    table.Answered(c.id);
  }
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    // TLS: close_notify, then whatever the client does (bounded by the deadline).
    co_await stream.async_shutdown(kTuple);
    co_return;
  } else {
    std::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
    for (std::size_t drained = 0; drained < kDrainBytes;) {
      auto [rec, got] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
      if (rec) break;
      drained += got;
    }
  }
}

asio::awaitable<void> HttpServer::Impl::Serve(std::shared_ptr<Connection> c) {
  c->Deadline(std::chrono::steady_clock::now() + options.requestTime);
  if (tls) {
    c->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(c->socket), *tls);
    auto [ec] = co_await c->tls->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (!ec) co_await Exchange(*c, *c->tls);
  } else {
    co_await Exchange(*c, c->socket);
  }
  std::error_code ignored;
  c->Lowest().close(ignored);
  c->timer.cancel();
  std::lock_guard lock(mu);
  table.Remove(c->id);
  live.erase(c->id);
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  Impl& impl = *impl_;
  asio::post(impl.io, [&impl] {
    for (auto& acceptor : impl.acceptors) {
      std::error_code ignored;
      acceptor.close(ignored);
    }
  });
  std::vector<std::shared_ptr<Connection>> reading;
  {
    std::lock_guard lock(impl.mu);
    impl.stopping = true;
    for (const auto& [id, weak] : impl.live)
      if (auto c = weak.lock(); c && !c->answering) reading.push_back(std::move(c));
  }
  for (const auto& c : reading) c->Close();
  for (auto& thread : impl.threads)
    if (thread.joinable()) thread.join();
}

namespace {

// Whether a failed bind only means that this computer has no such address (or family): that
// address is left out while others work.
bool NotThisComputers(const std::error_code& ec) {
#if defined(_WIN32)
  if (ec.value() == WSAEADDRNOTAVAIL || ec.value() == WSAEAFNOSUPPORT) return true;
#endif
  return ec == std::errc::address_not_available || ec == asio::error::address_family_not_supported;
}

std::error_code Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    // "::" takes IPv4 connections too (mapped), where the system lets it.
    acceptor.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
#if defined(_WIN32)
  // One listener per port: another program (another exporter) already listening there is an
  // error, not a second listener sharing its connections.
  BOOL exclusive = TRUE;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
#else
  // A socket in TIME_WAIT, from a restart a moment ago, does not hold the port; another
  // listener does (SO_REUSEPORT stays off).
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  ec.clear();
#endif
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// The last OpenSSL error's reason ("no such file", "no start line"), or `fallback`.
std::string OpenSslReason(const std::error_code& ec) {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason != nullptr) return reason;
  }
  return ec ? ec.message() : std::string("unknown error");
}

base::Result<void> LoadTls(asio::ssl::context& context, const TlsFiles& files) {
  SSL_CTX* ctx = context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  std::error_code ec;
  ERR_clear_error();
  context.use_certificate_chain_file(files.certFile, ec);
  if (ec) return base::Error::New(fmt::format("cannot load the certificate {}: {}", files.certFile, OpenSslReason(ec)));
  context.use_private_key_file(files.keyFile, asio::ssl::context::pem, ec);
  // Asio has taken the error off OpenSSL's queue: its code is the error's value.
  const bool mismatch = ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH;
  if (ec && !mismatch)
    return base::Error::New(fmt::format("cannot load the private key {}: {}", files.keyFile, OpenSslReason(ec)));
  if (mismatch || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::Error::New(fmt::format("the private key {} does not match the certificate {}", files.keyFile,
                                        files.certFile));
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const std::string& host, std::uint16_t port,
                                                            const HttpServerOptions& options, HttpHandler handler) {
  auto impl = std::make_shared<Impl>(options, std::move(handler));
  if (options.tls) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    if (auto loaded = LoadTls(*impl->tls, *options.tls); !loaded) return loaded.error();
  }

  // The addresses to listen on.
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    endpoints = {tcp::endpoint(asio::ip::address_v6::any(), port), tcp::endpoint(asio::ip::address_v4::any(), port)};
  } else {
    tcp::resolver resolver(impl->io);
    std::error_code ec;
    const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) return base::Error::New(ErrorText(ec));
    for (const auto& r : results)
      if (std::find(endpoints.begin(), endpoints.end(), r.endpoint()) == endpoints.end())
        endpoints.push_back(r.endpoint());
  }
  std::error_code firstError;
  std::uint16_t bound = port;
  for (auto endpoint : endpoints) {
    if (host.empty() && !impl->acceptors.empty()) break;  // "::" took IPv4 too
    endpoint.port(bound);
    tcp::acceptor acceptor(impl->io);
    const std::error_code ec = Listen(acceptor, endpoint);
    if (ec) {
      if (!NotThisComputers(ec)) return base::Error::New(ErrorText(ec));
      if (!firstError) firstError = ec;
      continue;
    }
    bound = acceptor.local_endpoint().port();
    impl->acceptors.push_back(std::move(acceptor));
  }
  if (impl->acceptors.empty())
    return base::Error::New(firstError ? ErrorText(firstError) : std::string("the address cannot be bound"));

  for (auto& acceptor : impl->acceptors) asio::co_spawn(impl->io, impl->Accept(acceptor), asio::detached);
  const int threads = std::max(1, options.threads);
  for (int i = 0; i < threads; ++i) impl->threads.emplace_back([io = &impl->io] { io->run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl), bound));
}

}  // namespace platform
