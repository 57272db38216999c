#pragma once
// The network workers: raw packets between the FramingConn and the muxer.
#include <cstdint>
#include <memory>
#include <vector>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/networkio/framingconn.hpp"
#include "ovcore/internal/workers/workers.hpp"

namespace ovcore::networkio {

struct Service {
  // Read: raw packets to write to the network.
  workers::Channel<std::vector<uint8_t>>* MuxerToNetwork = nullptr;
  // Write slot: the muxer's input of raw packets read from the network.
  workers::Channel<std::vector<uint8_t>>* NetworkToMuxer = nullptr;

  // Starts "networkio: moveUpWorker" (reads packets, hands them to
  // NetworkToMuxer) and then "networkio: moveDownWorker" (takes packets from
  // MuxerToNetwork, writes them). Both channels must be set. Registers the
  // connection's Close as a shutdown closer, so a blocked read ends. Returns
  // at once. A read error ends the up worker (debug
  // "networkio: moveUpWorker: ReadRawPacket: %s"); a write error ends the down
  // worker (info "networkio: moveDownWorker: WriteRawPacket: %s"); either ends
  // the tunnel.
  void StartWorkers(const config::Config& config, std::shared_ptr<workers::Manager> workersManager,
                    std::shared_ptr<FramingConn> conn);
};

}  // namespace ovcore::networkio
