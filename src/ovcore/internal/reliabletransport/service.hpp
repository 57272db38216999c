#pragma once
// The reliable transport's workers. Upward, every control and ACK packet from
// the muxer is checked, noted for acknowledgement, and P_CONTROL_V1 packets go
// to the control channel in id order, each once. Downward, packets from the
// control channel are numbered already; they are kept until acknowledged, sent
// and resent with backoff, and carry the acknowledgements of what we received
// (or an ACK-only packet does).
#include <memory>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/reliabletransport/constants.hpp"
#include "ovcore/internal/session/session.hpp"
#include "ovcore/internal/workers/workers.hpp"

namespace ovcore::reliabletransport {

inline constexpr const char* moveUpWorkerName = "reliabletransport: moveUpWorker";
inline constexpr const char* moveDownWorkerName = "reliabletransport: moveDownWorker";

// The wiring fills the channel pointers before StartWorkers; the service
// receives on the read channels and sends into the write slots.
struct Service {
  // Write slot: packets to the muxer (shared with the data channel).
  workers::Channel<model::Packet>* DataOrControlToMuxer = nullptr;
  // Read: new P_CONTROL_V1 packets from the control channel.
  workers::Channel<model::Packet>* ControlToReliable = nullptr;
  // Read: control and ACK packets from the muxer.
  workers::Channel<model::Packet>* MuxerToReliable = nullptr;
  // Write slot: in-order P_CONTROL_V1 packets to the control channel.
  workers::Channel<model::Packet>* ReliableToControl = nullptr;

  // Longest wait for a control packet to carry a single pending acknowledgement.
  Duration ACKPiggybackDelay = defaultACKPiggybackDelay;

  // Starts "reliabletransport: moveUpWorker" and "reliabletransport:
  // moveDownWorker" on the workers manager's executor and returns at once.
  // Must run on the tunnel's thread or before its context runs (it registers a
  // closer for the internal queue and the wake-up timer). Both workers end at
  // shutdown, when a channel they wait on is closed.
  void StartWorkers(const config::Config& cfg, std::shared_ptr<workers::Manager> workersManager,
                    std::shared_ptr<session::Manager> sessionManager);
};

}  // namespace ovcore::reliabletransport
