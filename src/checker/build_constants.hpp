#pragma once
// Constants fixed when the program is built (CMake cache variables).
#include <chrono>
#include <string_view>

namespace checker::build {

// The program's version text: the project's version (project(... VERSION ...) in CMakeLists.txt),
// which the Windows version resource carries too.
extern const std::string_view kVersion;
// PEM text of the cloud's root certificate, trusted by the HTTPS and OpenVPN probes.
extern const std::string_view kCloudRootCA;
// Host name of the NTP server of the clock check.
extern const std::string_view kNTPServer;
// The two fixed web hosts of the "https" region.
extern const std::string_view kWebHostA;
extern const std::string_view kWebHostB;
// The whole time an OpenVPN probe may take: dial, handshake, key exchange, push (60 s; builds
// for tests shorten it).
extern const std::chrono::seconds kOpenVPNProbeTimeout;
// Loopback prefixes where this build's servers really live (a test environment
// on loopback), e.g. "127.0.1.0/24 127.0.2.0/24"; empty in a release, where
// every loopback answer for a public name is a DNS filter's sink.
extern const std::string_view kLoopbackHosts;

}  // namespace checker::build
