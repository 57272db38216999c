#include "ovcore/internal/networkio/proxydialer.hpp"

// GCC 12 reports Asio's own coroutine-frame allocator (a matching
// operator new/delete pair) as mismatched when frames are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <charconv>
#include <chrono>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "shared/context_poll.hpp"
#include "shared/http_connect.hpp"

namespace ovcore::networkio {

namespace {

using asio::experimental::deferred;

// Ends with the context's error once it is cancelled or past its deadline (checked at least
// every 20 ms), closing the connection so that a read or write on it ends too, whatever kind of
// connection it is; a cancelled watch ends with no error.
asio::awaitable<base::Status> watchContext(base::Context ctx, std::shared_ptr<Conn> conn) {
  auto ended = co_await shared::PollUntil(ctx, [] { return false; },
                                          {std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
  const base::Status status = ended.value_or(base::Ok());
  if (!status) (void)conn->Close();
  co_return status;
}

// Writes the request and reads the proxy's answer, in steps that stop at the end of its head.
// An error is a failure before any answer (the proxy closed, or sent no HTTP).
asio::awaitable<base::Result<shared::ConnectAnswer>> exchange(std::shared_ptr<Conn> conn, std::string request,
                                                              shared::HttpProxy proxy, std::string target) {
  auto sent = co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()),
                                                            request.size()));
  // The request held the credentials: gone from memory as soon as it is written.
  std::fill(request.begin(), request.end(), '\0');
  if (!sent)
    co_return shared::ExchangeError(proxy, target, shared::ProxyFailure::Closed, sent.error().Text(), sent.error());
  std::vector<uint8_t> head;
  for (;;) {
    uint8_t chunk[2];
    const size_t want = shared::HeadBytesWanted(head);
    auto n = co_await conn->Read(std::span<uint8_t>(chunk, want));
    if (!n) {
      if (n.error().Is(ErrEOF))
        co_return shared::ExchangeError(proxy, target, shared::ProxyFailure::Closed, "the proxy closed the connection",
                                        n.error());
      co_return shared::ExchangeError(proxy, target, shared::ProxyFailure::Closed, n.error().Text(), n.error());
    }
    head.insert(head.end(), chunk, chunk + *n);
    auto parsed = shared::ParseConnectAnswer(head);
    if (!parsed)
      co_return shared::ExchangeError(proxy, target, shared::ProxyFailure::BadAnswer, parsed.error().Text(),
                                      parsed.error());
    if (*parsed) co_return std::move(**parsed);
  }
}

}  // namespace

HTTPProxyDialer::HTTPProxyDialer(shared::ProxyEndpoint proxy, std::shared_ptr<UnderlyingDialer> toProxy)
    : proxy_(std::move(proxy)), toProxy_(toProxy ? std::move(toProxy) : std::make_shared<OSDialer>()) {}

asio::awaitable<base::Result<std::shared_ptr<Conn>>> HTTPProxyDialer::DialContext(base::Context ctx,
                                                                                 std::string network,
                                                                                 std::string address) {
  const std::string prefix = fmt::format("dial {} {}", network, address);
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    if (network.starts_with("udp"))
      co_return base::Errorf(ErrProxyCarriesTCPOnly, "{}: {}", prefix, ErrProxyCarriesTCPOnly.Text());
    co_return base::Error::New(fmt::format("dial {}: unknown network {}", network, network));
  }
  auto hp = SplitHostPort(address);
  if (!hp) co_return base::Error::New(fmt::format("{}: {}", prefix, hp.error().Text()));
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [ptr, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || ptr != portText.data() + portText.size() || port == 0 || port > 65535)
    co_return base::Error::New(fmt::format("{}: unknown port {}", prefix, portText));
  auto request = shared::ConnectRequest(host, static_cast<uint16_t>(port),
                                        proxy_.credentials ? &*proxy_.credentials : nullptr);
  if (!request) co_return base::Error::Wrapping(fmt::format("{}: {}", prefix, request.error().Text()), {request.error()});

  // Wraps an error of the exchange in the dial's own words, keeping its chain.
  auto dialError = [&](const base::Error& e) { return base::Error::Wrapping(fmt::format("{}: {}", prefix, e.Text()), {e}); };

  auto toProxy = co_await toProxy_->DialContext(ctx, "tcp", proxy_.proxy.Address());
  if (!toProxy) {
    // The proxy's dial names the proxy; the context's end stays recognisable.
    const auto& e = toProxy.error();
    co_return dialError(shared::ExchangeError(proxy_.proxy, address, shared::ProxyFailure::Unreachable, e.Text(), e));
  }
  auto conn = std::move(*toProxy);

  auto ex = co_await asio::this_coro::executor;
  auto [order, exchangeError, answer, watchError, ctxStatus] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, exchange(conn, std::move(*request), proxy_.proxy, address), deferred),
          asio::co_spawn(ex, watchContext(ctx, conn), deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watchError;
  if (order[0] == 1 && !ctxStatus) {
    (void)conn->Close();
    const auto& e = ctxStatus.error();
    co_return dialError(shared::ExchangeError(proxy_.proxy, address, shared::ProxyFailure::Silent, e.Text(), e));
  }
  if (exchangeError) {
    (void)conn->Close();
    co_return base::Error::New(fmt::format("{}: the proxy exchange ended unexpectedly", prefix));
  }
  if (!answer) {
    (void)conn->Close();
    co_return dialError(answer.error());
  }
  if (const auto f = shared::FailureOfAnswer(*answer, proxy_.credentials.has_value())) {
    (void)conn->Close();
    co_return dialError(shared::AnswerError(proxy_.proxy, address, *answer, *f));
  }
  co_return conn;
}

}  // namespace ovcore::networkio
