#pragma once
// FramingConn: a connection that sends and receives whole OpenVPN packets.
//
// A raw packet is the exact byte image that model::ParsePacket expects: no
// length prefix and no transport header. Over UDP one datagram is one packet;
// over TCP packets are framed by a 2-byte big-endian length prefix.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace ovcore::networkio {

// Returned for a packet of more than 65535 bytes; nothing is written.
inline const base::Error ErrPacketTooLarge = base::Error::New("openvpn: packet too large");

// The largest packet either framing carries.
inline constexpr size_t kMaxPacketSize = 65535;

class FramingConn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~FramingConn() = default;

  // Closes the connection; the first call's error is returned, later calls do
  // nothing and return no error. A pending ReadRawPacket then fails.
  virtual base::Status Close() = 0;
  // The local address ("127.0.0.1:40000", "[::1]:40000").
  virtual std::string LocalAddr() const = 0;
  // Reads one raw packet (possibly empty). Errors: the connection's read error
  // unchanged; on a stream ErrEOF ("EOF") when it ended between frames and
  // ErrUnexpectedEOF ("unexpected EOF") when it ended inside one.
  virtual asio::awaitable<base::Result<std::vector<uint8_t>>> ReadRawPacket() = 0;
  // The remote address.
  virtual std::string RemoteAddr() const = 0;
  // The network name of the local address: "udp" or "tcp".
  virtual std::string Network() const = 0;
  // Forwarded to the connection (the OS connection accepts and ignores them).
  virtual base::Status SetReadDeadline(TimePoint t) = 0;
  virtual base::Status SetWriteDeadline(TimePoint t) = 0;
  // Writes one raw packet with one write call on the connection. Errors:
  // ErrPacketTooLarge above 65535 bytes (nothing written), else the write's error.
  virtual asio::awaitable<base::Status> WriteRawPacket(std::vector<uint8_t> packet) = 0;
};

}  // namespace ovcore::networkio
