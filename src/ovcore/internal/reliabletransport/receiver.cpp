#include "ovcore/internal/reliabletransport/receiver.hpp"

#include <algorithm>

#include "ovcore/internal/bytesx/bytesx.hpp"
#include "ovcore/internal/reliabletransport/constants.hpp"

namespace ovcore::reliabletransport {

bool incomingSanityChecks(model::Logger& logger, std::string_view workerName, const model::Packet& p,
                          const session::Manager& sessionManager) {
  const auto remote = sessionManager.RemoteSessionID();
  if (!remote || *remote != p.localSessionID) {
    logger.Warnf("{}: packet with invalid LocalSessionID: got {}; expected {}", workerName,
                 bytesx::Hex(p.localSessionID), remote ? bytesx::Hex(*remote) : std::string());
    return false;
  }
  if (!p.acks.empty()) {
    const auto local = sessionManager.LocalSessionID();
    if (local != p.remoteSessionID) {
      logger.Warnf("{}: packet with invalid RemoteSessionID: got {}; expected {}", workerName,
                   bytesx::Hex(p.remoteSessionID), bytesx::Hex(local));
      return false;
    }
  }
  return true;
}

namespace {

// Whether `id` can never be delivered after `last`: neither the next id
// (modulo 2^32) nor a later one.
bool isStale(model::PacketID id, model::PacketID last) {
  return static_cast<model::PacketID>(id - last) != 1 && id <= last;
}

}  // namespace

reliableReceiver::reliableReceiver(std::shared_ptr<model::Logger> logger) : logger_(std::move(logger)) {
  incomingPackets_.reserve(maxIncomingPackets);
}

bool reliableReceiver::MaybeInsertIncoming(model::Packet p) {
  // A copy of a packet delivered or held already needs no room: taken, not kept.
  // (Kept, retransmitted copies would fill the buffer behind a gap, and the
  // packet that closes the gap would find no room.)
  if (isStale(p.id, lastConsumed_)) return true;
  for (const auto& held : incomingPackets_)
    if (held.id == p.id) return true;
  // The packet that continues the sequence always gets in: it leaves at once
  // with the packets held behind it, so refusing it would wedge the stream.
  const bool next = static_cast<model::PacketID>(p.id - lastConsumed_) == 1;
  if (!next && incomingPackets_.size() >= maxIncomingPackets) {
    logger_->Warnf("dropping packet, buffer full with len {}", incomingPackets_.size());
    return false;
  }
  incomingPackets_.push_back(std::move(p));
  return true;
}

std::vector<model::Packet> reliableReceiver::NextIncomingSequence() {
  std::stable_sort(incomingPackets_.begin(), incomingPackets_.end(),
                   [](const model::Packet& a, const model::Packet& b) { return a.id < b.id; });
  std::vector<model::Packet> ready;
  ready.reserve(maxIncomingPackets);
  model::PacketID last = lastConsumed_;
  std::size_t i = 0;
  for (; i < incomingPackets_.size(); i++) {
    const model::PacketID id = incomingPackets_[i].id;
    if (static_cast<model::PacketID>(id - last) == 1) {
      ready.push_back(std::move(incomingPackets_[i]));
      last = id;
    } else if (id > last) {
      break;  // a gap: this packet and the rest wait
    }
    // otherwise a duplicate or an old packet: dropped
  }
  incomingPackets_.erase(incomingPackets_.begin(), incomingPackets_.begin() + static_cast<std::ptrdiff_t>(i));
  lastConsumed_ = last;
  return ready;
}

incomingResult reliableReceiver::HandleIncoming(const model::Packet& p, std::string_view workerName,
                                                const session::Manager& sessionManager) {
  incomingResult result;
  if (!incomingSanityChecks(*logger_, workerName, p, sessionManager)) return result;
  result.seen = newIncomingPacketSeen(p);
  if (p.opcode != model::P_CONTROL_V1) return result;
  if (!MaybeInsertIncoming(p)) {
    // Not kept, so not acknowledged either: the peer must send it again.
    result.seen->id.reset();
    result.dropped = true;
    return result;
  }
  result.deliver = NextIncomingSequence();
  return result;
}

}  // namespace ovcore::reliabletransport
