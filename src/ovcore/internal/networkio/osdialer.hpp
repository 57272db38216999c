#pragma once
// The operating system's dialer: connected UDP and TCP sockets over Asio.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/ip/address.hpp>

#include <asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ovcore/internal/networkio/conn.hpp"
#include "shared/dial_plan.hpp"

namespace ovcore::networkio {

// What networkio::Dialer needs below it: connect to an address over a network.
class UnderlyingDialer {
 public:
  virtual ~UnderlyingDialer() = default;
  // Connects to `address` ("host:port" or "[v6]:port") over `network`.
  // Runs on the caller's executor; must honour the context's deadline and
  // cancellation. Errors: the platform's (resolve, connect) or the context's.
  virtual asio::awaitable<base::Result<std::shared_ptr<Conn>>> DialContext(base::Context ctx, std::string network,
                                                                          std::string address) = 0;
};

// How an OSDialer dials a name's addresses (shared/dial_plan.hpp).
struct DialSettings {
  // The attempt delay and a family restriction (the network's digit restricts
  // it too); the transport is the network's.
  shared::DialPlanSettings plan;
  // Attempt times count from here (the check's start); from the dial's start
  // when unset.
  std::optional<std::chrono::steady_clock::time_point> checkStart;
  // Every attempt, once: for TCP when the dial ends, for UDP when the
  // server's answer chose an address or the connection closed without one.
  // Called on the dial's executor.
  std::function<void(std::vector<shared::DialAttempt>)> onAttempts;
  // UDP: whether a datagram is the server's answer that chooses its address
  // (rotatingconn.hpp); any datagram when empty.
  std::function<bool(std::span<const uint8_t>)> isAnswer;
};

// Dials with the operating system's sockets. Networks: "udp", "udp4", "udp6",
// "tcp", "tcp4", "tcp6" (the digit restricts the address family). Host names
// are resolved first (shared::AsyncLookupHost, shared/lookup.hpp: a lookup
// that the context ends leaves nothing behind); a numeric host is used as it
// is. The addresses are dialled through the dial plan: TCP with Happy
// Eyeballs (shared/dial_tcp.hpp: a new attempt every 250 ms while earlier
// ones are pending, the first connection wins), returning the first error in
// the plan's order when none connects; UDP as a connection to every address
// that has a route (rotatingconn.hpp: each datagram to the next address until
// the server's answer chooses one; nothing is sent while dialing), the first
// connect error when none has. The context is watched throughout: once its
// deadline passes or it is cancelled (checked at least every 20 ms) the dial
// stops with an error that wraps the context's error ("dial tcp
// 10.0.0.1:443: context deadline exceeded").
// Connections returned accept deadlines and ignore them: the engine never sets
// any, and shutdown ends a blocked read by closing the connection.
class OSDialer final : public UnderlyingDialer {
 public:
  OSDialer() = default;
  explicit OSDialer(DialSettings settings) : settings_(std::move(settings)) {}
  // A dialer that knows the addresses of `host` already: a dial to that host
  // tries them and asks no resolver (texts are the same).
  OSDialer(std::string host, std::vector<asio::ip::address> addresses, DialSettings settings = {})
      : knownHost_(std::move(host)), knownAddresses_(std::move(addresses)), settings_(std::move(settings)) {}
  asio::awaitable<base::Result<std::shared_ptr<Conn>>> DialContext(base::Context ctx, std::string network,
                                                                  std::string address) override;

 private:
  std::string knownHost_;
  std::vector<asio::ip::address> knownAddresses_;
  DialSettings settings_;
};

// A failed read or write of a socket as an error with `text` (the operation,
// the addresses and the system's words), recognisable as ErrConnectionRefused
// when the peer refused (platform::IsConnectionRefused, every form a system
// reports, Wine's included) and, on a datagram socket, when it reset (Windows
// reports an ICMP "port unreachable" that way), as ErrConnectionReset when the
// peer reset a stream, as ErrNetClosed when our own Close ended it, as
// ErrUnreachable for no route (an ICMP host, network or administrative
// unreachable) and as ErrNotPermitted when this computer's firewall refused;
// else a plain error.
base::Error SocketError(std::string text, const std::error_code& ec, bool datagram);

// Splits "host:port" or "[host]:port". Errors: "address %s: missing port in
// address", "address %s: too many colons in address", "address %s: missing ']' in address".
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace ovcore::networkio
