// The TCP probe: a dial, closed again at once.
#include "checker/probes/tcp_probe.hpp"

#include "checker/probes/dial.hpp"

namespace checker {

ProbeOutcome ProbeTCP(const std::string& host, std::int64_t port, const TcpProbeOptions& options) {
  // Declared before the socket so that it outlives it: a socket refers to its context until
  // destroyed.
  asio::io_context io;
  DialTrace trace;
  // The time-out becomes one absolute deadline, shared by name resolution and connection.
  auto socket = DialTCP4(io, host, port, std::chrono::steady_clock::now() + options.timeout, &trace, options.stop);
  ProbeOutcome outcome(socket ? CheckResult::Success() : CheckResult::Failure(socket.error()));
  outcome.stage = trace.failedAt;
  if (!socket) outcome.failure = FailureOf(socket.error());
  outcome.remoteAddress = trace.remoteAddress;
  if (socket) {
    std::error_code ignored;
    // The verdict is already set; the error_code overload keeps a failing close from throwing or
    // changing it.
    socket->close(ignored);
  }
  return outcome;
}

CheckResult checkTCP(const std::string& host, std::int64_t port, const TcpProbeOptions& options) {
  return ProbeTCP(host, port, options).result;
}

}  // namespace checker
