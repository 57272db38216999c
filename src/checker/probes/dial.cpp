// Resolution and TCP connection of the probes, each bounded by the caller's deadline.
#include "checker/probes/dial.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "checker/probes/failure_codes.hpp"
#include "checker/probes/sink.hpp"
#include "base/context.hpp"
#include "platform/error_text.hpp"
#include "platform/tcp_options.hpp"
#include "shared/host_port.hpp"
#include "shared/lookup.hpp"

namespace checker {

// Turns a host and port into IPv4 addresses and connected TCP sockets, all within one absolute
// deadline. ResolveIPv4 looks the name up and filters the result; Dial, behind both public dial
// functions, tries the addresses in turn and waits for each connect through RunUntilOrClose, which
// builds on RunUntil. These waits run the caller's io_context on the calling thread, so handlers
// run inside them. The deadline is not divided among the addresses: one that never answers uses up
// the time of those after it.
std::string AddressText(std::string_view host, std::int64_t port) {
  return shared::JoinHostPort(host, std::to_string(port));
}

// With 5 s left this gives 1000 ms, with 300 ms left 300 ms, and 0 once the deadline has passed.
std::chrono::milliseconds NameServerWait(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
}

base::Result<std::vector<asio::ip::address_v4>> ResolveIPv4(const std::string& host, Deadline deadline,
                                                            std::stop_token stop) {
  // Abandoned, not waited for, when the deadline comes first (shared/lookup.hpp).
  auto found = shared::LookupHost(host, shared::AddressFamily::IPv4, deadline, stop);
  if (!found) {
    const auto code = FailureOfLookupAskingTheNameServer(found.error(), NameServerWait(deadline));
    // An error that maps to no failure code is passed on as it is, so callers must not count on a
    // code being there.
    return code ? WithFailure(found.error(), *code) : found.error();
  }
  // A name that DNS filtering sank is not dialled (sink.hpp).
  auto dialable = SinkRule::Default().Dialable(host, std::move(*found));
  if (!dialable) return dialable.error();
  std::vector<asio::ip::address_v4> addresses;
  for (const auto& a : *dialable)
    if (a.is_v4()) addresses.push_back(a.to_v4());
  // Success therefore means at least one address, which lets callers take front() without a check.
  if (addresses.empty())
    return FailureError(fmt::format("address {}: no suitable address", host), FailureCode::Other);
  return addresses;
}

IcmpReport IcmpReportOf(const platform::IcmpError& e) { return IcmpReport{e.type, e.code, e.v6, e.source}; }

std::optional<IcmpReport> IcmpAfterRefusal(const SocketAddress& to, std::span<const std::uint8_t> payload,
                                           std::chrono::milliseconds wait) {
  // The clock check passes what remains of its time-out, which can be zero or negative by then; no
  // datagram is sent in that case.
  if (wait.count() <= 0) return std::nullopt;
  auto e = platform::IcmpErrorForDatagram(to.address, to.port, payload, wait);
  if (!e) return std::nullopt;
  return IcmpReportOf(*e);
}

bool RunUntil(asio::io_context& io, const bool& done, Deadline deadline, std::stop_token stop) {
  // An io_context that ran out of work or was stopped stays stopped, and would run nothing here
  // without a restart.
  io.restart();
  // What has already completed counts even when the deadline has passed by
  // now (a refused connection, an answer already queued).
  io.poll();
  // A stop ends the wait at once (io_context::stop may be called from any thread).
  std::stop_callback wake(stop, [&io] { io.stop(); });
  while (!done && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    // Zero means the time ran out or the context stopped. In the second case no handler is left
    // that could set `done`, or a stop was requested, so the loop ends instead of spinning until
    // the deadline.
    if (io.run_one_until(deadline) == 0 && io.stopped() && !done) break;
  }
  return done;
}

namespace {

base::Result<asio::ip::tcp::socket> Dial(asio::io_context& io, const std::string& host, std::int64_t port,
                                         std::optional<int> maxSegment, Deadline deadline, DialTrace* trace,
                                         std::stop_token stop) {
  DialTrace ignoredTrace;
  DialTrace& t = trace != nullptr ? *trace : ignoredTrace;
  const std::string address = AddressText(host, port);
  // The dial's error, carrying how it failed (and, for a lookup, wrapping the lookup's error).
  auto dialError = [&](Stage stage, std::string_view reason, FailureCode code,
                       const std::optional<base::Error>& cause = std::nullopt) {
    t.failedAt = stage;
    std::string text = fmt::format("dial tcp4 {}: {}", address, reason);
    if (cause) return WithFailure(base::Error::Wrapping(std::move(text), {*cause}), code);
    return FailureError(std::move(text), code);
  };
  // Checked while the port is still 64 bits wide: the casts below would turn 65536 into 0.
  if (port < 0 || port > 65535) return dialError(Stage::Connect, "invalid port", FailureCode::Other);

  auto addresses = ResolveIPv4(host, deadline, stop);
  if (!addresses)
    return dialError(Stage::Resolve, addresses.error().Text(), FailureOf(addresses.error()), addresses.error());

  std::error_code last;
  for (const auto& a : *addresses) {
    // Recorded before the attempt, so the trace names the address even when the connect fails.
    t.remoteAddress = SocketAddress{a, static_cast<std::uint16_t>(port)};
    asio::ip::tcp::socket socket(io);
    // The segment size is announced in the handshake, so it must be set before the connect. That
    // needs the socket opened here; otherwise async_connect opens it.
    if (maxSegment) {
      std::error_code openError;
      socket.open(asio::ip::tcp::v4(), openError);
      if (openError || !platform::SetMaxSegmentSize(socket, *maxSegment))
        return base::Error::Wrapping(fmt::format("dial tcp4 {}: {}", address, ErrSegmentSizeUnsupported.Text()),
                                     {ErrSegmentSizeUnsupported});
    }
    bool done = false;
    std::error_code result;
    socket.async_connect(asio::ip::tcp::endpoint(a, static_cast<unsigned short>(port)), [&](std::error_code ec) {
      result = ec;
      done = true;
    });
    // A time-out or stop ends the whole dial, since the remaining addresses share the same
    // deadline. The handler has run by then, so its references to `done` and `result` do not
    // outlive them.
    if (!RunUntilOrClose(io, done, deadline, socket, stop)) {
      if (stop.stop_requested()) return dialError(Stage::Connect, base::ErrCanceled.Text(), FailureCode::Other);
      return dialError(Stage::Connect, "i/o timeout", FailureCode::Timeout);
    }
    if (!result) return socket;
    // A failed connect moves on to the next address, and the last error stands for all: first
    // refused, then unreachable reports unreachable. ResolveIPv4 never succeeds with an empty
    // list, so `last` is set when the loop ends.
    last = result;
  }
  return dialError(Stage::Connect, fmt::format("connect: {}", platform::ErrorText(last)), FailureOfErrorCode(last));
}

}  // namespace

base::Result<asio::ip::tcp::socket> DialTCP4(asio::io_context& io, const std::string& host, std::int64_t port,
                                             Deadline deadline, DialTrace* trace, std::stop_token stop) {
  // Without a value Dial leaves the segment size to the system.
  return Dial(io, host, port, std::nullopt, deadline, trace, stop);
}

base::Result<asio::ip::tcp::socket> DialTCP4WithSegmentSize(asio::io_context& io, const std::string& host,
                                                            std::int64_t port, int maxSegment, Deadline deadline,
                                                            DialTrace* trace, std::stop_token stop) {
  return Dial(io, host, port, maxSegment, deadline, trace, stop);
}

}  // namespace checker
