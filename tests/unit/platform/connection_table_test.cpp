// The connection caps: who is kept, who is pushed out, who is refused.
#include "platform/connection_table.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ConnectionTable, ACapPerAddressPushesOutThatAddresssOldestSilentConnection) {
  ConnectionTable table({/*total=*/10, /*perAddress=*/3});
  for (ConnectionTable::Id id = 1; id <= 3; ++id) {
    const auto a = table.Admit(id, "10.0.0.9");
    EXPECT_TRUE(a.admitted);
    EXPECT_FALSE(a.evicted);
  }
  EXPECT_TRUE(table.Admit(4, "10.0.0.1").admitted);  // another address: room for it
  // The fourth from 10.0.0.9 pushes out its first, not the other address's.
  auto a = table.Admit(5, "10.0.0.9");
  EXPECT_TRUE(a.admitted);
  EXPECT_EQ(a.evicted, 1u);
  EXPECT_EQ(table.FromAddress("10.0.0.9"), 3u);
  EXPECT_EQ(table.FromAddress("10.0.0.1"), 1u);
  // A connection being answered is never pushed out: the next oldest silent one goes.
  table.Answering(2);
  a = table.Admit(6, "10.0.0.9");
  EXPECT_EQ(a.evicted, 3u);
  // With all of that address's connections answered, a new one from it is refused.
  table.Answering(5);
  table.Answering(6);
  a = table.Admit(7, "10.0.0.9");
  EXPECT_FALSE(a.admitted);
  EXPECT_FALSE(a.evicted);
  EXPECT_EQ(table.Size(), 4u);
  // An answer written: that connection may go again.
  table.Answered(6);
  a = table.Admit(8, "10.0.0.9");
  EXPECT_TRUE(a.admitted);
  EXPECT_EQ(a.evicted, 6u);
  // An answer ends: room again.
  table.Remove(8);
  EXPECT_TRUE(table.Admit(9, "10.0.0.9").admitted);
}

TEST(ConnectionTable, TheTotalCapPushesOutTheBusiestAddresssOldestSilentConnection) {
  ConnectionTable table({/*total=*/4, /*perAddress=*/3});
  EXPECT_TRUE(table.Admit(1, "scraper").admitted);
  EXPECT_TRUE(table.Admit(2, "scanner").admitted);
  EXPECT_TRUE(table.Admit(3, "scanner").admitted);
  EXPECT_TRUE(table.Admit(4, "other").admitted);
  // The scraper's connection is the oldest, but the scanner holds the most: its oldest goes.
  auto a = table.Admit(5, "scanner");
  EXPECT_EQ(a.evicted, 2u);
  a = table.Admit(6, "new");
  EXPECT_EQ(a.evicted, 3u);
  EXPECT_EQ(table.FromAddress("scraper"), 1u);
  // Every address with one: the oldest of all.
  a = table.Admit(7, "last");
  EXPECT_EQ(a.evicted, 1u);
}

TEST(ConnectionTable, TheTotalCapPushesOutTheOldestSilentConnectionOfAnyAddress) {
  ConnectionTable table({/*total=*/3, /*perAddress=*/3});
  EXPECT_TRUE(table.Admit(1, "a").admitted);
  EXPECT_TRUE(table.Admit(2, "b").admitted);
  EXPECT_TRUE(table.Admit(3, "c").admitted);
  table.Answering(1);
  const auto a = table.Admit(4, "d");
  EXPECT_TRUE(a.admitted);
  EXPECT_EQ(a.evicted, 2u);
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_EQ(table.FromAddress("b"), 0u);
  table.Answering(3);
  table.Answering(4);
  EXPECT_FALSE(table.Admit(5, "e").admitted);
}

TEST(ConnectionTable, RemovingTwiceOrUnknownChangesNothing) {
  ConnectionTable table({2, 2});
  EXPECT_TRUE(table.Admit(1, "a").admitted);
  table.Remove(1);
  table.Remove(1);
  table.Remove(99);
  table.Answering(99);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.FromAddress("a"), 0u);
  // An id already in the table is not taken twice.
  EXPECT_TRUE(table.Admit(2, "a").admitted);
  EXPECT_FALSE(table.Admit(2, "a").admitted);
  EXPECT_EQ(table.Size(), 1u);
}

}  // namespace
}  // namespace platform
