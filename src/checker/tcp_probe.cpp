/*
 * Tells whether a TCP connection to a host and port opens within the timeout: the dial alone
 * decides, and an error on closing is dropped.
 */
#include "checker/tcp_probe.hpp"

#include "checker/dial.hpp"

namespace checker {

CheckResult checkTCP(const std::string& host, std::int64_t port, const TcpProbeOptions& options) {
  asio::io_context io;
  auto socket = DialTCP4(io, host, port, std::chrono::steady_clock::now() + options.timeout);
  if (!socket) return CheckResult::Failure(socket.error());
  std::error_code ignored;
  socket->close(ignored);
  return CheckResult::Success();
}

}  // namespace checker
