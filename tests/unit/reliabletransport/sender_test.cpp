/*
 * Checks when the sender transmits control packets and ACKs, and which ACKs travel on which
 * packet. The current time is an argument, so the tests step through deadlines without sleeping.
 * HandleOutgoing, HandleSeen and HandleTimer also maintain the wakeup that NextWakeup reports, and
 * tests that use them call Start first; the others put in packets and seen records directly and
 * ask PrepareTransmission for the plan. Behind both ways lie the same packets in flight, pending
 * ACKs and recently sent ACKs, so the order of calls decides what a plan holds.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ovcore/internal/reliabletransport/sender.hpp"

using namespace ovcore::reliabletransport;
using namespace reliabletest;
using namespace ovcore::model;

namespace {

struct SenderTest : ::testing::Test {
  std::shared_ptr<testsupport::CaptureLogger> logger = std::make_shared<testsupport::CaptureLogger>();
  reliableSender sender{logger};

  std::vector<PacketID> InFlightIds() const {
    std::vector<PacketID> out;
    for (auto& p : sender.InFlight().items) out.push_back(p.packet.id);
    return out;
  }
  // Entries line up with InFlightIds; each counts the ACKs received for ids above that packet's
  // own.
  std::vector<int> HigherACKs() const {
    std::vector<int> out;
    for (auto& p : sender.InFlight().items) out.push_back(p.higherACKs);
    return out;
  }
  static std::vector<PacketID> SentIds(const transmitPlan& plan) {
    std::vector<PacketID> out;
    for (auto& tx : plan.packets) out.push_back(tx.packet.id);
    return out;
  }
  void Seen(std::optional<PacketID> id, std::vector<PacketID> acks = {}) {
    sender.OnIncomingPacketSeen(incomingPacketSeen{id, std::move(acks)});
  }
};

}  // namespace

TEST_F(SenderTest, NewPacketGoesOutAtOnceThenWithBackoff) {
  sender.Start(t0);
  EXPECT_EQ(sender.NextWakeup(), t0 + 60s);
  ASSERT_TRUE(sender.HandleOutgoing(Pkt(P_CONTROL_V1, 1), t0));
  EXPECT_EQ(sender.NextWakeup(), t0 + 1ns);

  // Drive the ticker and record every transmission.
  std::vector<std::pair<TimePoint, int>> sent;
  // Counts transmissions rather than wakeups, as a wakeup may find nothing due yet. Eight
  // transmissions give the seven gaps compared below.
  while (sent.size() < 8) {
    TimePoint now = sender.NextWakeup();
    for (auto& tx : sender.HandleTimer(now).packets) sent.emplace_back(now, tx.retries);
  }
  EXPECT_EQ(sent[0].first, t0 + 1ns);
  // The wait doubles from 2 s to 32 s; the next step would be 64 s and is held at 60 s.
  const std::vector<int> gaps = {2, 4, 8, 16, 32, 60, 60};
  for (size_t i = 0; i < gaps.size(); i++) {
    EXPECT_EQ(sent[i].second, static_cast<int>(i + 1));
    // A deadline counts once it lies before now, so each resend comes 1 ns after it.
    EXPECT_EQ(sent[i + 1].first - sent[i].first, std::chrono::seconds(gaps[i]) + 1ns) << "after transmission " << i + 1;
  }
}

TEST_F(SenderTest, AckEvictsAndCountsHigherAcksThenFastRetransmit) {
  for (PacketID id : {3u, 4u, 5u, 6u}) ASSERT_TRUE(sender.TryInsertOutgoingPacket(Pkt(P_CONTROL_V1, id)));
  EXPECT_EQ(SentIds(sender.PrepareTransmission(t0)), (std::vector<PacketID>{3, 4, 5, 6}));

  // ACK 5 takes 5 out and counts once for 3 and 4, which are lower; 6 is higher and stays at zero.
  Seen(std::nullopt, {5});
  EXPECT_EQ(InFlightIds(), (std::vector<PacketID>{3, 4, 6}));
  EXPECT_EQ(HigherACKs(), (std::vector<int>{1, 1, 0}));
  EXPECT_TRUE(logger->has("debug", "evicting packet 5"));
  // Nothing is due before the 2 s deadline with fewer than three higher ACKs.
  EXPECT_TRUE(sender.PrepareTransmission(t0 + 1s).packets.empty());

  Seen(std::nullopt, {6});
  Seen(std::nullopt, {6});  // matches nothing any more, still counts
  EXPECT_EQ(InFlightIds(), (std::vector<PacketID>{3, 4}));
  // One from ACK 5 and two from the repeated ACK 6 make three, the threshold for sending again
  // early.
  EXPECT_EQ(HigherACKs(), (std::vector<int>{3, 3}));

  // Sent again at every step, whatever the deadline, until acknowledged.
  auto first = sender.PrepareTransmission(t0 + 1s);
  EXPECT_EQ(SentIds(first), (std::vector<PacketID>{3, 4}));
  EXPECT_EQ(first.packets[0].retries, 2);
  // One millisecond later is far short of any backoff, so only the higher ACK count can make them
  // due.
  auto second = sender.PrepareTransmission(t0 + 1s + 1ms);
  EXPECT_EQ(SentIds(second), (std::vector<PacketID>{3, 4}));
  EXPECT_EQ(second.packets[0].retries, 3);

  Seen(std::nullopt, {3});
  EXPECT_EQ(InFlightIds(), (std::vector<PacketID>{4}));
  // ACK 3 is below 4 and adds nothing, but 4 keeps its earlier count and goes out again.
  EXPECT_EQ(SentIds(sender.PrepareTransmission(t0 + 1s + 2ms)), (std::vector<PacketID>{4}));
  Seen(std::nullopt, {4});
  EXPECT_TRUE(sender.InFlight().items.empty());
  EXPECT_TRUE(sender.PrepareTransmission(t0 + 1s + 3ms).packets.empty());
}

TEST_F(SenderTest, SeventhOutgoingPacketIsDropped) {
  sender.Start(t0);
  for (PacketID id = 1; id <= 6; id++) ASSERT_TRUE(sender.HandleOutgoing(Pkt(P_CONTROL_V1, id), t0));
  EXPECT_TRUE(logger->messages("warn").empty());
  EXPECT_FALSE(sender.HasRoom());
  auto before = sender.NextWakeup();
  // Offered a second later, so that a wakeup moved by the refused packet would show in the last
  // check.
  EXPECT_FALSE(sender.HandleOutgoing(Pkt(P_CONTROL_V1, 7), t0 + 1s));
  EXPECT_EQ(logger->messages("warn"), std::vector<std::string>{"outgoing array full, dropping packet"});
  EXPECT_EQ(sender.InFlight().Len(), 6u);
  EXPECT_EQ(sender.NextWakeup(), before);
}

TEST_F(SenderTest, WakeupAfterAnAcknowledgementRecord) {
  struct Case {
    std::string name;
    std::vector<PacketID> seen;              // P_CONTROL_V1 ids received
    std::optional<TimePoint> inFlightDeadline;  // of one packet in flight, if any
    std::optional<Duration> wake;
    bool tooLate;  // logs "next wakeup too late, schedule in 20ms"
  };
  // With one ACK pending, the earlier of the packet's deadline and the 20 ms piggyback delay wins:
  // 5 ms beats 20 ms, and 20 ms beats 2 s. A deadline at exactly 20 ms is not too late. Two
  // pending ACKs do not wait.
  const std::vector<Case> cases = {
      {"nothing pending", {}, std::nullopt, std::nullopt, false},
      {"one pending, nothing in flight", {1}, std::nullopt, 20ms, true},
      {"one pending, packet due in 5ms", {1}, t0 + 5ms, 5ms, false},
      {"one pending, packet due in 20ms", {1}, t0 + 20ms, 20ms, false},
      {"one pending, packet due in 2s", {1}, t0 + 2s, 20ms, true},
      {"one pending, packet never sent", {1}, zeroTime, 1ns, false},
      {"two pending", {1, 2}, std::nullopt, 1ns, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger->clear();
    reliableSender s(logger);
    if (c.inFlightDeadline) {
      ASSERT_TRUE(s.TryInsertOutgoingPacket(Pkt(P_CONTROL_V1, 1)));
      // A packet that was never sent still has the zero deadline, so that case skips the
      // transmission; the others send 2 s early to make the deadline land on the wanted time.
      if (*c.inFlightDeadline != zeroTime) {
        (void)s.PrepareTransmission(*c.inFlightDeadline - 2s);  // first transmission: deadline 2 s later
      }
    }
    // Recorded after the transmission above, which would otherwise carry the ACK and leave nothing
    // pending.
    for (PacketID id : c.seen) s.OnIncomingPacketSeen(incomingPacketSeen{id, std::vector<PacketID>{}});
    EXPECT_EQ(s.shouldWakeupAfterACK(t0), c.wake);
    EXPECT_EQ(logger->has("debug", "next wakeup too late, schedule in 20ms"), c.tooLate);
  }
}

TEST_F(SenderTest, LonePendingAckGoesOutAloneAfterPiggybackDelay) {
  sender.Start(t0);
  // A single ACK waits 20 ms for an outgoing packet to carry it; none comes, so it leaves in an
  // ACK-only packet.
  sender.HandleSeen(incomingPacketSeen{1, std::vector<PacketID>{}}, t0);
  EXPECT_EQ(sender.NextWakeup(), t0 + 20ms);
  auto plan = sender.HandleTimer(t0 + 20ms);
  EXPECT_TRUE(plan.packets.empty());
  EXPECT_EQ(plan.ackOnly, std::vector<PacketID>{1});
  EXPECT_EQ(plan.nextPeriod, 60s);
  EXPECT_EQ(sender.PendingACKs().Len(), 0u);

  // Two pending: at once. An ACK-only packet adds nothing to acknowledge.
  sender.HandleSeen(incomingPacketSeen{2, std::vector<PacketID>{}}, t0 + 1s);
  sender.HandleSeen(incomingPacketSeen{3, std::vector<PacketID>{}}, t0 + 1s);
  EXPECT_EQ(sender.NextWakeup(), t0 + 1s + 1ns);
  auto before = sender.NextWakeup();
  sender.HandleSeen(incomingPacketSeen{std::nullopt, std::vector<PacketID>{9}}, t0 + 1s);
  EXPECT_EQ(sender.PendingACKs().sorted(), (std::vector<PacketID>{2, 3}));
  EXPECT_EQ(sender.NextWakeup(), before);
  EXPECT_EQ(sender.HandleTimer(before).ackOnly, (std::vector<PacketID>{2, 3}));
}

TEST_F(SenderTest, EightPendingGoOutFourPerPacketLowestFirst) {
  struct Case {
    std::string name;
    int controlPackets;  // new packets ready to carry the ACKs
    std::vector<std::vector<PacketID>> expected;
  };
  const std::vector<Case> cases = {
      {"ack-only packets", 0, {{1, 2, 3, 4}, {5, 6, 7, 8}}},
      {"on two control packets", 2, {{1, 2, 3, 4}, {5, 6, 7, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reliableSender s(logger);
    // The pending set holds eight and turns away the ninth arrival whatever its id: counting down
    // loses 1, counting up loses 9. This loop ends when the unsigned id reaches 0.
    for (PacketID id = 9; id >= 1; id--) s.OnIncomingPacketSeen(incomingPacketSeen{id, std::vector<PacketID>{}});
    EXPECT_EQ(s.PendingACKs().sorted(), (std::vector<PacketID>{2, 3, 4, 5, 6, 7, 8, 9}));  // 1 came ninth
    s = reliableSender(logger);
    for (PacketID id = 1; id <= 9; id++) s.OnIncomingPacketSeen(incomingPacketSeen{id, std::vector<PacketID>{}});
    EXPECT_EQ(s.PendingACKs().sorted(), (std::vector<PacketID>{1, 2, 3, 4, 5, 6, 7, 8}));

    std::vector<std::vector<PacketID>> got;
    // An ACK-only plan holds a single group of at most four, so eight ACKs need two steps and the
    // third finds none.
    if (c.controlPackets == 0) {
      got.push_back(s.PrepareTransmission(t0).ackOnly);
      got.push_back(s.PrepareTransmission(t0 + 1ms).ackOnly);
      EXPECT_TRUE(s.PrepareTransmission(t0 + 2ms).ackOnly.empty());
    } else {
      for (PacketID id = 1; id <= static_cast<PacketID>(c.controlPackets); id++)
        ASSERT_TRUE(s.TryInsertOutgoingPacket(Pkt(P_CONTROL_V1, id)));
      auto plan = s.PrepareTransmission(t0);
      EXPECT_TRUE(plan.ackOnly.empty());
      for (auto& tx : plan.packets) got.push_back(tx.packet.acks);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// A server that keeps no state until the client acknowledges its reset drops
// every client packet without that acknowledgement: the first control packet's
// retransmission must still carry it.
TEST_F(SenderTest, RetransmissionStillAcknowledgesTheServerReset) {
  sender.Start(t0);
  sender.HandleSeen(incomingPacketSeen{0, std::vector<PacketID>{}}, t0);  // server's hard reset, id 0
  ASSERT_TRUE(sender.HandleOutgoing(Pkt(P_CONTROL_V1, 1, {}, "client hello"), t0));

  auto first = sender.HandleTimer(sender.NextWakeup());
  ASSERT_EQ(first.packets.size(), 1u);
  EXPECT_EQ(first.packets[0].packet.acks, std::vector<PacketID>{0});
  EXPECT_EQ(first.packets[0].retries, 1);
  // The ACK left the pending set with the first transmission, so the resend can only get it from
  // the recently sent ones.
  EXPECT_EQ(sender.PendingACKs().Len(), 0u);

  // The first transmission is lost; nothing else arrives.
  std::optional<outgoingTransmission> resent;
  while (!resent) {
    auto plan = sender.HandleTimer(sender.NextWakeup());
    EXPECT_TRUE(plan.ackOnly.empty());
    if (!plan.packets.empty()) resent = plan.packets[0];
  }
  EXPECT_EQ(resent->retries, 2);
  EXPECT_EQ(resent->packet.acks, std::vector<PacketID>{0});
  EXPECT_EQ(PayloadText(resent->packet), "client hello");
  EXPECT_EQ(first.packets[0].packet.acks, std::vector<PacketID>{0});  // copies handed out stay as sent
}

TEST_F(SenderTest, FreeAckSlotsRepeatRecentAcksNewestFirstWithoutDuplicates) {
  // Acknowledge 1..5 on ACK-only packets: 1-4, then 5.
  for (PacketID id = 1; id <= 4; id++) Seen(id);
  EXPECT_EQ(sender.PrepareTransmission(t0).ackOnly, (std::vector<PacketID>{1, 2, 3, 4}));
  Seen(5);
  // An ACK-only packet is not filled up: only 5 goes out, though three slots are free and 1 to 4
  // were sent just before.
  EXPECT_EQ(sender.PrepareTransmission(t0).ackOnly, std::vector<PacketID>{5});
  // Four ids are remembered, newest first, so 5 pushed out 1.
  EXPECT_EQ(sender.RecentlyACKed(), (std::deque<PacketID>{5, 4, 3, 2}));

  struct Case {
    std::string name;
    std::vector<PacketID> pending;
    std::vector<PacketID> acks;
  };
  // The cases share one sender and depend on their order. After 7 goes out the memory is 7, 5, 4,
  // 3; when 4 is seen again it moves to the front and the free slots take 7, 5 and 3, without a
  // second 4.
  const std::vector<Case> cases = {
      {"nothing pending", {}, {5, 4, 3, 2}},
      {"one new id first", {7}, {7, 5, 4, 3}},
      {"a duplicate of an acknowledged id", {4}, {4, 7, 5, 3}},
      {"pending fills the packet", {8, 9, 10, 11}, {8, 9, 10, 11}},
  };
  PacketID next = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (PacketID id : c.pending) Seen(id);
    ASSERT_TRUE(sender.TryInsertOutgoingPacket(Pkt(P_CONTROL_V1, next)));
    auto plan = sender.PrepareTransmission(t0);
    ASSERT_EQ(plan.packets.size(), 1u);
    EXPECT_EQ(plan.packets[0].packet.acks, c.acks);
    Seen(std::nullopt, {next++});  // acknowledged: out of flight for the next case
  }
}
