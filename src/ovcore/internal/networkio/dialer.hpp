#pragma once
// Dialer: connects to the OpenVPN server and returns a FramingConn.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ovcore/internal/model/logger.hpp"
#include "ovcore/internal/networkio/framingconn.hpp"
#include "ovcore/internal/networkio/osdialer.hpp"

namespace ovcore::networkio {

class Dialer {
 public:
  Dialer(std::shared_ptr<UnderlyingDialer> underlying, std::shared_ptr<model::Logger> logger)
      : underlying_(std::move(underlying)), logger_(std::move(logger)) {}

  // Dials `address` over `network` ("udp" or "tcp") with the underlying
  // dialer, under the context. A coroutine: run it on the executor that will
  // own the connection (the tunnel's io_context), e.g. with co_spawn(...,
  // use_future) or co_spawn + io.run() before the tunnel's thread starts.
  // On failure logs "networkio: dial failed: %s" (debug) and returns the
  // underlying dialer's error unchanged. On success logs
  // "networkio: connected to %s/%s" (address, network) and returns a
  // datagramConn when the connection's local network is "udp", "udp4" or
  // "udp6", else a streamConn; either wraps a closeOnceConn.
  asio::awaitable<base::Result<std::shared_ptr<FramingConn>>> DialContext(base::Context ctx, std::string network,
                                                                         std::string address);

 private:
  std::shared_ptr<UnderlyingDialer> underlying_;
  std::shared_ptr<model::Logger> logger_;
};

inline std::shared_ptr<Dialer> NewDialer(std::shared_ptr<UnderlyingDialer> underlying,
                                         std::shared_ptr<model::Logger> logger) {
  return std::make_shared<Dialer>(std::move(underlying), std::move(logger));
}

// Wraps an established connection for packets: datagramConn for a local
// network of "udp", "udp4" or "udp6", else streamConn; both around a
// closeOnceConn.
std::shared_ptr<FramingConn> WrapConn(std::shared_ptr<Conn> conn);

}  // namespace ovcore::networkio
