#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ovcore/internal/reliabletransport/packets.hpp"

using namespace ovcore::reliabletransport;
using namespace reliabletest;
using ovcore::model::P_ACK_V1;
using ovcore::model::P_CONTROL_V1;
using ovcore::model::PacketID;

TEST(InFlightPacket, BackoffDoublesFromTwoSecondsAndStopsAtSixty) {
  inFlightPacket p{.packet = Pkt(P_CONTROL_V1, 1)};
  const std::vector<int> expectedSeconds = {2, 4, 8, 16, 32, 60, 60, 60};
  TimePoint now = t0;
  for (size_t i = 0; i < expectedSeconds.size(); i++) {
    p.ScheduleForRetransmission(now);
    EXPECT_EQ(p.retries, static_cast<int>(i + 1));
    EXPECT_EQ(p.deadline - now, std::chrono::seconds(expectedSeconds[i])) << "transmission " << i + 1;
    now = p.deadline + 1ms;
  }
  // Far beyond the sixth transmission the delay stays capped (no overflow).
  p.retries = 1000;
  p.ScheduleForRetransmission(t0);
  EXPECT_EQ(p.deadline - t0, 60s);
}

TEST(InflightSequence, NearestDeadlineAndReadiness) {
  inflightSequence seq;
  // Never sent (zero deadline): due at once, and ready.
  seq.items.push_back(inFlightPacket{.packet = Pkt(P_CONTROL_V1, 1)});
  EXPECT_EQ(seq.nearestDeadlineTo(t0), t0 + 1ns);
  ASSERT_EQ(seq.readyToSend(t0).size(), 1u);

  seq.items[0].deadline = t0 + 5s;
  seq.items.push_back(inFlightPacket{.deadline = t0 + 3s, .packet = Pkt(P_CONTROL_V1, 2)});
  EXPECT_EQ(seq.nearestDeadlineTo(t0), t0 + 3s);
  EXPECT_TRUE(seq.readyToSend(t0).empty());
  // A deadline equal to now is not yet "before now", but nothing waits longer than 1 ns for it.
  EXPECT_TRUE(seq.readyToSend(t0 + 3s).empty());
  EXPECT_EQ(seq.nearestDeadlineTo(t0 + 3s), t0 + 3s + 1ns);
  auto ready = seq.readyToSend(t0 + 3s + 1ns);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]->packet.id, 2u);

  // Three ACKs of later packets make a packet ready whatever its deadline.
  seq.items[0].higherACKs = 3;
  ready = seq.readyToSend(t0);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]->packet.id, 1u);

  // Nothing due within the cap: wake at the cap.
  inflightSequence empty;
  EXPECT_EQ(empty.nearestDeadlineTo(t0), t0 + 60s);
  inflightSequence distant;
  distant.items.push_back(inFlightPacket{.deadline = t0 + 90s, .packet = Pkt(P_CONTROL_V1, 1)});
  EXPECT_EQ(distant.nearestDeadlineTo(t0), t0 + 60s);
}

TEST(IncomingPacketSeen, AckHasNoIdOthersDo) {
  auto ack = newIncomingPacketSeen(Pkt(P_ACK_V1, 9, {1, 2}));
  EXPECT_FALSE(ack.id.has_value());
  ASSERT_TRUE(ack.acks.has_value());
  EXPECT_EQ(*ack.acks, (std::vector<PacketID>{1, 2}));
  auto ctl = newIncomingPacketSeen(Pkt(P_CONTROL_V1, 9));
  ASSERT_TRUE(ctl.id.has_value());
  EXPECT_EQ(*ctl.id, 9u);
  ASSERT_TRUE(ctl.acks.has_value());
  EXPECT_TRUE(ctl.acks->empty());
}

TEST(AckSet, HoldsEightAndHandsOutFourLowestFirst) {
  ackSet s;
  EXPECT_TRUE(s.sorted().empty());
  EXPECT_TRUE(s.nextToACK().empty());
  s.maybeAdd(std::nullopt);
  EXPECT_EQ(s.Len(), 0u);
  for (PacketID id : {8u, 3u, 1u, 7u, 2u, 6u, 5u, 4u}) s.maybeAdd(id);
  s.maybeAdd(3);  // already there
  s.maybeAdd(9);  // ninth: not recorded
  EXPECT_EQ(s.Len(), 8u);
  EXPECT_EQ(s.sorted(), (std::vector<PacketID>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(s.nextToACK(), (std::vector<PacketID>{1, 2, 3, 4}));
  EXPECT_EQ(s.nextToACK(), (std::vector<PacketID>{5, 6, 7, 8}));
  EXPECT_EQ(s.Len(), 0u);
  s.maybeAdd(9);  // room again
  EXPECT_EQ(s.sorted(), (std::vector<PacketID>{9}));
}

TEST(FormatDuration, CompactForms) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {20ms, "20ms"}, {1ns, "1ns"}, {1500ns, "1.5µs"}, {1500us, "1.5ms"}, {2s, "2s"}, {90s, "1m30s"}, {0ns, "0s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text);
}
