/*
 * Works out when an in-flight packet is due and which received ids to acknowledge next. Each
 * transmission sets a packet's new deadline; the sequence turns the deadlines into one wake-up
 * time and a list of due packets.
 */
#include "ovcore/internal/reliabletransport/packets.hpp"

#include <algorithm>

namespace ovcore::reliabletransport {

void inFlightPacket::ScheduleForRetransmission(TimePoint now) {
  // Counted before the shift, so the first transmission waits 2^1 = 2 s and the fifth 32 s.
  retries++;
  // 2^6 s already exceeds the cap; avoid shifting further.
  Duration backoff = retries >= 6 ? maxRetransmitBackoff : Duration(std::chrono::seconds(int64_t{1} << retries));
  deadline = now + std::min(backoff, maxRetransmitBackoff);
}

void inflightSequence::Sort() {
  std::stable_sort(items.begin(), items.end(),
                   [](const inFlightPacket& a, const inFlightPacket& b) { return a.packet.id < b.packet.id; });
}

TimePoint inflightSequence::nearestDeadlineTo(TimePoint now) const {
  TimePoint nearest = now + maxRetransmitBackoff;
  for (const auto& p : items)
    if (p.deadline < nearest) nearest = p.deadline;
  // A deadline equal to `now` also lands here: readyToSend skips it at this instant, and the short
  // wake-up lets a later step find it past due.
  if (nearest <= now) return now + minWakeupPeriod;
  return nearest;
}

std::vector<inFlightPacket*> inflightSequence::readyToSend(TimePoint now) {
  std::vector<inFlightPacket*> ready;
  for (auto& p : items)
    if (p.higherACKs >= fastRetransmitACKs || p.deadline < now) ready.push_back(&p);
  return ready;
}

incomingPacketSeen newIncomingPacketSeen(const model::Packet& p) {
  incomingPacketSeen seen;
  if (p.opcode != model::P_ACK_V1) seen.id = p.id;
  seen.acks = p.acks;
  return seen;
}

void ackSet::maybeAdd(std::optional<model::PacketID> id) {
  if (!id || m_.size() >= maxPendingACKs) return;
  m_.insert(*id);
}

std::vector<model::PacketID> ackSet::sorted() const { return {m_.begin(), m_.end()}; }

std::vector<model::PacketID> ackSet::nextToACK() {
  std::vector<model::PacketID> out;
  while (!m_.empty() && out.size() < maxACKsPerPacket) {
    out.push_back(*m_.begin());
    // The id is gone from the set once returned, so the caller must send it.
    m_.erase(m_.begin());
  }
  return out;
}

}  // namespace ovcore::reliabletransport
