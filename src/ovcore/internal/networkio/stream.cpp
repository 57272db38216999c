/*
 * Cuts a byte stream into length-prefixed packets: reading fills the prefix and then the body
 * through one shared loop, and writing builds the whole frame before sending it.
 */
#include "ovcore/internal/networkio/stream.hpp"

namespace ovcore::networkio {

asio::awaitable<base::Status> streamConn::readFull(std::span<uint8_t> buf, bool inFrame) {
  size_t got = 0;
  while (got < buf.size()) {
    // Read may deliver fewer bytes than asked, so the loop continues at offset `got`; an empty
    // buffer returns Ok without a read.
    auto n = co_await conn_->Read(buf.subspan(got));
    if (!n) {
      if (n.error() == ErrEOF && (inFrame || got > 0)) co_return ErrUnexpectedEOF;
      co_return n.error();
    }
    got += *n;
  }
  co_return base::Ok();
}

asio::awaitable<base::Result<std::vector<uint8_t>>> streamConn::ReadRawPacket() {
  uint8_t prefix[2];
  if (auto s = co_await readFull(prefix, false); !s) co_return s.error();
  // Prefix bytes 0x01 0x2C give 256 + 44 = 300.
  size_t length = (size_t(prefix[0]) << 8) | prefix[1];
  std::vector<uint8_t> packet(length);
  if (auto s = co_await readFull(packet, true); !s) co_return s.error();
  co_return packet;
}

asio::awaitable<base::Status> streamConn::WriteRawPacket(std::vector<uint8_t> packet) {
  if (packet.size() > kMaxPacketSize) co_return ErrPacketTooLarge;
  std::vector<uint8_t> frame;
  frame.reserve(packet.size() + 2);
  frame.push_back(uint8_t(packet.size() >> 8));
  frame.push_back(uint8_t(packet.size()));
  frame.insert(frame.end(), packet.begin(), packet.end());
  auto n = co_await conn_->Write(frame);
  if (!n) co_return n.error();
  co_return base::Ok();
}

}  // namespace ovcore::networkio
