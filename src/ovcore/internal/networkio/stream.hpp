#pragma once
// streamConn: raw packets on a byte stream, each preceded by its length as a
// 2-byte big-endian number; frames follow each other with nothing between.
#include <memory>

#include "ovcore/internal/networkio/conn.hpp"
#include "ovcore/internal/networkio/framingconn.hpp"

namespace ovcore::networkio {

class streamConn final : public FramingConn {
 public:
  explicit streamConn(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // Reads the 2-byte length N, then exactly N bytes (N = 0 gives an empty
  // packet). Errors: ErrEOF when the stream ended before the first byte of the
  // frame, ErrUnexpectedEOF when it ended anywhere inside the frame (after one
  // byte of the prefix, or after the prefix), else the read error unchanged.
  asio::awaitable<base::Result<std::vector<uint8_t>>> ReadRawPacket() override;
  // ErrPacketTooLarge above 65535 bytes; else prefix and packet in one buffer,
  // written with one write call, returning only that call's error.
  asio::awaitable<base::Status> WriteRawPacket(std::vector<uint8_t> packet) override;

  base::Status Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr().address; }
  std::string RemoteAddr() const override { return conn_->RemoteAddr().address; }
  std::string Network() const override { return conn_->LocalAddr().network; }
  base::Status SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  // Fills `buf` completely. `inFrame` says whether bytes of the current frame
  // were already consumed before this call.
  asio::awaitable<base::Status> readFull(std::span<uint8_t> buf, bool inFrame);

  std::shared_ptr<Conn> conn_;
};

}  // namespace ovcore::networkio
