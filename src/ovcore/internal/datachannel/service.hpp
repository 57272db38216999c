#pragma once
// The data-channel service: three workers on the tunnel's io_context.
//
//   keyWorker      KeyReady -> setupKeys -> S_GENERATED_KEYS (signals Ready);
//                  the first success also opens the way for moveDownWorker.
//   moveDownWorker TUNToData -> writePacket -> DataOrControlToMuxer, only
//                  after the first key.
//   moveUpWorker   MuxerToData -> readPacket -> DataToTUN.
//
// Errors on single packets or keys are logged and the worker goes on; only the
// shutdown (closed channels) ends a worker.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/session/session.hpp"
#include "ovcore/internal/workers/workers.hpp"

namespace ovcore::datachannel {

inline constexpr std::string_view serviceName = "datachannel";

struct Service {
  // Data packets from the packet muxer (read).
  workers::Channel<model::Packet>* MuxerToData = nullptr;
  // The muxer's input, shared with the reliable transport (write slot).
  workers::Channel<model::Packet>* DataOrControlToMuxer = nullptr;
  // Raw IP packets written to the TUN (read).
  workers::Channel<std::vector<uint8_t>>* TUNToData = nullptr;
  // Raw IP packets for the TUN's reader (write slot).
  workers::Channel<std::vector<uint8_t>>* DataToTUN = nullptr;
  // Keys from the TLS session, capacity 1 (read).
  workers::Channel<std::shared_ptr<session::DataChannelKey>>* KeyReady = nullptr;

  // Builds the data channel from the config's options and starts
  // "datachannel: moveUpWorker", "datachannel:moveDownWorker" and
  // "datachannel: keyWorker"; returns at once. When the data channel cannot be
  // built it logs "cannot initialize channel <error>" and starts nothing.
  // Every channel must be connected. Call on the tunnel's thread or before the
  // io_context runs.
  void StartWorkers(const config::Config& cfg, std::shared_ptr<workers::Manager> workersManager,
                    std::shared_ptr<session::Manager> sessionManager);
};

// The canonical hex dump: per 16 bytes the offset as 8 hex digits, two blanks,
// the bytes as two-digit hex with an extra blank after the eighth, two blanks,
// and the bytes as characters between bars (printable ASCII, else '.'); each
// line ends with a newline.
std::string hexDump(std::span<const uint8_t> b);

}  // namespace ovcore::datachannel
