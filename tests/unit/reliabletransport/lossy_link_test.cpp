// Two reliable endpoints joined by an in-memory link that loses, duplicates
// and reorders packets by a seeded plan, driven by a simulated clock: time
// jumps to the next timer or arrival, nothing sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iostream>
#include <random>

#include "fixtures.hpp"
#include "ovcore/internal/reliabletransport/receiver.hpp"
#include "ovcore/internal/reliabletransport/sender.hpp"

using namespace ovcore::reliabletransport;
using namespace reliabletest;
using namespace ovcore::model;

namespace {

// Keeps warnings; skips debug records entirely.
class WarningLogger final : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  // The view is copied into a string, so the stored warning does not depend on the caller's
  // buffer.
  void Warn(std::string_view m) override { warnings.emplace_back(m); }
  bool DebugEnabled() const override { return false; }
  std::vector<std::string> warnings;
};

// One seed fixes every random choice of a run. The duplicate percentage applies only to packets
// that survived the drop, so with 20 and 10 about 8 in 100 packets arrive twice.
struct LinkPlan {
  uint32_t seed = 1;
  int dropPercent = 20;
  int duplicatePercent = 10;
  Duration minDelay = 1ms;
  Duration maxDelay = 50ms;  // a spread of delays reorders packets
  bool loseFirstClientControl = false;
};

// One direction-agnostic lossy link between endpoint 0 (client) and 1 (server).
class Link {
 public:
  explicit Link(LinkPlan plan) : plan_(plan), rng_(plan.seed) {}

  // The draws come in a fixed order: drop, then duplicate, then one delay per copy. Adding or
  // reordering a draw changes what every seed produces.
  void Send(int to, const Packet& p, TimePoint now) {
    auto raw = p.Bytes();
    ASSERT_TRUE(raw.has_value());
    sent++;
    // This planned loss comes before the first draw, so it uses up no random number. It hits one
    // packet only; a later transmission of the same payload faces just the random loss.
    if (plan_.loseFirstClientControl && to == 1 && p.opcode == P_CONTROL_V1 && !lostFirst) {
      lostFirst = true;
      dropped++;
      return;
    }
    if (percent() < plan_.dropPercent) {
      dropped++;
      return;
    }
    const int copies = percent() < plan_.duplicatePercent ? 2 : 1;
    duplicated += copies - 1;
    // Each copy draws its own delay, so two copies of a packet can arrive apart, with other
    // packets between them.
    for (int i = 0; i < copies; i++) inTransit_.push_back(Flight{now + delay(), seq_++, to, *raw});
  }
  // Delivers one packet after the shortest delay, exempt from loss.
  void SendOnce(int to, const Packet& p, TimePoint now) {
    auto raw = p.Bytes();
    ASSERT_TRUE(raw.has_value());
    sent++;
    inTransit_.push_back(Flight{now + plan_.minDelay, seq_++, to, *raw});
  }
  // Empty when nothing is in transit; the caller then has only the timers to go by.
  std::optional<TimePoint> NextArrival() const {
    std::optional<TimePoint> next;
    for (auto& f : inTransit_)
      if (!next || f.at < *next) next = f.at;
    return next;
  }
  struct Flight {
    TimePoint at;
    uint64_t seq;
    int to;
    std::vector<uint8_t> raw;
  };
  std::vector<Flight> TakeArrived(TimePoint now) {
    std::vector<Flight> out;
    // Flights still under way move to the front and stay; those due at or before now end up behind
    // `it`, to be moved out and erased.
    auto it = std::stable_partition(inTransit_.begin(), inTransit_.end(), [&](const Flight& f) { return f.at > now; });
    std::move(it, inTransit_.end(), std::back_inserter(out));
    inTransit_.erase(it, inTransit_.end());
    // Arrivals are handed over by time, and `seq` settles ties in the order of sending, which
    // keeps a run repeatable.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return std::tie(a.at, a.seq) < std::tie(b.at, b.seq); });
    return out;
  }

  // `sent` counts calls, not copies: a packet that is duplicated adds one to `sent` and one to
  // `duplicated`, and a lost one still counts as sent.
  int sent = 0, dropped = 0, duplicated = 0;
  bool lostFirst = false;

 private:
  // The draw is 0 to 99, so a plan of 20 loses on 0 to 19, 0 never loses and 100 always does.
  int percent() { return static_cast<int>(rng_() % 100); }
  // The + 1 makes maxDelay itself reachable, and keeps the modulo from dividing by zero when both
  // delays are equal.
  Duration delay() {
    auto span = static_cast<uint64_t>((plan_.maxDelay - plan_.minDelay).count());
    return plan_.minDelay + Duration(static_cast<int64_t>(rng_() % (span + 1)));
  }

  LinkPlan plan_;
  std::mt19937 rng_;
  std::vector<Flight> inTransit_;
  uint64_t seq_ = 0;
};

struct Endpoint {
  std::string name;
  // Must stay declared before `receiver` and `sender`: members are initialised in order, and both
  // are built from it.
  std::shared_ptr<WarningLogger> logger = std::make_shared<WarningLogger>();
  std::shared_ptr<ovcore::session::Manager> session;
  reliableReceiver receiver{logger};
  reliableSender sender{logger};
  std::deque<std::string> outbox;  // what the application still has to hand over
  std::vector<std::string> delivered;
  bool canSend = true;
  // Keeps no state until a packet acknowledges its reset (id 0); drops the rest.
  bool gated = false;
  int gatedDrops = 0;
  int refused = 0;
};

class Simulation {
 public:
  Simulation(LinkPlan plan, int payloads, bool serverResetFirst) : link(plan) {
    ep[0].name = "client";
    ep[1].name = "server";
    // Each session needs the other's id, so the client starts without a peer and gets the server's
    // id once that session exists.
    ep[0].session = NewSession(ep[0].logger, nullptr);
    const SessionID clientID = ep[0].session->LocalSessionID();
    ep[1].session = NewSession(ep[1].logger, &clientID);
    ep[0].session->SetRemoteSessionID(ep[1].session->LocalSessionID());
    for (int i = 0; i < payloads; i++) {
      ep[0].outbox.push_back("c" + std::to_string(i));
      ep[1].outbox.push_back("s" + std::to_string(i));
    }
    // Crossed over on purpose: each side must deliver what the other hands in. The copy is taken
    // now because feed() empties the outboxes.
    expected[0] = {ep[1].outbox.begin(), ep[1].outbox.end()};
    expected[1] = {ep[0].outbox.begin(), ep[0].outbox.end()};
    ep[0].sender.Start(now);
    ep[1].sender.Start(now);
    if (serverResetFirst) {
      // Like an OpenVPN server over UDP answering the client's hard reset: it
      // sends its reset (id 0) once and keeps no state (so never resends it)
      // until a client packet acknowledges it; the client writes only after
      // receiving it.
      ep[0].canSend = false;
      ep[1].canSend = false;
      ep[1].gated = true;
      // The reset bypasses the server's sender, so no timer would repeat it. It goes through
      // SendOnce because, with both sides barred from writing, losing it would leave the run
      // stuck.
      auto reset = NewPacket(P_CONTROL_HARD_RESET_SERVER_V2, 0, Buffer());
      reset.localSessionID = ep[1].session->LocalSessionID();
      link.SendOnce(0, reset, now);
    }
  }

  // Runs until both sides delivered everything and nothing is in flight.
  bool Run(int maxSteps) {
    // `steps` is a member so that State() and Report() can read it afterwards. Reaching maxSteps
    // means the two sides stopped making progress.
    for (; steps < maxSteps; steps++) {
      feed(0);
      feed(1);
      if (done()) return true;
      TimePoint next = std::min(ep[0].sender.NextWakeup(), ep[1].sender.NextWakeup());
      if (auto arrival = link.NextArrival()) next = std::min(next, *arrival);
      // A wakeup may already lie in the past; the max keeps the clock from running backwards.
      now = std::max(now, next);
      // Arrivals go before timers, so an acknowledgment that lands at this instant reaches the
      // sender before it picks what to resend.
      for (auto& f : link.TakeArrived(now)) receive(f.to, f.raw);
      for (int i = 0; i < 2; i++)
        if (ep[i].sender.NextWakeup() <= now) transmit(i, ep[i].sender.HandleTimer(now));
    }
    return false;
  }

  Endpoint ep[2];
  std::vector<std::string> expected[2];
  Link link;
  TimePoint now = t0;
  int steps = 0;

 private:
  // Hands over payloads until the sender is full; the rest wait for a later step. It returns void
  // because the ASSERT macros require that.
  void feed(int i) {
    auto& e = ep[i];
    while (e.canSend && !e.outbox.empty() && e.sender.HasRoom()) {
      const std::string& text = e.outbox.front();
      auto p = e.session->NewPacket(P_CONTROL_V1, Buffer(std::vector<uint8_t>(text.begin(), text.end())));
      ASSERT_TRUE(p.has_value());
      ASSERT_TRUE(e.sender.HandleOutgoing(*p, now));
      e.outbox.pop_front();
    }
  }
  // In flight means not yet acknowledged in a sender. Late duplicates still on the link do not
  // hold up the end.
  bool done() const {
    for (int i = 0; i < 2; i++)
      if (ep[i].delivered.size() < expected[i].size() || !ep[i].outbox.empty() || ep[i].sender.InFlight().Len() > 0)
        return false;
    return true;
  }
  void receive(int i, const std::vector<uint8_t>& raw) {
    auto& e = ep[i];
    auto p = ParsePacket(raw);
    ASSERT_TRUE(p.has_value());
    if (e.gated) {
      // A packet dropped here never reaches the receiver, so nothing acknowledges it and the
      // client has to send it again. The one that opens the gate carries on below as a normal
      // packet.
      if (std::find(p->acks.begin(), p->acks.end(), 0u) == p->acks.end()) {
        e.gatedDrops++;
        return;
      }
      e.gated = false;
      e.canSend = true;
    }
    auto r = e.receiver.HandleIncoming(*p, e.name, *e.session);
    if (!r.seen) {
      e.refused++;
      return;
    }
    // The receiver does not know the sender, so what it saw is passed on here, even when nothing
    // could be delivered.
    e.sender.HandleSeen(*r.seen, now);
    if (p->opcode == P_CONTROL_HARD_RESET_SERVER_V2) e.canSend = true;
    for (auto& d : r.deliver) e.delivered.push_back(PayloadText(d));
  }
  void transmit(int i, transmitPlan plan) {
    for (auto& tx : plan.packets) link.Send(1 - i, tx.packet, now);
    // Acknowledgments that need a packet of their own cross the same lossy link and can be lost
    // too.
    if (!plan.ackOnly.empty()) {
      auto ack = ep[i].session->NewACKForPacketIDs(plan.ackOnly);
      ASSERT_TRUE(ack.has_value());
      link.Send(1 - i, *ack, now);
    }
  }
};

std::string State(const Simulation& sim) {
  std::string out;
  for (int i = 0; i < 2; i++) {
    auto& e = sim.ep[i];
    out += e.name + ": delivered " + std::to_string(e.delivered.size()) + " outbox " + std::to_string(e.outbox.size()) +
           " inflight [";
    // An entry such as 3/r2/h1 is packet 3, with 2 retries and 1 acknowledgment of a higher
    // packet.
    for (auto& p : e.sender.InFlight().items)
      out += std::to_string(p.packet.id) + "/r" + std::to_string(p.retries) + "/h" + std::to_string(p.higherACKs) + " ";
    out += "] buffered " + std::to_string(e.receiver.Len()) + " last " + std::to_string(e.receiver.LastConsumed()) +
           " pending " + std::to_string(e.sender.PendingACKs().Len()) + " warnings " +
           std::to_string(e.logger->warnings.size()) + (e.logger->warnings.empty() ? "" : " first: " + e.logger->warnings[0]) +
           " next wakeup +" +
           std::to_string((e.sender.NextWakeup() - t0).count()) + "ns\n";
  }
  return out + "now +" + std::to_string((sim.now - t0).count()) + "ns";
}

void ExpectExactDelivery(const Simulation& sim) {
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(sim.ep[i].name);
    // Comparing whole lists catches a missing, repeated or misplaced payload alike; done() only
    // checks that there are enough.
    EXPECT_EQ(sim.ep[i].delivered, sim.expected[i]);
    EXPECT_EQ(sim.ep[i].refused, 0);
  }
}

void Report(const LinkPlan& plan, const Simulation& sim) {
  std::cout << "seed " << plan.seed << " drop " << plan.dropPercent << "% dup " << plan.duplicatePercent << "%: "
            << sim.expected[0].size() << "+" << sim.expected[1].size() << " payloads, " << sim.link.sent
            << " packets sent, " << sim.link.dropped << " dropped, " << sim.link.duplicated << " duplicated, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(sim.now - t0).count() << " ms simulated, "
            << sim.steps << " steps, warnings " << sim.ep[0].logger->warnings.size() + sim.ep[1].logger->warnings.size()
            << "\n";
}

}  // namespace

TEST(LossyLink, EveryPayloadArrivesOnceAndInOrderBothWays) {
  constexpr int payloads = 400;
  std::vector<LinkPlan> plans;
  for (uint32_t seed = 1; seed <= 6; seed++) plans.push_back(LinkPlan{.seed = seed});
  plans.push_back(LinkPlan{.seed = 7, .dropPercent = 40, .duplicatePercent = 20});
  for (const auto& plan : plans) {
    SCOPED_TRACE("seed " + std::to_string(plan.seed));
    Simulation sim(plan, payloads, false);
    ASSERT_TRUE(sim.Run(200'000)) << "no progress after " << sim.steps << " steps\n" << State(sim);
    ExpectExactDelivery(sim);
    // Without these two checks a link that happened to lose or repeat nothing would pass without
    // testing recovery.
    EXPECT_GT(sim.link.dropped, 0);
    EXPECT_GT(sim.link.duplicated, 0);
    Report(plan, sim);
  }
}

TEST(LossyLink, LostFirstControlPacketStillCompletesAgainstAStatelessServer) {
  for (uint32_t seed = 11; seed <= 13; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Random loss and duplication keep their defaults, on top of the one certain loss.
    LinkPlan plan{.seed = seed, .loseFirstClientControl = true};
    Simulation sim(plan, 50, true);
    ASSERT_TRUE(sim.Run(200'000)) << "no progress after " << sim.steps << " steps\n" << State(sim);
    EXPECT_TRUE(sim.link.lostFirst);
    EXPECT_FALSE(sim.ep[1].gated);
    ExpectExactDelivery(sim);
    Report(plan, sim);
  }
}
