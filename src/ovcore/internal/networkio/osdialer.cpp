#include "ovcore/internal/networkio/osdialer.hpp"

#include "ovcore/internal/networkio/rotatingconn.hpp"
#include "shared/context_poll.hpp"
#include "shared/dial_tcp.hpp"
#include "shared/dial_udp.hpp"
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

// A connected TCP socket as a Conn. (A UDP dial's connection is
// rotatingconn.hpp's.)
class tcpConn final : public Conn, public std::enable_shared_from_this<tcpConn> {
 public:
  explicit tcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    asio::error_code ec;
    auto l = socket_.local_endpoint(ec);
    if (!ec) local_ = endpointText(l.address(), l.port());
    auto r = socket_.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(r.address(), r.port());
  }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return ErrEOF;
    if (ec) co_return SocketError(fmt::format("read tcp {}->{}: {}", local_, remote_, platform::ErrorText(ec)), ec, false);
    co_return n;
  }

  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) override {
    auto self = shared_from_this();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), as_tuple(asio::use_awaitable));
    if (ec) co_return SocketError(fmt::format("write tcp {}->{}: {}", local_, remote_, platform::ErrorText(ec)), ec, false);
    co_return n;
  }

  // Runs the close on the socket's executor. Called there (the worker
  // manager's closers run on the tunnel's thread) it returns the close's error;
  // from another thread the close is queued and no error is returned.
  base::Status Close() override {
    auto self = shared_from_this();
    auto result = std::make_shared<std::optional<asio::error_code>>();
    asio::dispatch(socket_.get_executor(), [self, result] {
      asio::error_code ec;
      self->socket_.close(ec);
      *result = ec;
    });
    if (*result && **result) return base::Error::New(fmt::format("close tcp {}->{}: {}", local_, remote_, (*result)->message()));
    return base::Ok();
  }

  Addr LocalAddr() const override { return {"tcp", local_}; }
  Addr RemoteAddr() const override { return {"tcp", remote_}; }
  base::Status SetReadDeadline(TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(TimePoint) override { return base::Ok(); }

 private:
  asio::ip::tcp::socket socket_;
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

// A TCP dial of `addrs` through the dial plan (Happy Eyeballs), raced
// against the context.
asio::awaitable<base::Result<std::shared_ptr<Conn>>> dialTCP(base::Context ctx, const std::string& network,
                                                             const std::string& address,
                                                             const std::vector<asio::ip::address>& addrs,
                                                             unsigned short port, const DialSettings& settings) {
  auto ex = co_await asio::this_coro::executor;
  const auto now = shared::DialPlan::Clock::now();
  auto planSettings = settings.plan;
  planSettings.transport = shared::DialTransport::Tcp;
  shared::DialPlan plan(addrs, port, planSettings, settings.checkStart.value_or(now),
                        ctx.Deadline().value_or(now + std::chrono::hours(24)));
  // Made before the co_await: GCC 12 mishandles class temporaries of a
  // coroutine's call inside a co_await expression.
  auto connecting = shared::HappyEyeballsConnect(std::move(plan), shared::TcpDialOptions{});
  auto watching = watchContext(ctx);
  auto [order, connectError, dialed, watchError, watched] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(connecting), deferred),
                                                       asio::co_spawn(ex, std::move(watching), deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)connectError;
  (void)watchError;
  if (settings.onAttempts) settings.onAttempts(dialed.attempts);
  if (order[0] == 1 && !watched) co_return base::Errorf(watched.error(), "dial {} {}: {}", network, address,
                                                        watched.error().Text());
  if (dialed.socket) {
    // Every OpenVPN packet is one write, and the handshake writes several in a row (an
    // acknowledgement, then the next control packet): with Nagle's algorithm each one after
    // the first would wait for the peer's acknowledgement of the one before, a round trip.
    // A system that refuses the option still has a working connection, only slower.
    asio::error_code ignored;
    dialed.socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return std::shared_ptr<Conn>(std::make_shared<tcpConn>(std::move(*dialed.socket)));
  }
  // The plan's deadline is the context's.
  if (dialed.timedOut || dialed.cancelled || !dialed.firstError) {
    const base::Error err = ctx.Err().value_or(base::ErrDeadlineExceeded);
    co_return base::Errorf(err, "dial {} {}: {}", network, address, err.Text());
  }
  co_return SocketError(fmt::format("dial {} {}: {}", network, address, platform::ErrorText(dialed.firstError)),
                        dialed.firstError, false);
}

// A UDP dial: a connected socket for every address with a route, rotated
// through until the server answers (rotatingconn.hpp).
asio::awaitable<base::Result<std::shared_ptr<Conn>>> dialUDP(base::Context ctx, const std::string& network,
                                                             const std::string& address,
                                                             const std::vector<asio::ip::address>& addrs,
                                                             unsigned short port, const DialSettings& settings) {
  auto ex = co_await asio::this_coro::executor;
  const auto now = shared::DialPlan::Clock::now();
  const auto checkStart = settings.checkStart.value_or(now);
  std::vector<asio::ip::address> connectable;
  std::vector<asio::ip::udp::socket> sockets;
  std::vector<shared::DialAttempt> failed;
  std::optional<base::Error> first;
  for (const auto& a : shared::DialOrder(addrs, settings.plan.family)) {
    asio::ip::udp::socket socket(ex);
    const asio::ip::udp::endpoint ep(a, port);
    asio::error_code ec;
    socket.open(ep.protocol(), ec);
    if (!ec) socket.connect(ep, ec);
    if (ec) {
      // No route, say: recorded as tried, and never written to.
      shared::DialAttempt attempt;
      attempt.address = a;
      attempt.port = port;
      attempt.outcome = shared::UdpOutcomeOf(ec);
      attempt.started = now - checkStart;
      attempt.error = platform::ErrorText(ec);
      failed.push_back(std::move(attempt));
      if (!first) first = SocketError(fmt::format("dial {} {}: {}", network, address, platform::ErrorText(ec)), ec, true);
      continue;
    }
    connectable.push_back(a);
    sockets.push_back(std::move(socket));
  }
  if (sockets.empty()) {
    if (settings.onAttempts) settings.onAttempts(std::move(failed));
    co_return *first;
  }
  if (auto err = ctx.Err()) co_return base::Errorf(*err, "dial {} {}: {}", network, address, err->Text());
  auto planSettings = settings.plan;
  planSettings.transport = shared::DialTransport::Udp;
  planSettings.family = shared::AddressFamily::Any;  // already in the plan's order
  shared::DialPlan plan(connectable, port, planSettings, checkStart, ctx.Deadline().value_or(now + std::chrono::hours(24)));
  co_return NewRotatingDatagramConn(ex, std::move(plan), std::move(sockets), std::move(failed),
                                    RotationSettings{settings.isAnswer, settings.onAttempts});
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

  if (kind->udp) co_return co_await dialUDP(ctx, network, address, addrs, static_cast<unsigned short>(port), settings_);
  co_return co_await dialTCP(ctx, network, address, addrs, static_cast<unsigned short>(port), settings_);
}

}  // namespace ovcore::networkio
