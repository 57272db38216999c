#include "ovcore/internal/networkio/osdialer.hpp"

#include "shared/context_poll.hpp"
#include "shared/host_port.hpp"
#include "shared/lookup.hpp"

// GCC 12 reports Asio's own coroutine-frame allocator (a matching
// operator new/delete pair) as mismatched when frames are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/error_text.hpp"
#include "platform/socket_errors.hpp"

namespace ovcore::networkio {

namespace {

using asio::experimental::as_tuple;
using asio::experimental::deferred;

std::string endpointText(const asio::ip::address& a, unsigned short port) {
  return shared::JoinHostPort(a.to_string(), std::to_string(port));
}

// A connected socket of protocol P ("udp" or "tcp") as a Conn.
template <class P>
class socketConn final : public Conn, public std::enable_shared_from_this<socketConn<P>> {
 public:
  socketConn(typename P::socket socket, std::string network)
      : socket_(std::move(socket)), network_(std::move(network)) {
    asio::error_code ec;
    auto l = socket_.local_endpoint(ec);
    if (!ec) local_ = endpointText(l.address(), l.port());
    auto r = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_ = endpointText(r.address(), r.port());
      remoteEndpoint_ = r;
    }
  }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto self = this->shared_from_this();
    size_t n = 0;
    asio::error_code ec;
    if constexpr (std::is_same_v<P, asio::ip::udp>) {
      std::tie(ec, n) = co_await socket_.async_receive(asio::buffer(buf.data(), buf.size()), as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) co_return ErrEOF;
    }
    if (ec) {
      auto err = SocketError(fmt::format("read {} {}->{}: {}", network_, local_, remote_, platform::ErrorText(ec)), ec,
                             std::is_same_v<P, asio::ip::udp>);
      if constexpr (std::is_same_v<P, asio::ip::udp>) {
        if (base::Is(err, ErrConnectionRefused)) reopen();
      }
      co_return err;
    }
    co_return n;
  }

  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) override {
    auto self = this->shared_from_this();
    size_t n = 0;
    asio::error_code ec;
    const uint64_t generation = generation_;
    if constexpr (std::is_same_v<P, asio::ip::udp>) {
      std::tie(ec, n) = co_await socket_.async_send(asio::buffer(data.data(), data.size()), as_tuple(asio::use_awaitable));
      // The socket was replaced under the send (reopen): the datagram is
      // lost, as a refused one would be.
      if (ec && generation != generation_ && !closed_) co_return data.size();
    } else {
      std::tie(ec, n) = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), as_tuple(asio::use_awaitable));
    }
    if (ec) co_return SocketError(fmt::format("write {} {}->{}: {}", network_, local_, remote_, platform::ErrorText(ec)), ec,
                                   std::is_same_v<P, asio::ip::udp>);
    co_return n;
  }

  // Runs the close on the socket's executor. Called there (the worker
  // manager's closers run on the tunnel's thread) it returns the close's error;
  // from another thread the close is queued and no error is returned.
  base::Status Close() override {
    auto self = this->shared_from_this();
    auto result = std::make_shared<std::optional<asio::error_code>>();
    asio::dispatch(socket_.get_executor(), [self, result] {
      asio::error_code ec;
      self->closed_ = true;
      self->socket_.close(ec);
      *result = ec;
    });
    if (*result && **result) return base::Error::New(fmt::format("close {} {}->{}: {}", network_, local_, remote_, (*result)->message()));
    return base::Ok();
  }

  Addr LocalAddr() const override {
    std::lock_guard lock(localMu_);
    return {network_, local_};
  }
  Addr RemoteAddr() const override { return {network_, remote_}; }
  base::Status SetReadDeadline(TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(TimePoint) override { return base::Ok(); }

 private:
  // Replaces a datagram socket that reported a refusal by a fresh one
  // connected to the same address. Some systems' sockets receive nothing more
  // once a receive reported a refusal (Wine's: the next receive never
  // completes, though the answer arrives); the refused datagram reached no
  // server, so a new local port costs nothing. A send pending on the old
  // socket ends as a lost datagram (see Write). Keeps the old socket when no
  // new one can be made, and does nothing once closed.
  void reopen() {
    if (closed_ || !remoteEndpoint_) return;
    typename P::socket fresh(socket_.get_executor());
    asio::error_code ec;
    fresh.connect(*remoteEndpoint_, ec);
    if (ec) return;
    auto l = fresh.local_endpoint(ec);
    if (ec) return;
    asio::error_code ignored;
    socket_.close(ignored);
    socket_ = std::move(fresh);
    generation_++;
    std::lock_guard lock(localMu_);
    local_ = endpointText(l.address(), l.port());
  }

  // socket_, generation_ and closed_ are touched on the socket's executor only.
  typename P::socket socket_;
  uint64_t generation_ = 0;  // how many times the socket was replaced
  bool closed_ = false;      // Close ran
  std::optional<typename P::endpoint> remoteEndpoint_;
  std::string network_;
  mutable std::mutex localMu_;  // local_ changes with the socket; LocalAddr may be asked from any thread
  std::string local_;
  std::string remote_;
};

constexpr auto kContextPoll = std::chrono::milliseconds(20);

// Completes with the context's error once it is cancelled or past its
// deadline; a cancelled watch completes with no error.
asio::awaitable<base::Status> watchContext(base::Context ctx) {
  auto ended = co_await shared::PollUntil(ctx, [] { return false; }, {kContextPoll, kContextPoll});
  co_return ended.value_or(base::Ok());
}

// Operations are raced against watchContext in one parallel group, whose
// result is [order, op's values..., watcher's exception, watcher's status].
// Returns the context's error when the watcher (index 1) won the race; the
// operation was then cancelled.
template <class R>
std::optional<base::Error> contextEnded(const R& result) {
  const auto& order = std::get<0>(result);
  const auto& status = std::get<std::tuple_size_v<R> - 1>(result);
  if (order[0] == 1 && !status) return status.error();
  return std::nullopt;
}

struct NetworkKind {
  bool udp = false;
  bool v4 = true;
  bool v6 = true;
};

std::optional<NetworkKind> parseNetwork(std::string_view network) {
  if (network == "udp") return NetworkKind{true, true, true};
  if (network == "udp4") return NetworkKind{true, true, false};
  if (network == "udp6") return NetworkKind{true, false, true};
  if (network == "tcp") return NetworkKind{false, true, true};
  if (network == "tcp4") return NetworkKind{false, true, false};
  if (network == "tcp6") return NetworkKind{false, false, true};
  return std::nullopt;
}

template <class P>
asio::awaitable<base::Result<std::shared_ptr<Conn>>> connectAll(base::Context ctx, const std::string& network,
                                                                const std::string& address,
                                                                const std::vector<asio::ip::address>& addrs,
                                                                unsigned short port) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<base::Error> first;
  for (const auto& a : addrs) {
    typename P::socket socket(ex);
    typename P::endpoint ep(a, port);
    auto result = co_await asio::experimental::make_parallel_group(
                      socket.async_connect(ep, deferred), asio::co_spawn(ex, watchContext(ctx), deferred))
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto ctxErr = contextEnded(result);
    auto ec = std::get<1>(result);
    if (ctxErr) co_return base::Errorf(*ctxErr, "dial {} {}: {}", network, address, ctxErr->Text());
    if (!ec) co_return std::shared_ptr<Conn>(std::make_shared<socketConn<P>>(std::move(socket), std::is_same_v<P, asio::ip::udp> ? "udp" : "tcp"));
    if (!first)
      first = SocketError(fmt::format("dial {} {}: {}", network, address, platform::ErrorText(ec)), ec,
                          std::is_same_v<P, asio::ip::udp>);
  }
  co_return *first;
}

}  // namespace

base::Error SocketError(std::string text, const std::error_code& ec, bool datagram) {
  if (platform::IsConnectionRefused(ec) || (datagram && platform::IsConnectionReset(ec)))
    return base::Error::Wrapping(std::move(text), {ErrConnectionRefused});
  if (platform::IsConnectionReset(ec)) return base::Error::Wrapping(std::move(text), {ErrConnectionReset});
  if (platform::IsOperationAborted(ec)) return base::Error::Wrapping(std::move(text), {ErrNetClosed});
  switch (platform::ConditionOf(ec)) {
    case platform::NetCondition::Unreachable: return base::Error::Wrapping(std::move(text), {ErrUnreachable});
    case platform::NetCondition::Blocked: return base::Error::Wrapping(std::move(text), {ErrNotPermitted});
    default: return base::Error::New(std::move(text));
  }
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return base::Error::New(fmt::format("address {}: {}", address, why)); };
  std::string host;
  std::string_view rest;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = std::string(address.substr(1, close - 1));
    rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return fail("missing port in address");
    rest.remove_prefix(1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    rest = address.substr(colon + 1);
  }
  return std::pair{host, std::string(rest)};
}

asio::awaitable<base::Result<std::shared_ptr<Conn>>> OSDialer::DialContext(base::Context ctx, std::string network,
                                                                         std::string address) {
  auto kind = parseNetwork(network);
  if (!kind) co_return base::Error::New(fmt::format("dial {}: unknown network {}", network, network));
  auto hp = SplitHostPort(address);
  if (!hp) co_return base::Error::New(fmt::format("dial {} {}: {}", network, address, hp.error().Text()));
  auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [ptr, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || ptr != portText.data() + portText.size() || port > 65535 || portText.empty())
    co_return base::Error::New(fmt::format("dial {} {}: unknown port {}", network, address, portText));
  if (auto err = ctx.Err()) co_return base::Errorf(*err, "dial {} {}: {}", network, address, err->Text());

  // A numeric host completes at once. A name's lookup cannot be cancelled: it
  // is abandoned when the context ends first, and nothing here waits for it.
  using shared::AddressFamily;
  const auto family = kind->v4 && kind->v6 ? AddressFamily::Any : kind->v4 ? AddressFamily::IPv4 : AddressFamily::IPv6;
  base::Result<std::vector<asio::ip::address>> found = knownAddresses_;
  if (knownAddresses_.empty() || host != knownHost_) found = co_await shared::AsyncLookupHost(ctx, host, family);
  if (!found) {
    // Recognisable as a failed lookup, and as the context's end when it was one.
    const auto& e = found.error();
    co_return base::Error::Wrapping(fmt::format("dial {} {}: {}", network, address, e.Text()), {shared::ErrLookup, e});
  }
  auto addrs = std::move(*found);
  std::erase_if(addrs, [&](const asio::ip::address& a) { return (a.is_v4() && !kind->v4) || (a.is_v6() && !kind->v6); });
  if (addrs.empty()) co_return base::Error::New(fmt::format("dial {} {}: no suitable address found", network, address));

  if (kind->udp) co_return co_await connectAll<asio::ip::udp>(ctx, network, address, addrs, static_cast<unsigned short>(port));
  co_return co_await connectAll<asio::ip::tcp>(ctx, network, address, addrs, static_cast<unsigned short>(port));
}

}  // namespace ovcore::networkio
