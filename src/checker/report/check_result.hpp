#pragma once
// What every connectivity probe returns.
#include <cstdint>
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

}  // namespace checker
