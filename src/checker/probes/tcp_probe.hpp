#pragma once
// The TCP probe: can a connection to host:port be opened over IPv4?
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "checker/report/check_result.hpp"
#include "checker/report/report_model.hpp"

namespace checker {

struct TcpProbeOptions {
  // Bounds name resolution and connection together.
  std::chrono::milliseconds timeout{5000};
  // Ends the probe early, failed, once requested (Ctrl+C).
  std::stop_token stop;
};

// Opens and at once closes a TCP connection to host:port over IPv4; no byte is
// sent or read. Fails with the dial error ("dial tcp4 <address>: ...") when no
// connection opens within the time-out. Never returns details.
CheckResult checkTCP(const std::string& host, std::int64_t port, const TcpProbeOptions& options = {});

// The same, with where a failure happened (Resolve or Connect) and the address
// dialled.
ProbeOutcome ProbeTCP(const std::string& host, std::int64_t port, const TcpProbeOptions& options = {});

}  // namespace checker
