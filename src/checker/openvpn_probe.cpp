#include "checker/openvpn_probe.hpp"

namespace checker {

CheckResult checkOpenVPNExtended(const std::string&, std::int64_t, const std::string&) {
  return CheckResult::Failure(ErrOpenVPNProbeNotAvailable);
}

}  // namespace checker
