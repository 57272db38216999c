#pragma once
// The first step of an OpenVPN client, by hand: send P_CONTROL_HARD_RESET_CLIENT_V2 and read the
// server's P_CONTROL_HARD_RESET_SERVER_V2, over UDP or over TCP (2-byte length prefix). Used to
// check that a test server or an endpoint of the end-to-end environment speaks OpenVPN.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using SessionID = std::array<uint8_t, 8>;

inline constexpr uint8_t kHardResetClientV2 = 7;
inline constexpr uint8_t kHardResetServerV2 = 8;

// P_CONTROL_HARD_RESET_CLIENT_V2, key id 0, no acknowledgements, packet id 0, no payload: 14 bytes.
std::vector<uint8_t> HardResetClient(const SessionID& sid);

// The fields of a server's hard reset.
struct ServerReset {
  uint8_t opcode = 0;
  uint8_t key_id = 0;
  SessionID session{};
  std::vector<uint32_t> acks;
  SessionID remote_session{};
  uint32_t packet_id = 0;
};

// Parses a control packet as a hard reset; nullopt when too short for its ack list.
std::optional<ServerReset> ParseServerReset(const std::vector<uint8_t>& raw);

// A random session id.
SessionID RandomSession();

// Sends `packet` to host:port over "udp" (one datagram) or "tcp" (one framed packet on a new
// connection) and returns the first packet that comes back within `within`; nullopt when none
// came (or the connection failed). `host` may be a name; it is resolved to IPv4.
std::optional<std::vector<uint8_t>> ExchangeOnce(const std::string& proto, const std::string& host, uint16_t port,
                                                 const std::vector<uint8_t>& packet,
                                                 std::chrono::milliseconds within = std::chrono::seconds(5));

}  // namespace testsupport
