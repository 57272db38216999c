// Fuzz target: the reliable transport's two halves driven by a random sequence
// of events: control and ACK packets from the server (ids near the sequence or
// anywhere, duplicates, wrong session ids, ACK lists), new outgoing packets,
// and timer ticks after random waits. A small model of the documented rules
// runs beside it and every step is compared:
//   receive side: P_CONTROL_V1 packets go up in id order, each once; a full
//   buffer (12) refuses all but the packet that continues the sequence, and a
//   refused packet is not acknowledged; packets of another session change
//   nothing;
//   send side: at most 6 in flight, 8 pending acknowledgements, 4 ids per
//   packet; eviction and higher-ACK counts, the backoff 2, 4, 8, 16, 32, 60 s,
//   fast retransmission after 3 higher ACKs, the timer's next period.
// At the end every buffered gap is closed in order and every packet in flight
// is acknowledged: nothing stays stuck.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/reliabletransport/receiver.hpp"
#include "ovcore/internal/reliabletransport/sender.hpp"
#include "ovcore/internal/session/session.hpp"
#include "oracle.hpp"

using namespace ovcore;
using namespace ovcore::reliabletransport;
using model::PacketID;

namespace {

using fuzzoracle::check;
using fuzzoracle::NullLogger;

const model::SessionID kServerID{0xaa, 0xbb, 0xcc, 0xdd, 0x01, 0x02, 0x03, 0x04};

class Input {
 public:
  Input(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  uint8_t Byte() {
    if (n_ == 0) return 0;
    n_--;
    return *p_++;
  }
  uint32_t U32() { return uint32_t(Byte()) << 24 | uint32_t(Byte()) << 16 | uint32_t(Byte()) << 8 | Byte(); }

 private:
  const uint8_t* p_;
  size_t n_;
};

Duration Backoff(int retries) {
  return retries >= 6 ? maxRetransmitBackoff : Duration(std::chrono::seconds(int64_t{1} << retries));
}

// The documented behaviour, kept independently of the implementation.
struct Model {
  // Receive side.
  PacketID last = 0;
  std::set<PacketID> held;
  std::vector<PacketID> delivered;
  // Send side.
  struct Flight {
    PacketID id;
    int higherACKs = 0;
    int retries = 0;
    TimePoint deadline = zeroTime;
  };
  std::vector<Flight> flights;
  std::set<PacketID> pending;
  std::set<PacketID> acknowledgedOnce;  // ids that went out in some ACK list
  std::set<PacketID> receivedIDs;       // ids of packets that passed the session checks
  TimePoint wakeup{};

  TimePoint Nearest(TimePoint now) const {
    TimePoint n = now + maxRetransmitBackoff;
    for (const auto& f : flights) n = std::min(n, f.deadline);
    return n <= now ? now + minWakeupPeriod : n;
  }
  std::vector<PacketID> TakeLowestPending() {
    std::vector<PacketID> out;
    while (!pending.empty() && out.size() < maxACKsPerPacket) {
      out.push_back(*pending.begin());
      pending.erase(pending.begin());
    }
    return out;
  }
};

struct Endpoint {
  std::shared_ptr<NullLogger> logger = std::make_shared<NullLogger>();
  std::shared_ptr<session::Manager> session;
  reliableReceiver receiver{logger};
  reliableSender sender{logger};
  Model model;
  TimePoint now = TimePoint{} + std::chrono::hours(1000);

  Endpoint() {
    // One session for the whole run (making one draws random bytes); each input
    // starts its packet ids at 1 again.
    static const std::shared_ptr<session::Manager> shared = [] {
      auto m = *session::Manager::New(config::NewConfig({config::WithLogger(std::make_shared<NullLogger>())}));
      m->SetRemoteSessionID(kServerID);
      return m;
    }();
    session = shared;
    session->setCountersForTest(1, 1);
    sender.Start(now);
    model.wakeup = now + idleWakeupInterval;
  }

  model::Packet FromServer(model::Opcode op, PacketID id, std::vector<PacketID> acks, bool badLocal, bool badRemote) {
    std::vector<uint8_t> payload(4);
    bytesx::StoreUint32(payload.data(), id);
    auto p = model::NewPacket(op, 0, model::Buffer(std::move(payload)));
    p.id = id;
    p.acks = std::move(acks);
    p.localSessionID = kServerID;
    if (badLocal) p.localSessionID[7] ^= 1;
    p.remoteSessionID = session->LocalSessionID();
    if (badRemote) p.remoteSessionID[0] ^= 0x80;
    return p;
  }

  void Incoming(const model::Packet& p, bool badLocal, bool badRemote) {
    Model& m = model;
    const PacketID lastBefore = m.last;
    const size_t heldBefore = receiver.Len();
    auto r = receiver.HandleIncoming(p, "reliabletransport: moveUpWorker", *session);

    const bool passes = !badLocal && (p.acks.empty() || !badRemote);
    if (!passes) {
      check(!r.seen && !r.dropped && r.deliver.empty());
      check(receiver.Len() == heldBefore && receiver.LastConsumed() == lastBefore);
      return;
    }
    check(r.seen.has_value() && r.seen->acks.has_value() && *r.seen->acks == p.acks);
    std::vector<PacketID> expectDeliver;
    bool expectDropped = false;
    if (p.opcode == model::P_CONTROL_V1) {
      const PacketID x = p.id;
      const bool next = PacketID(x - m.last) == 1;
      const bool stale = !next && x <= m.last;
      if (!stale && !m.held.contains(x)) {
        if (!next && m.held.size() >= maxIncomingPackets) {
          expectDropped = true;
        } else {
          m.held.insert(x);
        }
      }
      while (!expectDropped && m.held.contains(PacketID(m.last + 1))) {
        m.last++;
        m.held.erase(m.last);
        expectDeliver.push_back(m.last);
      }
    }
    check(r.dropped == expectDropped);
    if (p.opcode == model::P_ACK_V1 || expectDropped) {
      check(!r.seen->id.has_value());
    } else {
      check(r.seen->id == p.id);
    }
    std::vector<PacketID> got;
    for (const auto& d : r.deliver) {
      got.push_back(d.id);
      check(d.opcode == model::P_CONTROL_V1);
      check(d.payload.size() == 4 && bytesx::LoadUint32(d.payload.data()) == d.id);
    }
    check(got == expectDeliver);
    check(receiver.LastConsumed() == m.last && receiver.Len() == m.held.size());
    check(receiver.Len() <= maxIncomingPackets);
    for (PacketID id : got) {
      // In order and once only: every delivery is the next id.
      check(m.delivered.empty() ? id == 1 : id == PacketID(m.delivered.back() + 1));
      m.delivered.push_back(id);
    }

    // The send side.
    if (r.seen->id) {
      m.receivedIDs.insert(*r.seen->id);
      if (m.pending.size() < maxPendingACKs) m.pending.insert(*r.seen->id);
    }
    for (PacketID acked : p.acks) {
      for (auto& f : m.flights)
        if (f.id < acked) f.higherACKs++;
      std::erase_if(m.flights, [&](const Model::Flight& f) { return f.id == acked; });
    }
    sender.HandleSeen(*r.seen, now);
    if (m.pending.size() >= 2) {
      m.wakeup = now + minWakeupPeriod;
    } else if (m.pending.size() == 1) {
      const Duration gap = m.Nearest(now) - now;
      m.wakeup = now + std::max(std::min(gap, defaultACKPiggybackDelay), minWakeupPeriod);
    }
    CheckSender();
  }

  void Outgoing(size_t payloadLen) {
    Model& m = model;
    auto p = session->NewPacket(model::P_CONTROL_V1, model::Buffer(std::vector<uint8_t>(payloadLen, 0x5a)));
    check(p.has_value());
    const PacketID id = p->id;
    const bool room = m.flights.size() < maxInFlightPackets;
    check(sender.HasRoom() == room);
    check(sender.HandleOutgoing(std::move(*p), now) == room);
    if (room) {
      m.flights.push_back({id});
      m.wakeup = now + minWakeupPeriod;
    }
    CheckSender();
  }

  void Tick() {
    Model& m = model;
    const Duration expectPeriod = m.Nearest(now) - now;
    auto plan = sender.HandleTimer(now);
    check(plan.nextPeriod == expectPeriod);
    check(plan.nextPeriod >= minWakeupPeriod && plan.nextPeriod <= maxRetransmitBackoff);
    m.wakeup = now + expectPeriod;

    std::vector<Model::Flight*> ready;
    for (auto& f : m.flights)
      if (f.higherACKs >= fastRetransmitACKs || f.deadline < now) ready.push_back(&f);
    check(plan.packets.size() == ready.size());
    if (!ready.empty()) check(plan.ackOnly.empty());
    for (size_t i = 0; i < ready.size(); i++) {
      Model::Flight& f = *ready[i];
      const auto& t = plan.packets[i];
      f.retries++;
      f.deadline = now + std::min(Backoff(f.retries), maxRetransmitBackoff);
      check(t.packet.id == f.id && t.retries == f.retries);
      // The lowest pending ids first, then ids acknowledged before, no repeats.
      const auto lowest = m.TakeLowestPending();
      const auto& acks = t.packet.acks;
      check(acks.size() <= maxACKsPerPacket && acks.size() >= lowest.size());
      check(std::equal(lowest.begin(), lowest.end(), acks.begin()));
      for (size_t k = lowest.size(); k < acks.size(); k++) check(m.acknowledgedOnce.contains(acks[k]));
      std::set<PacketID> unique(acks.begin(), acks.end());
      check(unique.size() == acks.size());
      for (PacketID a : acks) check(m.receivedIDs.contains(a));
      m.acknowledgedOnce.insert(lowest.begin(), lowest.end());
    }
    if (ready.empty()) {
      check(plan.ackOnly == m.TakeLowestPending());
      m.acknowledgedOnce.insert(plan.ackOnly.begin(), plan.ackOnly.end());
    }
    CheckSender();
  }

  void CheckSender() {
    const Model& m = model;
    const auto& items = sender.InFlight().items;
    check(items.size() <= maxInFlightPackets && items.size() == m.flights.size());
    for (size_t i = 0; i < items.size(); i++) {
      check(items[i].packet.id == m.flights[i].id);
      check(items[i].higherACKs == m.flights[i].higherACKs);
      check(items[i].retries == m.flights[i].retries);
      check(items[i].deadline == m.flights[i].deadline);
    }
    check(sender.PendingACKs().Len() <= maxPendingACKs);
    check(sender.PendingACKs().sorted() == std::vector<PacketID>(m.pending.begin(), m.pending.end()));
    check(sender.RecentlyACKed().size() <= ackHistoryCapacity);
    check(sender.NextWakeup() == m.wakeup);
  }

  std::vector<PacketID> InFlightIDs() const {
    std::vector<PacketID> ids;
    for (const auto& f : model.flights) ids.push_back(f.id);
    return ids;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Endpoint ep;
  static const Duration kWaits[] = {Duration(0), Duration(1), std::chrono::milliseconds(1),
                                    std::chrono::milliseconds(20), std::chrono::seconds(1), std::chrono::seconds(2),
                                    std::chrono::seconds(30), std::chrono::seconds(61)};
  for (int steps = 0; !in.empty() && steps < 512; steps++) {
    const uint8_t op = in.Byte();
    const bool badLocal = (op & 0x30) == 0x30;
    const bool badRemote = (op & 0xc0) == 0xc0;
    switch (op & 7) {
      case 0:
      case 1: {  // a control packet from the server
        const uint8_t sel = in.Byte();
        PacketID id = (sel & 0x0f) == 0x0f ? in.U32() : PacketID(ep.model.last + int8_t(in.Byte()) / 4);
        std::vector<PacketID> acks;
        for (int n = (sel >> 4) % 6; n > 0; n--) acks.push_back(PacketID(in.Byte() % 24));
        ep.Incoming(ep.FromServer(model::P_CONTROL_V1, id, std::move(acks), badLocal, badRemote), badLocal, badRemote);
        break;
      }
      case 2: {  // an ACK-only packet
        std::vector<PacketID> acks;
        for (int n = in.Byte() % 9; n > 0; n--) acks.push_back(PacketID(in.Byte() % 24));
        ep.Incoming(ep.FromServer(model::P_ACK_V1, 0, std::move(acks), badLocal, badRemote), badLocal, badRemote);
        break;
      }
      case 3: {  // the server's hard reset again, or a soft reset: acknowledged, never delivered
        const model::Opcode opc = (op & 8) ? model::P_CONTROL_HARD_RESET_SERVER_V2 : model::P_CONTROL_SOFT_RESET_V1;
        ep.Incoming(ep.FromServer(opc, in.Byte() % 4, {}, badLocal, badRemote), badLocal, badRemote);
        break;
      }
      case 4:
      case 5:  // a new packet from the control channel
        ep.Outgoing(1 + (op >> 3));
        break;
      default: {  // time passes; the timer fires when it is due
        const uint8_t w = in.Byte();
        ep.now = (w & 8) ? std::max(ep.now, ep.sender.NextWakeup()) : ep.now + kWaits[w & 7];
        if (ep.now >= ep.sender.NextWakeup()) ep.Tick();
        break;
      }
    }
  }

  // Nothing stays stuck: feeding the next id always delivers it and whatever
  // waited behind it; acknowledging what is in flight empties the window.
  for (int i = 0; i < 64 && ep.receiver.Len() > 0; i++) {
    const PacketID next = PacketID(ep.model.last + 1);
    const size_t before = ep.model.delivered.size();
    ep.Incoming(ep.FromServer(model::P_CONTROL_V1, next, {}, false, false), false, false);
    check(ep.model.delivered.size() > before && ep.model.delivered[before] == next);
  }
  const auto ids = ep.InFlightIDs();
  if (!ids.empty()) {
    for (size_t i = 0; i < ids.size(); i += maxACKsPerPacket) {
      std::vector<PacketID> acks(ids.begin() + i, ids.begin() + std::min(ids.size(), i + maxACKsPerPacket));
      ep.Incoming(ep.FromServer(model::P_ACK_V1, 0, std::move(acks), false, false), false, false);
    }
    check(ep.sender.InFlight().Len() == 0);
  }
  return 0;
}
