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
  // peer gives ErrEOF; other failures give the socket's error.
  virtual asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // One write call carrying all of `data` (one datagram on a datagram socket).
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
