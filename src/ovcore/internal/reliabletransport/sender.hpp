#pragma once
// The sending half of the reliable transport: the packets in flight, the ids
// to acknowledge, and the wake-up timer that drives transmissions. Pure logic:
// time comes in as `now`, and every transmit step returns what to emit and
// when to wake next; the down worker moves the values and arms a real timer.
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "ovcore/internal/model/logger.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/reliabletransport/constants.hpp"
#include "ovcore/internal/reliabletransport/packets.hpp"

namespace ovcore::reliabletransport {

// One transmission of an in-flight packet: a copy taken at the moment it went
// out (so later ACK rewrites do not reach it) and its transmission count,
// this one included (1 for the first).
struct outgoingTransmission {
  model::Packet packet;
  int retries = 0;
};

// What one transmit step asks the worker to do, in this order.
struct transmitPlan {
  // The wake-up timer's new period, from the step's `now` (at least 1 ns).
  Duration nextPeriod = minWakeupPeriod;
  // In-flight packets to send now, ascending id.
  std::vector<outgoingTransmission> packets;
  // Ids for one ACK-only packet (P_ACK_V1); empty when none is due. Only ever
  // set when `packets` is empty.
  std::vector<model::PacketID> ackOnly;
};

// A periodic wake-up: changing the period re-arms it one period after the
// change; after each tick the next follows one period later.
struct wakeupTicker {
  Duration period = idleWakeupInterval;
  TimePoint next{};

  // Sets the period (raised to at least 1 ns) and the next tick to now + period.
  void Reset(Duration newPeriod, TimePoint now);
};

// The send state; owned by the down worker.
class reliableSender {
 public:
  // `ackPiggybackDelay` is the longest wait for a control packet to carry a
  // single pending acknowledgement.
  explicit reliableSender(std::shared_ptr<model::Logger> logger,
                          Duration ackPiggybackDelay = defaultACKPiggybackDelay);

  // Queues a new outgoing packet (retries 0, never sent). With
  // maxInFlightPackets already in flight it warns "outgoing array full,
  // dropping packet" and returns false.
  bool TryInsertOutgoingPacket(model::Packet p);
  // Records `seen.id` for acknowledgement and applies each id in `seen.acks`,
  // in order: the matching in-flight packet is evicted (debug "evicting packet
  // <id>") and every in-flight packet with a lower id counts one higher ACK.
  void OnIncomingPacketSeen(const incomingPacketSeen& seen);
  // After an acknowledgement record: nullopt with nothing pending; 1 ns with two
  // or more pending; with exactly one, the time to the nearest deadline if it
  // is at most ackPiggybackDelay, else ackPiggybackDelay (debug "next wakeup
  // too late, schedule in 20ms").
  std::optional<Duration> shouldWakeupAfterACK(TimePoint now);
  // The transmit step at `now`. The next period is taken before any packet is
  // rescheduled. Every ready packet is rescheduled and gets a fresh ACK list:
  // the lowest pending ids, then, in the slots left (maxACKsPerPacket in all),
  // the most recently acknowledged ids again, newest first, so an
  // acknowledgement survives the loss of the packet that carried it. With no
  // packet ready, pending ids (at most maxACKsPerPacket) go into `ackOnly`.
  transmitPlan PrepareTransmission(TimePoint now);

  // The event handlers of the down worker, which keep the wake-up ticker:
  // Start arms it with idleWakeupInterval; an accepted outgoing packet re-arms
  // it at 1 ns; an acknowledgement record re-arms it as shouldWakeupAfterACK
  // says; a tick runs the transmit step and takes its period.
  void Start(TimePoint now) { ticker_.Reset(idleWakeupInterval, now); }
  bool HandleOutgoing(model::Packet p, TimePoint now);
  void HandleSeen(const incomingPacketSeen& seen, TimePoint now);
  transmitPlan HandleTimer(TimePoint now);
  // When the next tick is due.
  TimePoint NextWakeup() const { return ticker_.next; }
  Duration WakeupPeriod() const { return ticker_.period; }
  // Whether another outgoing packet would be accepted.
  bool HasRoom() const { return inFlight_.Len() < maxInFlightPackets; }

  const inflightSequence& InFlight() const { return inFlight_; }
  const ackSet& PendingACKs() const { return pendingACKs_; }
  // Ids already acknowledged, newest first (at most ackHistoryCapacity).
  const std::deque<model::PacketID>& RecentlyACKed() const { return recentlyACKed_; }

 private:
  void maybeEvictOrMarkWithHigherACK(model::PacketID acked);
  std::vector<model::PacketID> acksForControlPacket();
  void rememberACKed(const std::vector<model::PacketID>& ids);

  inflightSequence inFlight_;
  std::shared_ptr<model::Logger> logger_;
  ackSet pendingACKs_;
  std::deque<model::PacketID> recentlyACKed_;
  Duration ackPiggybackDelay_;
  wakeupTicker ticker_;
};

}  // namespace ovcore::reliabletransport
