#pragma once
// The single entry into the tunnel engine.
#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/networkio/osdialer.hpp"
#include "ovcore/internal/tlssession/errors.hpp"
#include "ovcore/internal/tun/tun.hpp"

namespace ovcore::tunnel {

// Dials the configured remote with `dialer` under the context, then brings a
// tunnel up on the connection (tun::StartTUN). A dial error is returned as it
// is and leaves nothing behind. The tunnel logs through its own
// logging::LimitedLogger around the configured logger: of each kind of info or
// warning record the first five are written, then at most one a second with
// the count of those left out.
base::Result<std::unique_ptr<tun::TUN>> Start(const base::Context& ctx,
                                              std::shared_ptr<networkio::UnderlyingDialer> dialer,
                                              const config::Config& cfg);

// The same with the operating system's sockets (networkio::OSDialer), or for a TCP remote with
// an HTTP proxy configured (config::WithHTTPProxy) through that proxy
// (networkio::HTTPProxyDialer). A proxy's refusal is returned as the dial's error, wrapping
// shared::ErrProxy and the failure's sentinel (shared/http_connect.hpp).
base::Result<std::unique_ptr<tun::TUN>> Start(const base::Context& ctx, const config::Config& cfg);

// Wrapped by the error of a Start whose server certificate does not chain to
// the configured CA, for callers that tell a TLS failure from a refused
// certificate. (A dial that failed looking the name up wraps shared::ErrLookup.)
using tlssession::ErrVerifyChain;
// Wrapped when the server chose a TLS version below TLS 1.2.
using tlssession::ErrVersionTooOld;
// Wrapped when the handshake ended while the server's push reply was still
// coming in parts (it also wraps what ended it: the deadline or the timer).
using tlssession::ErrIncompletePushReply;
// Wrapped by the error of a Start whose connection failed: the peer refused
// (a refused TCP connection, an ICMP "port unreachable" that the muxer judged
// final), reset an open TCP connection, or ended the stream (EOF, or inside a
// frame: unexpected EOF).
using networkio::ErrConnectionRefused;
using networkio::ErrConnectionReset;
using networkio::ErrEOF;
using networkio::ErrUnexpectedEOF;
// Wrapped when there was no route to the server (an ICMP unreachable other
// than "port") or this computer's own firewall refused the packets.
using networkio::ErrUnreachable;
using networkio::ErrNotPermitted;
// Wrapped when the engine's own handshake timer ended the start.
using tun::ErrTLSTimeout;

}  // namespace ovcore::tunnel
