/*
 * Dials through the underlying dialer and gives the resulting connection its packet framing.
 * DialContext hands a successful connection to WrapConn, which adds the close-once layer first, so
 * whichever framing is chosen closes through it.
 */
#include "ovcore/internal/networkio/dialer.hpp"

#include "ovcore/internal/networkio/closeonce.hpp"
#include "ovcore/internal/networkio/datagram.hpp"
#include "ovcore/internal/networkio/stream.hpp"

namespace ovcore::networkio {

std::shared_ptr<FramingConn> WrapConn(std::shared_ptr<Conn> conn) {
  auto once = newCloseOnceConn(std::move(conn));
  // The choice follows the connection's own label, not the dialed network: OSDialer labels a
  // "udp4" dial "udp". conn must not be null.
  auto network = once->LocalAddr().network;
  if (network == "udp" || network == "udp4" || network == "udp6") return std::make_shared<datagramConn>(once);
  return std::make_shared<streamConn>(once);
}

asio::awaitable<base::Result<std::shared_ptr<FramingConn>>> Dialer::DialContext(base::Context ctx,
                                                                                std::string network,
                                                                                std::string address) {
  auto conn = co_await underlying_->DialContext(ctx, network, address);
  if (!conn) {
    logger_->Debugf("networkio: dial failed: {}", conn.error().Text());
    co_return conn.error();
  }
  logger_->Debugf("networkio: connected to {}/{}", address, network);
  co_return WrapConn(std::move(*conn));
}

}  // namespace ovcore::networkio
