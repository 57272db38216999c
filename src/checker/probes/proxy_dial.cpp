// The CONNECT exchange on a blocking caller's io_context: each step runs until it completes, the
// deadline passes or a stop comes (RunUntilOrClose).
#include "checker/probes/proxy_dial.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "base/context.hpp"
#include "platform/error_text.hpp"
#include "shared/lookup.hpp"

namespace checker {

// Opens a TCP connection to host:port through an HTTP proxy and hands back the socket once the
// proxy has agreed to the tunnel. The steps run in a fixed order: build the request, look up the
// proxy, connect to its addresses in turn, write the request, read the answer's head. One deadline
// and one stop token cover them all, so time spent early is gone for the later steps. The trace
// fills as the steps go, so it also tells how far a failed dial came.
base::Result<asio::ip::tcp::socket> DialTCPViaProxy(asio::io_context& io, const shared::ProxyEndpoint& proxy,
                                                    const std::string& host, std::int64_t port, Deadline deadline,
                                                    ProxyDialTrace* trace, std::stop_token stop) {
  ProxyDialTrace ignoredTrace;
  ProxyDialTrace& t = trace != nullptr ? *trace : ignoredTrace;
  const std::string target = AddressText(host, port);
  // Must come before the cast to 16 bits below, which would wrap silently: 65537 would become port
  // 1.
  if (port < 1 || port > 65535)
    return base::Error::Wrapping(fmt::format("proxy {}: CONNECT {}: invalid port", proxy.proxy.Address(), target),
                                 {shared::ErrProxy});
  auto request = shared::ConnectRequest(host, static_cast<std::uint16_t>(port),
                                        proxy.credentials ? &*proxy.credentials : nullptr);
  if (!request) return request.error();

  // Keeps the trace and the returned error on the same failure kind. A cancelled dial goes through
  // `canceled` instead and leaves `t.failure` as it was.
  auto fail = [&](shared::ProxyFailure f, std::string_view detail, const std::optional<base::Error>& cause = std::nullopt) {
    t.failure = f;
    return shared::ExchangeError(proxy.proxy, target, f, detail, cause);
  };
  auto canceled = [&] {
    return base::Error::Wrapping(fmt::format("proxy {}: CONNECT {}: {}", proxy.proxy.Address(), target,
                                             base::ErrCanceled.Text()),
                                 {shared::ErrProxy, base::ErrCanceled});
  };

  // The proxy's addresses, both families: a proxy is the site's own, not the cloud's.
  auto addresses = shared::LookupHost(proxy.proxy.host, shared::AddressFamily::Any, deadline, stop);
  if (!addresses) {
    // The stop is asked about first, so that a lookup it ended is not reported as an unreachable
    // proxy.
    if (stop.stop_requested()) return canceled();
    return fail(shared::ProxyFailure::Unreachable, addresses.error().Text(), addresses.error());
  }

  asio::ip::tcp::socket socket(io);
  std::error_code last;
  bool connected = false;
  for (const auto& a : *addresses) {
    // Set before the attempt, so after a failure the trace names the last address tried.
    t.proxyAddress = AddressText(a.to_string(), proxy.proxy.port);
    // Each address gets a fresh socket; the assignment closes the one whose connect failed.
    socket = asio::ip::tcp::socket(io);
    bool done = false;
    std::error_code result;
    // The handler writes to this iteration's locals by reference, so it must not run after they
    // are gone.
    socket.async_connect(asio::ip::tcp::endpoint(a, proxy.proxy.port), [&](std::error_code ec) {
      result = ec;
      done = true;
    });
    // Running out of time ends the whole dial, as the addresses share the deadline; only a connect
    // that fails by itself moves on to the next.
    if (!RunUntilOrClose(io, done, deadline, socket, stop)) {
      if (stop.stop_requested()) return canceled();
      return fail(shared::ProxyFailure::Unreachable, "i/o timeout");
    }
    if (!result) {
      connected = true;
      break;
    }
    last = result;
  }
  if (!connected) {
    const std::string detail = fmt::format("connect: {}", platform::ErrorText(last));
    return fail(shared::ProxyFailure::Unreachable, detail, base::Error::New(detail));
  }
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);

  {
    bool done = false;
    std::error_code result;
    asio::async_write(socket, asio::buffer(*request), [&](std::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!RunUntilOrClose(io, done, deadline, socket, stop)) {
      if (stop.stop_requested()) return canceled();
      return fail(shared::ProxyFailure::Silent, "no answer before the deadline");
    }
    if (result) return fail(shared::ProxyFailure::Closed, fmt::format("write: {}", platform::ErrorText(result)));
  }

  // The answer, in steps that stop at the end of its head.
  std::vector<std::uint8_t> head;
  for (;;) {
    // Small reads keep the loop from taking bytes past the head: those belong to the tunnel, and
    // the caller could not get them back from the socket.
    std::uint8_t chunk[2];
    const std::size_t want = shared::HeadBytesWanted(head);
    bool done = false;
    std::error_code result;
    std::size_t got = 0;
    socket.async_read_some(asio::buffer(chunk, want), [&](std::error_code ec, std::size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    if (!RunUntilOrClose(io, done, deadline, socket, stop)) {
      if (stop.stop_requested()) return canceled();
      return fail(shared::ProxyFailure::Silent, "no answer before the deadline");
    }
    head.insert(head.end(), chunk, chunk + got);
    if (result) {
      if (result == asio::error::eof) return fail(shared::ProxyFailure::Closed, "the proxy closed the connection");
      return fail(shared::ProxyFailure::Closed, fmt::format("read: {}", platform::ErrorText(result)));
    }
    auto parsed = shared::ParseConnectAnswer(head);
    if (!parsed) return fail(shared::ProxyFailure::BadAnswer, parsed.error().Text(), parsed.error());
    // No value yet means the head is still incomplete, so read on.
    if (!*parsed) continue;
    const auto& answer = **parsed;
    // Copied before the verdict, so a refusal leaves its status and details in the trace too.
    t.status = answer.status;
    t.authSchemes = answer.authSchemes;
    t.server = answer.server;
    t.proxyError = answer.proxyError;
    if (const auto f = shared::FailureOfAnswer(answer, proxy.credentials.has_value())) {
      t.failure = *f;
      socket.close(ignored);
      return shared::AnswerError(proxy.proxy, target, answer, *f);
    }
    return socket;
  }
}

}  // namespace checker
