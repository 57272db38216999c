#pragma once
// IPv4 name resolution and connection with a deadline, shared by the probes.
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "checker/report/report_model.hpp"
#include "platform/icmp.hpp"

namespace checker {

using Deadline = std::chrono::steady_clock::time_point;

// "[host]:port" when host contains a colon (an IPv6 literal), else
// "host:port" (shared::JoinHostPort with a numeric port).
std::string AddressText(std::string_view host, std::int64_t port);

// The IPv4 addresses of `host` (an IPv4 literal is its own address). An IPv6
// literal or a name with only IPv6 addresses fails, and so does a name that
// resolves to DNS sinks only (sink.hpp: 0.0.0.0, ::, loopback), whose sinks
// are never returned. A name
// is looked up with shared::LookupHost: a resolver that does not answer in
// time is abandoned, so it cannot hold the caller past `deadline`, nor past a
// requested `stop`.
// Errors, each carrying its failure code (failure.hpp): "lookup <host>:
// <resolver's text>" (DnsNoSuchHost, DnsTimeout or none), "lookup <host>: i/o
// timeout" (DnsTimeout), "lookup <host>: context canceled" (none), "lookup
// <host>: blocked, the name resolves to <address>" (DnsBlocked), "address
// <host>: no suitable address" (Other).
base::Result<std::vector<asio::ip::address_v4>> ResolveIPv4(const std::string& host, Deadline deadline,
                                                            std::stop_token stop = {});

// How long a failed lookup may ask the name server's port whether it refuses
// (FailureOfLookupAskingTheNameServer): a second at most, never past `deadline`.
std::chrono::milliseconds NameServerWait(Deadline deadline);

// The report's form of an ICMP error the system told.
IcmpReport IcmpReportOf(const platform::IcmpError& e);

// After a datagram to `to` was refused: one more datagram (`payload`) from a
// socket that keeps ICMP errors, waiting at most `wait`; the ICMP error that
// came back, when the system tells it (platform/icmp.hpp).
std::optional<IcmpReport> IcmpAfterRefusal(const SocketAddress& to, std::span<const std::uint8_t> payload,
                                           std::chrono::milliseconds wait);

// Runs `io` until `done` is set, `deadline` passes or `stop` is requested;
// returns `done`. Work still pending then is left to the caller to cancel.
bool RunUntil(asio::io_context& io, const bool& done, Deadline deadline, std::stop_token stop = {});

// The same for one operation on `socket`: at the deadline or the stop the
// socket is closed, which cancels the operation, and its handler runs before
// this returns, so that nothing the handler refers to is touched afterwards.
template <class Socket>
bool RunUntilOrClose(asio::io_context& io, const bool& done, Deadline deadline, Socket& socket,
                     std::stop_token stop = {}) {
  if (RunUntil(io, done, deadline, stop)) return true;
  std::error_code ignored;
  socket.close(ignored);
  io.restart();
  io.run();
  return false;
}

// How far a dial got, for the report.
struct DialTrace {
  std::optional<Stage> failedAt;            // Resolve or Connect when the dial failed
  std::optional<SocketAddress> remoteAddress;  // the last address tried
};

// Opens a TCP connection over IPv4 to host:port before `deadline`, trying the
// addresses in order. Errors: "dial tcp4 <address text>: <reason>", where the
// reason is "invalid port", a lookup error, "i/o timeout", "context canceled"
// (once `stop` is requested) or the connect error, each carrying its failure
// code (the lookup's, Timeout, none, the connect error's). With a trace,
// records where a failure happened and the address tried last.
base::Result<asio::ip::tcp::socket> DialTCP4(asio::io_context& io, const std::string& host, std::int64_t port,
                                             Deadline deadline, DialTrace* trace = nullptr, std::stop_token stop = {});

// Error of DialTCP4 with a segment size when the system cannot set one.
inline const base::Error ErrSegmentSizeUnsupported = base::Error::New("the system cannot set the TCP segment size");

// The same with the connection's largest segment set to `maxSegment` bytes
// before the connect (platform::SetMaxSegmentSize); fails wrapping
// ErrSegmentSizeUnsupported, before connecting, where the system cannot.
base::Result<asio::ip::tcp::socket> DialTCP4WithSegmentSize(asio::io_context& io, const std::string& host,
                                                            std::int64_t port, int maxSegment, Deadline deadline,
                                                            DialTrace* trace = nullptr, std::stop_token stop = {});

}  // namespace checker
