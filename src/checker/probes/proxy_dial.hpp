#pragma once
// A TCP connection through a site's web proxy (HTTP CONNECT), for the probes: the same socket a
// direct dial gives, with the proxy's tunnel set up under it.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "checker/probes/dial.hpp"
#include "shared/http_connect.hpp"
#include "shared/proxy.hpp"

namespace checker {

// How far a dial through a proxy got, for the report.
struct ProxyDialTrace {
  std::optional<std::string> proxyAddress;      // "ip:port" of the proxy's address tried last
  std::optional<shared::ProxyFailure> failure;  // how it failed (nothing: it did not, or was stopped)
  std::optional<int> status;                    // the status of the proxy's answer, when one came
  std::vector<std::string> authSchemes;         // the schemes a 407 offered
  std::string server;                           // the proxy's Server field, "" when none
  std::string proxyError;                       // squid's X-Squid-Error ("ERR_CONNECT_FAIL 111"), or ""
};

// Opens a TCP connection to host:port through the HTTP proxy before `deadline`: a connection to
// the proxy (its name looked up with shared::LookupHost, IPv4 and IPv6, each address in turn),
// "CONNECT host:port" with the endpoint's Basic credentials when it has any, and the proxy's
// answer read up to the end of its head and not one byte further, so the socket returned carries
// the target's bytes from its first one. The target's name is the proxy's to look up. `stop`
// ends it at once.
// Errors (shared::ProxyFailureOf tells which; none names the password):
// - "proxy <address>: CONNECT <target>: lookup ...", "...: connect: <reason>", "...: i/o timeout"
//   while connecting: Unreachable (the lookup's or the socket's error wrapped);
// - "...: no answer before the deadline": Silent; "...: the proxy closed the connection": Closed;
//   the parser's error: BadAnswer;
// - a refusing answer (shared::AnswerError): Refused, AuthRequired, AuthFailed, AuthUnsupported,
//   TargetUnreachable, OtherStatus;
// - "...: context canceled" after a stop (no failure);
// - the request's error for a target host that cannot be sent, or a port outside 1..65535.
// With a trace, records the proxy's address tried last and the answer's status and schemes.
base::Result<asio::ip::tcp::socket> DialTCPViaProxy(asio::io_context& io, const shared::ProxyEndpoint& proxy,
                                                    const std::string& host, std::int64_t port, Deadline deadline,
                                                    ProxyDialTrace* trace = nullptr, std::stop_token stop = {});

}  // namespace checker
