#pragma once
// Small builders shared by the reliable transport tests.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/reliabletransport/constants.hpp"
#include "ovcore/internal/session/session.hpp"
#include "support/capture_logger.hpp"

namespace reliabletest {

using namespace std::chrono_literals;
using ovcore::reliabletransport::TimePoint;

// A literal time far from the clock's zero.
inline const TimePoint t0 = TimePoint{} + std::chrono::hours(1000);

inline const ovcore::model::SessionID serverID{0xaa, 0xbb, 0xcc, 0xdd, 0x01, 0x02, 0x03, 0x04};

// A session manager whose peer is `remote` (none: not yet known).
inline std::shared_ptr<ovcore::session::Manager> NewSession(std::shared_ptr<ovcore::model::Logger> logger,
                                                            const ovcore::model::SessionID* remote = &serverID) {
  auto m = *ovcore::session::Manager::New(ovcore::config::NewConfig({ovcore::config::WithLogger(std::move(logger))}));
  if (remote) m->SetRemoteSessionID(*remote);
  return m;
}

// A packet with the given opcode and id; payload is the text.
inline ovcore::model::Packet Pkt(ovcore::model::Opcode op, ovcore::model::PacketID id,
                                 std::vector<ovcore::model::PacketID> acks = {}, std::string payload = "") {
  auto p = ovcore::model::NewPacket(op, 0, ovcore::model::Buffer(std::vector<uint8_t>(payload.begin(), payload.end())));
  p.id = id;
  p.acks = std::move(acks);
  return p;
}

// A packet from the server to the session `sm`: the server's id as its local
// id, our id as its remote id.
inline ovcore::model::Packet FromServer(const ovcore::session::Manager& sm, ovcore::model::Opcode op,
                                        ovcore::model::PacketID id, std::vector<ovcore::model::PacketID> acks = {},
                                        std::string payload = "") {
  auto p = Pkt(op, id, std::move(acks), std::move(payload));
  p.localSessionID = serverID;
  p.remoteSessionID = sm.LocalSessionID();
  return p;
}

inline std::string PayloadText(const ovcore::model::Packet& p) {
  auto s = p.payload.span();
  return std::string(s.begin(), s.end());
}

}  // namespace reliabletest
