#pragma once
// The control channel: control packets to TLS record bytes and back.
//
// Upward, the payload of every P_CONTROL_V1 packet that the reliable
// transport delivers (in order, once each) goes to the TLS side unchanged.
// Downward, every chunk the TLS side writes becomes exactly one P_CONTROL_V1
// packet with the next control packet id, with no splitting.
//
// Renegotiation is not supported: a P_CONTROL_SOFT_RESET_V1 (or any packet
// other than P_CONTROL_V1) reaching this service is ignored without a
// message, in every negotiation state. The engine tears a tunnel down once
// its data-channel keys exist, so a server-initiated key renegotiation never
// has to be honoured; the reliable transport does not deliver soft resets
// upward anyway. NotifyTLS is therefore never written by this service; it is
// kept so the wiring stays uniform.
#include <cstdint>
#include <memory>
#include <vector>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/model/vocabulary.hpp"
#include "ovcore/internal/session/session.hpp"
#include "ovcore/internal/workers/workers.hpp"

namespace ovcore::controlchannel {

struct Service {
  // Write slot: the TLS worker's notifications (unused, see above).
  workers::Channel<model::Notification>* NotifyTLS = nullptr;
  // Write slot: new P_CONTROL_V1 packets for the reliable transport.
  workers::Channel<model::Packet>* ControlToReliable = nullptr;
  // Read: control packets delivered in order by the reliable transport.
  workers::Channel<model::Packet>* ReliableToControl = nullptr;
  // Read: byte chunks written by the TLS side.
  workers::Channel<std::vector<uint8_t>>* TLSRecordToControl = nullptr;
  // Write slot: byte chunks for the TLS side to read.
  workers::Channel<std::vector<uint8_t>>* TLSRecordFromControl = nullptr;

  // Takes the channels as they are now (ControlToReliable, ReliableToControl,
  // TLSRecordToControl and TLSRecordFromControl must be set) and starts
  // "controlchannel: moveUpWorker" and "controlchannel: moveDownWorker".
  // Returns at once. When the session cannot build a packet (for instance
  // "expired key" once the control packet ids are used up) the down worker
  // logs the warning "controlchannel: moveDownWorker: NewPacket: %s", drops
  // the chunk and ends, which shuts the tunnel down.
  void StartWorkers(const config::Config& config, std::shared_ptr<workers::Manager> workersManager,
                    std::shared_ptr<session::Manager> sessionManager);
};

}  // namespace ovcore::controlchannel
