#pragma once
// The network workers: raw packets between the FramingConn and the muxer.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/networkio/framingconn.hpp"
#include "ovcore/internal/session/session.hpp"
#include "ovcore/internal/workers/workers.hpp"

namespace ovcore::networkio {

// A refusal seen on a datagram connection: the socket's error ("read udp
// 127.0.0.1:40000->127.0.0.1:1194: Connection refused") and how many packets
// the connection had read before it. Packets and refusals reach the muxer on
// two channels; the count puts the refusal in its place among the packets
// (the muxer counts the packets it takes), whichever channel it reads first.
struct Refusal {
  base::Error err;
  uint64_t packetsBefore = 0;
};

// Refusals for the muxer. The value is always set; the optional only gives
// the channel the empty value that a closed or cancelled receive completes with.
using RefusalChannel = workers::Channel<std::optional<Refusal>>;

struct Service {
  // Read: raw packets to write to the network.
  workers::Channel<std::vector<uint8_t>>* MuxerToNetwork = nullptr;
  // Write slot: the muxer's input of raw packets read from the network.
  workers::Channel<std::vector<uint8_t>>* NetworkToMuxer = nullptr;
  // Write slot: the muxer's input of refusals (capacity 1). Never waited on: of
  // a refusal and one still pending there, the one after more packets is
  // kept (the other is older than a packet the muxer will see), else the
  // pending one.
  RefusalChannel* RefusalsToMuxer = nullptr;
  // Where a connection that died is reported: the session's outcome.
  std::shared_ptr<session::Outcome> Failure;

  // Starts "networkio: moveUpWorker" (reads packets, hands them to
  // NetworkToMuxer) and then "networkio: moveDownWorker" (takes packets from
  // MuxerToNetwork, writes them). Every field must be set. Registers the
  // connection's Close as a shutdown closer, so a blocked read ends. Returns
  // at once.
  //
  // A read or write error ends its worker, and so the tunnel, and is reported
  // on Failure, except in two cases:
  // - the error comes from our own Close (ErrNetClosed): the tunnel is already
  //   being closed, nothing is reported;
  // - a datagram connection reports a refusal (ErrConnectionRefused, an ICMP
  //   "port unreachable" answering an earlier datagram): the refusal goes to
  //   RefusalsToMuxer, stamped with the number of packets read so far, whose
  //   reader decides whether it is final, and the worker goes on (the refused write's packet is dropped, as a lost
  //   datagram would be).
  // Read errors are logged at debug level ("networkio: moveUpWorker:
  // ReadRawPacket: %s"), write errors at info level ("networkio:
  // moveDownWorker: WriteRawPacket: %s") but refused writes at debug level.
  void StartWorkers(const config::Config& config, std::shared_ptr<workers::Manager> workersManager,
                    std::shared_ptr<FramingConn> conn);
};

}  // namespace ovcore::networkio
