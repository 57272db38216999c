#pragma once
// The OpenVPN probe: a real client handshake against a VPN endpoint.
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "checker/check_result.hpp"

namespace checker {

inline const base::Error ErrOpenVPNProbeNotAvailable = base::Error::New("openvpn probe not available");

// Proves that host:port answers an OpenVPN client over `proto` ("tcp" exactly
// means TCP, every other value UDP). Until the tunnel engine is wired in it
// fails with ErrOpenVPNProbeNotAvailable.
CheckResult checkOpenVPNExtended(const std::string& host, std::int64_t port, const std::string& proto);

}  // namespace checker
