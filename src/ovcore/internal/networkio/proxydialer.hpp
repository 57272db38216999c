#pragma once
// A dialer through a site's web proxy: a TCP connection to the proxy, then HTTP CONNECT to the
// OpenVPN server (as an OpenVPN client's http-proxy does), and the connection is the tunnel's
// from the proxy's answer on. Everything above it (framing, the workers) runs unchanged.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ovcore/internal/networkio/conn.hpp"
#include "ovcore/internal/networkio/osdialer.hpp"
#include "shared/proxy.hpp"

namespace ovcore::networkio {

// The error of a UDP dial through a proxy, which carries TCP only.
inline const base::Error ErrProxyCarriesTCPOnly = base::Error::New("an HTTP proxy carries TCP only");

class HTTPProxyDialer final : public UnderlyingDialer {
 public:
  // Connects to the proxy with `toProxy` (the operating system's dialer when null).
  explicit HTTPProxyDialer(shared::ProxyEndpoint proxy, std::shared_ptr<UnderlyingDialer> toProxy = nullptr);

  // Networks "tcp", "tcp4", "tcp6" (the proxy chooses the target's address family; the digit
  // is not passed on). The target `address` ("host:port", "[v6]:port") is sent to the proxy as
  // it is: the proxy looks its name up. The proxy's answer is read up to the end of its head
  // and no further, so the connection returned carries the server's bytes from the first.
  // The context bounds it all; once it ends the connection is closed and the dial fails with
  // "dial tcp <address>: proxy <proxy>: CONNECT <address>: context deadline exceeded" (wrapping
  // the context's error). Errors wrap shared::ErrProxy and a failure's sentinel
  // (shared::ProxyFailureOf), and, for a connection to the proxy that failed, its error:
  // "dial tcp <address>: proxy <proxy>: CONNECT <address>: <what failed>". A UDP network fails
  // wrapping ErrProxyCarriesTCPOnly. No error names the password.
  asio::awaitable<base::Result<std::shared_ptr<Conn>>> DialContext(base::Context ctx, std::string network,
                                                                  std::string address) override;

 private:
  shared::ProxyEndpoint proxy_;
  std::shared_ptr<UnderlyingDialer> toProxy_;
};

}  // namespace ovcore::networkio
