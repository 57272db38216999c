#pragma once
// The packet muxer: parses and routes packets from the network, serialises
// packets toward it, and starts the session with the client hard reset.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/model/vocabulary.hpp"
#include "ovcore/internal/networkio/service.hpp"
#include "ovcore/internal/session/session.hpp"
#include "ovcore/internal/workers/workers.hpp"

namespace ovcore::packetmuxer {

// Returned (and only logged) for dropped incoming packets.
inline const base::Error ErrNotReadyToHandleData = base::Error::New("not ready to handle data");
inline const base::Error ErrMalformedInput = base::Error::New("malformed input");

struct Service {
  // Read: requests to send a client hard reset (capacity 1).
  workers::Channel<bool>* HardReset = nullptr;
  // Write slot: wakes the TLS worker once the server's hard reset arrived.
  workers::Channel<model::Notification>* NotifyTLS = nullptr;
  // Write slot: control and ACK packets for the reliable transport.
  workers::Channel<model::Packet>* MuxerToReliable = nullptr;
  // Write slot: data packets for the data channel.
  workers::Channel<model::Packet>* MuxerToData = nullptr;
  // Read: outgoing packets from the reliable transport and the data channel.
  workers::Channel<model::Packet>* DataOrControlToMuxer = nullptr;
  // Write slot: raw packets for the network.
  workers::Channel<std::vector<uint8_t>>* MuxerToNetwork = nullptr;
  // Read: raw packets from the network.
  workers::Channel<std::vector<uint8_t>>* NetworkToMuxer = nullptr;
  // Read: refusals the network workers saw on a datagram connection.
  networkio::RefusalChannel* RefusalsToMuxer = nullptr;

  // Resend period of the client hard reset until the server answers.
  std::chrono::steady_clock::duration hardResetPeriod = std::chrono::seconds(2);

  // Takes the channels as they are now (all must be set), registers the
  // cancellation of its retransmission timer as a shutdown closer, and starts
  // "packetmuxer: moveUpWorker" and "packetmuxer: moveDownWorker". Returns at
  // once. The up worker sends a client hard reset for each value on
  // HardReset and every hardResetPeriod after that until the server's hard
  // reset arrives in S_PRE_START; it then records the server's session id,
  // sets S_START, forwards that packet to MuxerToReliable and sends
  // Notification{NotificationReset} on NotifyTLS. Every other raw packet is
  // parsed and routed (RouteInbound); unparseable, early data and unknown
  // packets are dropped with a warning, except data that comes while this
  // side's keys are being made (a normal race: dropped at debug level). The down worker serialises each
  // outgoing packet to MuxerToNetwork, dropping with a warning those that
  // cannot be serialised.
  //
  // Refusals are judged by a RefusalVerdict with a grace of two resend
  // periods, fed with every hard reset sent, every raw packet from the network
  // and every refusal (in the connection's order: each refusal carries the
  // number of packets read before it); it is asked on each refusal and whenever a resend is
  // due. A final refusal is reported on the session's outcome (Failure) and
  // ends the up worker, and so the tunnel.
  void StartWorkers(const config::Config& config, std::shared_ptr<workers::Manager> workersManager,
                    std::shared_ptr<session::Manager> sessionManager);
};

}  // namespace ovcore::packetmuxer
