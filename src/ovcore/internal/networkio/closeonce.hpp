#pragma once
// closeOnceConn: a Conn whose Close acts on the first call only.
#include <atomic>
#include <memory>

#include "ovcore/internal/networkio/conn.hpp"

namespace ovcore::networkio {

class closeOnceConn final : public Conn {
 public:
  explicit closeOnceConn(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // Closes the wrapped connection on the first call and returns that call's
  // error; every later call returns no error and does nothing.
  base::Status Close() override;

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> d) override { return conn_->Write(d); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Status SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  std::atomic<bool> closed_{false};
  std::shared_ptr<Conn> conn_;
};

std::shared_ptr<Conn> newCloseOnceConn(std::shared_ptr<Conn> conn);

}  // namespace ovcore::networkio
