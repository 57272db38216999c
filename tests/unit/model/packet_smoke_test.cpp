/*
 * Sends one control packet through Bytes and ParsePacket and expects its id, ack list and payload
 * to come back unchanged.
 */
#include <gtest/gtest.h>

#include "ovcore/internal/model/packet.hpp"

using namespace ovcore::model;

TEST(PacketSmoke, ControlRoundTrip) {
  Packet p = NewPacket(P_CONTROL_V1, 0, Buffer(std::vector<uint8_t>{1, 2, 3}));
  p.acks = {7};
  p.id = 42;
  auto raw = p.Bytes();
  ASSERT_TRUE(raw);
  auto back = ParsePacket(*raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 42u);
  EXPECT_EQ(back->acks, std::vector<PacketID>{7});
  EXPECT_EQ(back->payload.ToVector(), (std::vector<uint8_t>{1, 2, 3}));
}
