#pragma once
// The established connection below the framing: a connected UDP or TCP socket
// (or a test double), with errors as values.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace ovcore::networkio {

// A stream that the peer ended cleanly, and one that ended inside a unit the
// reader had begun (a frame on a stream).
inline const base::Error ErrEOF = base::Error::New("EOF");
inline const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");
// Recognisable identities of socket errors; the error a connection returns
// wraps one of them and keeps the socket's own text ("read udp 127.0.0.1:40000->
// 127.0.0.1:1194: Connection refused").
// - The peer refused: on a connected datagram socket, an ICMP "port unreachable"
//   that answered an earlier datagram, reported on the next read or write.
inline const base::Error ErrConnectionRefused = base::Error::New("connection refused");
// - The peer reset an open stream (a TCP RST after the connection was made),
//   as a firewall does that cuts a connection it does not like.
inline const base::Error ErrConnectionReset = base::Error::New("connection reset");
// - The operation failed because this side closed the connection (Close).
inline const base::Error ErrNetClosed = base::Error::New("use of closed network connection");
// - No route to the peer: an ICMP unreachable other than "port" (host, network,
//   administratively prohibited), or no network at all.
inline const base::Error ErrUnreachable = base::Error::New("unreachable");
// - This computer refused to send: its own firewall (EPERM, EACCES).
inline const base::Error ErrNotPermitted = base::Error::New("not permitted");

// A network address: the network's name ("udp", "tcp") and the address text
// ("127.0.0.1:1194", "[::1]:1194").
struct Addr {
  std::string network;
  std::string address;
};

class Conn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Conn() = default;

  // One read into `buf`: one datagram on a datagram socket (0 bytes for an
  // empty datagram), or the bytes available on a stream. A stream ended by the
  // peer gives ErrEOF; other failures give the socket's error, wrapping
  // ErrConnectionRefused, ErrConnectionReset or ErrNetClosed where it is one
  // of those.
  virtual asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // One write call carrying all of `data` (one datagram on a datagram socket).
  // Errors as for Read.
  virtual asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) = 0;
  // Closes the connection; a pending Read or Write then fails. Safe from any
  // thread (the close itself runs on the connection's executor).
  virtual base::Status Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // Deadlines on later reads and writes. Implementations may accept and ignore
  // them (see each implementation).
  virtual base::Status SetReadDeadline(TimePoint t) = 0;
  virtual base::Status SetWriteDeadline(TimePoint t) = 0;
};

}  // namespace ovcore::networkio
