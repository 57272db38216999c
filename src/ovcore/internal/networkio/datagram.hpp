#pragma once
// datagramConn: one raw packet per datagram.
#include <memory>

#include "ovcore/internal/networkio/conn.hpp"
#include "ovcore/internal/networkio/framingconn.hpp"

namespace ovcore::networkio {

class datagramConn final : public FramingConn {
 public:
  explicit datagramConn(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // One read into a fresh 65535-byte buffer; the packet is the n bytes read
  // (n may be 0). A read error is returned unchanged.
  asio::awaitable<base::Result<std::vector<uint8_t>>> ReadRawPacket() override;
  // ErrPacketTooLarge above 65535 bytes; else one write, returning its error.
  // (The socket itself refuses datagrams beyond what IP carries, e.g. more
  // than 65507 bytes over IPv4; that error is returned as it is.)
  asio::awaitable<base::Status> WriteRawPacket(std::vector<uint8_t> packet) override;

  base::Status Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr().address; }
  std::string RemoteAddr() const override { return conn_->RemoteAddr().address; }
  std::string Network() const override { return conn_->LocalAddr().network; }
  base::Status SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace ovcore::networkio
