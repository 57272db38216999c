/*
 * Wraps a connection so that repeated Close calls reach it once.
 */
#include "ovcore/internal/networkio/closeonce.hpp"

namespace ovcore::networkio {

base::Status closeOnceConn::Close() {
  // The atomic exchange lets exactly one of several concurrent callers see false and close.
  if (closed_.exchange(true)) return base::Ok();
  return conn_->Close();
}

std::shared_ptr<Conn> newCloseOnceConn(std::shared_ptr<Conn> conn) {
  return std::make_shared<closeOnceConn>(std::move(conn));
}

}  // namespace ovcore::networkio
