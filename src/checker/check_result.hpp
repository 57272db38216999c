#pragma once
// What every connectivity probe returns.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace checker {

struct CheckResult {
  bool ok = false;
  // Present only on success of a probe that describes what it saw (the HTTPS
  // probe's four certificate lines).
  std::optional<std::vector<std::string>> details;
  // Why the probe failed; absent on success and for tests that fail without
  // running (an unsupported type).
  std::optional<base::Error> error;

  static CheckResult Success(std::optional<std::vector<std::string>> details = std::nullopt) {
    return CheckResult{true, std::move(details), std::nullopt};
  }
  static CheckResult Failure(base::Error err) { return CheckResult{false, std::nullopt, std::move(err)}; }
};

// A probe of one host and port (TCP connect, TLS handshake).
using HostProbe = std::function<CheckResult(const std::string& host, std::int64_t port)>;

// The OpenVPN probe: brings a client tunnel up against host:port over `proto`
// ("tcp", anything else means UDP).
using OpenVPNProbe = std::function<CheckResult(const std::string& host, std::int64_t port, const std::string& proto)>;

}  // namespace checker
