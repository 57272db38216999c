/*
 * Turns queued packets and acknowledgement records into timed transmit steps. New packets and
 * records only change the in-flight list, the pending ids and the ticker; packets leave through
 * the plan that a tick returns. That plan takes pending ids out of the set and notes them in a
 * history, from which later control packets repeat them. The ticker is re-armed after each tick,
 * with the period computed at the start of that step.
 */
#include "ovcore/internal/reliabletransport/sender.hpp"

#include <algorithm>

namespace ovcore::reliabletransport {

void wakeupTicker::Reset(Duration newPeriod, TimePoint now) {
  period = std::max(newPeriod, minWakeupPeriod);
  next = now + period;
}

reliableSender::reliableSender(std::shared_ptr<model::Logger> logger, Duration ackPiggybackDelay)
    : logger_(std::move(logger)), ackPiggybackDelay_(ackPiggybackDelay) {
  inFlight_.items.reserve(maxInFlightPackets);
}

bool reliableSender::TryInsertOutgoingPacket(model::Packet p) {
  if (inFlight_.Len() >= maxInFlightPackets) {
    logger_->Warn("outgoing array full, dropping packet");
    return false;
  }
  // With zeroTime as its deadline the packet counts as overdue, so the next transmit step picks it
  // up.
  inFlight_.items.push_back(inFlightPacket{.deadline = zeroTime, .higherACKs = 0, .packet = std::move(p), .retries = 0});
  return true;
}

void reliableSender::OnIncomingPacketSeen(const incomingPacketSeen& seen) {
  pendingACKs_.maybeAdd(seen.id);
  if (!seen.acks) return;
  for (model::PacketID acked : *seen.acks) maybeEvictOrMarkWithHigherACK(acked);
}

void reliableSender::maybeEvictOrMarkWithHigherACK(model::PacketID acked) {
  auto& items = inFlight_.items;
  // With 3, 4 and 5 in flight, an acknowledgement of 5 adds one to 3 and 4, then evicts 5.
  for (auto& p : items)
    if (p.packet.id < acked) p.ACKForHigherPacket();
  auto it = std::find_if(items.begin(), items.end(), [&](const inFlightPacket& p) { return p.packet.id == acked; });
  if (it != items.end()) {
    logger_->Debugf("evicting packet {}", acked);
    items.erase(it);
  }
  inFlight_.Sort();
}

std::optional<Duration> reliableSender::shouldWakeupAfterACK(TimePoint now) {
  const std::size_t pending = pendingACKs_.Len();
  if (pending == 0) return std::nullopt;
  if (pending >= 2) return minWakeupPeriod;
  // With a 20 ms delay, a deadline 5 ms away gives 5 ms, and one 2 s away gives 20 ms.
  const Duration gap = inFlight_.nearestDeadlineTo(now) - now;
  if (gap <= ackPiggybackDelay_) return gap;
  logger_->Debugf("next wakeup too late, schedule in {}", FormatDuration(ackPiggybackDelay_));
  return ackPiggybackDelay_;
}

void reliableSender::rememberACKed(const std::vector<model::PacketID>& ids) {
  for (model::PacketID id : ids) {
    // An id acknowledged again moves to the front instead of taking a second place in the history.
    std::erase(recentlyACKed_, id);
    recentlyACKed_.push_front(id);
  }
  while (recentlyACKed_.size() > ackHistoryCapacity) recentlyACKed_.pop_back();
}

std::vector<model::PacketID> reliableSender::acksForControlPacket() {
  std::vector<model::PacketID> acks = pendingACKs_.nextToACK();
  // What the history holds before this packet's own acknowledgements join it.
  const std::deque<model::PacketID> earlier = recentlyACKed_;
  // With 7 and 8 pending, history 5, 4 and room for four ids, the packet carries 7, 8, 5, 4 and
  // the history becomes 8, 7, 5, 4.
  rememberACKed(acks);
  for (model::PacketID id : earlier) {
    if (acks.size() >= maxACKsPerPacket) break;
    if (std::find(acks.begin(), acks.end(), id) == acks.end()) acks.push_back(id);
  }
  return acks;
}

transmitPlan reliableSender::PrepareTransmission(TimePoint now) {
  transmitPlan plan;
  // An overdue packet makes this the minimum period, so another step follows at once; that one
  // sees the new deadlines and can send ids still pending in an ACK-only packet.
  plan.nextPeriod = inFlight_.nearestDeadlineTo(now) - now;
  auto ready = inFlight_.readyToSend(now);
  if (!ready.empty()) {
    for (inFlightPacket* p : ready) {
      p->ScheduleForRetransmission(now);
      p->packet.acks = acksForControlPacket();
      plan.packets.push_back(outgoingTransmission{.packet = p->packet, .retries = p->retries});
    }
    return plan;
  }
  if (pendingACKs_.Len() > 0) {
    plan.ackOnly = pendingACKs_.nextToACK();
    rememberACKed(plan.ackOnly);
  }
  return plan;
}

bool reliableSender::HandleOutgoing(model::Packet p, TimePoint now) {
  if (!TryInsertOutgoingPacket(std::move(p))) return false;
  ticker_.Reset(minWakeupPeriod, now);
  return true;
}

void reliableSender::HandleSeen(const incomingPacketSeen& seen, TimePoint now) {
  // Must come first: the wake-up choice below reads the pending ids and the deadlines left after
  // eviction.
  OnIncomingPacketSeen(seen);
  if (auto period = shouldWakeupAfterACK(now)) ticker_.Reset(*period, now);
}

transmitPlan reliableSender::HandleTimer(TimePoint now) {
  transmitPlan plan = PrepareTransmission(now);
  ticker_.Reset(plan.nextPeriod, now);
  return plan;
}

}  // namespace ovcore::reliabletransport
