/*
 * Turns each connection read into one packet and each packet into one write.
 */
#include "ovcore/internal/networkio/datagram.hpp"

namespace ovcore::networkio {

asio::awaitable<base::Result<std::vector<uint8_t>>> datagramConn::ReadRawPacket() {
  std::vector<uint8_t> buf(kMaxPacketSize);
  auto n = co_await conn_->Read(buf);
  if (!n) co_return n.error();
  buf.resize(*n);
  co_return buf;
}

asio::awaitable<base::Status> datagramConn::WriteRawPacket(std::vector<uint8_t> packet) {
  if (packet.size() > kMaxPacketSize) co_return ErrPacketTooLarge;
  // Write sees only a span, so this frame's by-value packet must own the bytes across the
  // suspension.
  auto n = co_await conn_->Write(packet);
  if (!n) co_return n.error();
  co_return base::Ok();
}

}  // namespace ovcore::networkio
