#pragma once
// The records both halves of the reliable transport work on: an outgoing
// packet in flight with its retransmission schedule, the list of such packets,
// the acknowledgement record passed from the receiving to the sending half, and
// the set of received ids still to be acknowledged.
#include <optional>
#include <set>
#include <vector>

#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/reliabletransport/constants.hpp"

namespace ovcore::reliabletransport {

// An outgoing control packet not yet acknowledged by the peer.
struct inFlightPacket {
  // When the packet is next due; zeroTime until its first transmission.
  TimePoint deadline = zeroTime;
  // Acknowledgements of packets with a higher id seen so far; never reset.
  int higherACKs = 0;
  model::Packet packet;
  // Transmissions so far; 0 until the first.
  int retries = 0;

  // Counts one acknowledgement of a later packet.
  void ACKForHigherPacket() { higherACKs++; }
  // Counts a transmission at `now` and sets the next deadline 2^retries seconds
  // later, at most maxRetransmitBackoff: 2, 4, 8, 16, 32, then 60 s.
  void ScheduleForRetransmission(TimePoint now);
};

// The packets in flight, kept in ascending id order (unsigned 32-bit).
struct inflightSequence {
  std::vector<inFlightPacket> items;

  std::size_t Len() const { return items.size(); }
  void Sort();
  // The earliest deadline before now + maxRetransmitBackoff (that time itself
  // when nothing is due earlier); now + 1 ns when that deadline is not after
  // `now` (a packet is overdue or was never sent).
  TimePoint nearestDeadlineTo(TimePoint now) const;
  // The packets to transmit at `now`, in list order: those acknowledged-over
  // fastRetransmitACKs times or more, and those whose deadline is before `now`.
  // The pointers stay valid until `items` changes.
  std::vector<inFlightPacket*> readyToSend(TimePoint now);
};

// What the receiving half tells the sending half about a packet that passed the
// sanity checks: its own id (absent for P_ACK_V1), to acknowledge, and the ids
// it acknowledges.
struct incomingPacketSeen {
  std::optional<model::PacketID> id;
  std::optional<std::vector<model::PacketID>> acks;
};

// The record for `p`: no id for P_ACK_V1, the packet's id otherwise; its ACK list.
incomingPacketSeen newIncomingPacketSeen(const model::Packet& p);

// The received packet ids still to be acknowledged; at most maxPendingACKs.
class ackSet {
 public:
  // Adds a present id while fewer than maxPendingACKs are held; an id already
  // held changes nothing. Silent either way.
  void maybeAdd(std::optional<model::PacketID> id);
  // Every id, ascending.
  std::vector<model::PacketID> sorted() const;
  // Removes and returns the lowest min(maxACKsPerPacket, Len()) ids, ascending.
  std::vector<model::PacketID> nextToACK();
  std::size_t Len() const { return m_.size(); }

 private:
  std::set<model::PacketID> m_;
};

}  // namespace ovcore::reliabletransport
