#pragma once
// The receiving half of the reliable transport: the session-id checks on every
// packet from the peer, and the buffer that hands P_CONTROL_V1 packets upward
// in packet-id order, each once.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ovcore/internal/model/logger.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/reliabletransport/packets.hpp"
#include "ovcore/internal/session/session.hpp"

namespace ovcore::reliabletransport {

// Whether `p` belongs to this session. Its LocalSessionID must equal the
// server's session id (so nothing passes while that is unset), and, when it
// carries ACKs, its RemoteSessionID must equal our local session id. A failure
// logs one warning, prefixed with `workerName`:
//   "<name>: packet with invalid LocalSessionID: got <hex>; expected <hex>"
//   "<name>: packet with invalid RemoteSessionID: got <hex>; expected <hex>"
// (an unset id prints as nothing) and returns false.
bool incomingSanityChecks(model::Logger& logger, std::string_view workerName, const model::Packet& p,
                          const session::Manager& sessionManager);

// What one packet from the peer leads to.
struct incomingResult {
  // The record for the sending half; absent when the sanity checks refused the
  // packet (it is then neither acknowledged nor looked at further).
  std::optional<incomingPacketSeen> seen;
  // A P_CONTROL_V1 that the full receive buffer refused.
  bool dropped = false;
  // P_CONTROL_V1 packets now deliverable upward, in order.
  std::vector<model::Packet> deliver;
};

// The receive buffer; owned by the upward worker.
class reliableReceiver {
 public:
  explicit reliableReceiver(std::shared_ptr<model::Logger> logger);

  // Buffers `p` unless maxIncomingPackets are already held; then it warns
  // "dropping packet, buffer full with len <n>" and returns false. The packet
  // that continues the sequence is always taken (it closes the gap, and the
  // next NextIncomingSequence empties the buffer down to what lies beyond a
  // further gap). A copy of a packet already held or delivered is taken (true)
  // but not stored again.
  bool MaybeInsertIncoming(model::Packet p);
  // Removes and returns the packets that continue the sequence after
  // lastConsumed (next id = last + 1 modulo 2^32), in order. Packets at or
  // below the last delivered id are discarded silently; a gap stops the walk
  // and what lies beyond it stays buffered.
  std::vector<model::Packet> NextIncomingSequence();

  // One packet from the peer, after the muxer: the sanity checks (warnings
  // prefixed with `workerName`), the acknowledgement record, and for
  // P_CONTROL_V1 the receive buffer and what it can now deliver. Other opcodes
  // are only acknowledged and looked at for their ACKs. A packet the full
  // buffer refuses is not acknowledged (its record has no id), so that the
  // peer sends it again instead of forgetting it.
  incomingResult HandleIncoming(const model::Packet& p, std::string_view workerName,
                                const session::Manager& sessionManager);

  model::PacketID LastConsumed() const { return lastConsumed_; }
  std::size_t Len() const { return incomingPackets_.size(); }
  // Test hook: pretend everything up to `id` was delivered.
  void setLastConsumedForTest(model::PacketID id) { lastConsumed_ = id; }

 private:
  std::shared_ptr<model::Logger> logger_;
  std::vector<model::Packet> incomingPackets_;
  // The id of the last packet delivered; 0 at start, so the first deliverable
  // P_CONTROL_V1 has id 1 (id 0 is the peer's hard reset).
  model::PacketID lastConsumed_ = 0;
};

}  // namespace ovcore::reliabletransport
