/*
 * Checks how the receiver turns packets that arrive late, twice or out of order into one stream in
 * id order. Two tests work on the buffer directly, calling MaybeInsertIncoming and then
 * NextIncomingSequence; the others go through HandleIncoming, whose result tells what was
 * delivered, whether the packet was dropped, and in `seen` what to acknowledge and which ACKs
 * arrived. The last consumed id and the held packets persist between calls, so each test or case
 * starts with a receiver of its own.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ovcore/internal/reliabletransport/receiver.hpp"

using namespace ovcore::reliabletransport;
using namespace reliabletest;
using namespace ovcore::model;

namespace {

std::vector<PacketID> Ids(const std::vector<Packet>& ps) {
  std::vector<PacketID> out;
  for (auto& p : ps) out.push_back(p.id);
  return out;
}

}  // namespace

TEST(ReliableReceiver, DeliversInOrderOnceAcrossGapsAndDuplicates) {
  struct Case {
    std::string name;
    PacketID start;                             // lastConsumed before the first arrival
    std::vector<PacketID> arrivals;             // one insert + NextIncomingSequence each
    std::vector<std::vector<PacketID>> batches;  // what each arrival releases
    size_t left;                                // packets still buffered at the end
  };
  // In the first row 2 and 3 are held because 1 is missing, and the arrival of 1 releases all
  // three at once. The last row starts one below the largest id: 0xffffffff is next, and adding
  // one to it gives 0, which is then deliverable.
  const std::vector<Case> cases = {
      {"gap closed last", 0, {2, 3, 1}, {{}, {}, {1, 2, 3}}, 0},
      {"duplicate after delivery", 0, {1, 1, 2}, {{1}, {}, {2}}, 0},
      {"duplicate behind a gap", 0, {1, 3, 3, 2}, {{1}, {}, {}, {2, 3}}, 0},
      {"old packet", 5, {3, 6}, {{}, {6}}, 0},
      {"id 0 is never deliverable first", 0, {0, 1}, {{}, {1}}, 0},
      {"gap stays open", 0, {1, 3, 4}, {{1}, {}, {}}, 2},
      {"wraps after the largest id", 0xfffffffe, {0xffffffff, 0}, {{0xffffffff}, {0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reliableReceiver r(std::make_shared<testsupport::CaptureLogger>());
    // The next deliverable id is the start plus one: from 5, packet 3 is old and 6 goes up at
    // once.
    r.setLastConsumedForTest(c.start);
    for (size_t i = 0; i < c.arrivals.size(); i++) {
      // Insertion reports true for old packets and copies as well; only the released batch and the
      // final length show that they were discarded.
      ASSERT_TRUE(r.MaybeInsertIncoming(Pkt(P_CONTROL_V1, c.arrivals[i])));
      EXPECT_EQ(Ids(r.NextIncomingSequence()), c.batches[i]) << "arrival " << i;
    }
    EXPECT_EQ(r.Len(), c.left);
  }
}

TEST(ReliableReceiver, ThirteenthPacketBehindAGapIsRefused) {
  auto logger = std::make_shared<testsupport::CaptureLogger>();
  auto sm = NewSession(logger);
  reliableReceiver r(logger);
  // Ids 2 to 13 are twelve packets, all held because 1 has not come.
  for (PacketID id = 2; id <= 13; id++) {
    auto res = r.HandleIncoming(FromServer(*sm, P_CONTROL_V1, id), "w", *sm);
    EXPECT_FALSE(res.dropped);
    EXPECT_TRUE(res.deliver.empty());
  }
  EXPECT_EQ(r.Len(), 12u);
  EXPECT_TRUE(logger->messages("warn").empty());
  auto res = r.HandleIncoming(FromServer(*sm, P_CONTROL_V1, 14, {7}), "w", *sm);
  EXPECT_TRUE(res.dropped);
  EXPECT_EQ(r.Len(), 12u);
  EXPECT_EQ(logger->messages("warn"), std::vector<std::string>{"dropping packet, buffer full with len 12"});
  // Refused, so not acknowledged (the peer keeps it and sends it again); its ACKs still count.
  ASSERT_TRUE(res.seen);
  EXPECT_FALSE(res.seen->id.has_value());
  EXPECT_EQ(res.seen->acks, std::optional<std::vector<PacketID>>(std::vector<PacketID>{7}));
  // Once the gap closes, everything held goes up and 14 fits again.
  EXPECT_EQ(r.HandleIncoming(FromServer(*sm, P_CONTROL_V1, 1), "w", *sm).deliver.size(), 13u);
  EXPECT_EQ(Ids(r.HandleIncoming(FromServer(*sm, P_CONTROL_V1, 14), "w", *sm).deliver), std::vector<PacketID>{14});
}

TEST(ReliableReceiver, CopiesTakeNoRoomBehindAGap) {
  auto logger = std::make_shared<testsupport::CaptureLogger>();
  reliableReceiver r(logger);
  ASSERT_TRUE(r.MaybeInsertIncoming(Pkt(P_CONTROL_V1, 1)));
  EXPECT_EQ(Ids(r.NextIncomingSequence()), std::vector<PacketID>{1});
  // Retransmitted copies of held (3..8) and delivered (1) packets, many times over.
  for (int round = 0; round < 5; round++) {
    // Each round offers 1, already delivered, and 3 to 8, with 2 still missing. That is 35
    // insertions in total, yet only the six distinct ids above the gap may occupy the buffer.
    for (PacketID id : {1u, 3u, 4u, 5u, 6u, 7u, 8u}) {
      EXPECT_TRUE(r.MaybeInsertIncoming(Pkt(P_CONTROL_V1, id)));
      EXPECT_TRUE(r.NextIncomingSequence().empty());
    }
  }
  EXPECT_EQ(r.Len(), 6u);
  EXPECT_TRUE(logger->messages("warn").empty());
  ASSERT_TRUE(r.MaybeInsertIncoming(Pkt(P_CONTROL_V1, 2)));
  EXPECT_EQ(Ids(r.NextIncomingSequence()), (std::vector<PacketID>{2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(r.Len(), 0u);
}

TEST(ReliableReceiver, OnlyControlV1GoesUpAndAckOnlyIsNotAcknowledged) {
  auto logger = std::make_shared<testsupport::CaptureLogger>();
  auto sm = NewSession(logger);
  reliableReceiver r(logger);

  // A hard reset is acknowledged under its id 0 but brings nothing for the layer above. Comparing
  // optionals keeps id 0 apart from no id at all.
  auto reset = r.HandleIncoming(FromServer(*sm, P_CONTROL_HARD_RESET_SERVER_V2, 0), "w", *sm);
  ASSERT_TRUE(reset.seen);
  EXPECT_EQ(reset.seen->id, std::optional<PacketID>(0));
  EXPECT_TRUE(reset.deliver.empty());

  // This packet also has id 0, yet its record carries no id: answering an ACK with an ACK would
  // never end.
  auto ack = r.HandleIncoming(FromServer(*sm, P_ACK_V1, 0, {1, 2}), "w", *sm);
  ASSERT_TRUE(ack.seen);
  EXPECT_FALSE(ack.seen->id.has_value());
  EXPECT_EQ(ack.seen->acks, std::optional<std::vector<PacketID>>(std::vector<PacketID>{1, 2}));
  EXPECT_TRUE(ack.deliver.empty());

  // Uses id 1 without consuming it: the packet is neither delivered nor buffered, and the control
  // packet with the same id below still goes up.
  auto soft = r.HandleIncoming(FromServer(*sm, P_CONTROL_SOFT_RESET_V1, 1), "w", *sm);
  ASSERT_TRUE(soft.seen);
  EXPECT_TRUE(soft.deliver.empty());
  EXPECT_EQ(r.Len(), 0u);

  auto ctl = r.HandleIncoming(FromServer(*sm, P_CONTROL_V1, 1, {}, "hello"), "w", *sm);
  ASSERT_TRUE(ctl.seen);
  ASSERT_EQ(ctl.deliver.size(), 1u);
  EXPECT_EQ(PayloadText(ctl.deliver[0]), "hello");
}

TEST(IncomingSanityChecks, SessionIds) {
  auto logger = std::make_shared<testsupport::CaptureLogger>();
  auto sm = NewSession(logger);
  // A session that has not learned the server's id, so the expected id in its warning is empty.
  auto unset = NewSession(logger, nullptr);
  const SessionID other{1, 2, 3, 4, 5, 6, 7, 8};
  const std::string localHex = ovcore::bytesx::Hex(sm->LocalSessionID());

  struct Case {
    std::string name;
    const ovcore::session::Manager* session;
    SessionID local;   // the packet's LocalSessionID
    SessionID remote;  // the packet's RemoteSessionID
    std::vector<PacketID> acks;
    bool pass;
    std::string warning;
  };
  // The remote id is compared only when the packet carries ACKs, so the same foreign id passes
  // without them and fails with them.
  const std::vector<Case> cases = {
      {"right ids without acks", sm.get(), serverID, sm->LocalSessionID(), {}, true, ""},
      {"right ids with acks", sm.get(), serverID, sm->LocalSessionID(), {1}, true, ""},
      {"remote id not compared without acks", sm.get(), serverID, other, {}, true, ""},
      {"wrong server id without acks", sm.get(), other, sm->LocalSessionID(), {}, false,
       "w: packet with invalid LocalSessionID: got 0102030405060708; expected aabbccdd01020304"},
      {"server id not yet known", unset.get(), serverID, sm->LocalSessionID(), {}, false,
       "w: packet with invalid LocalSessionID: got aabbccdd01020304; expected "},
      {"acks for another client session", sm.get(), serverID, other, {1}, false,
       "w: packet with invalid RemoteSessionID: got 0102030405060708; expected " + localHex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The logger is shared by the cases, and the HandleIncoming call at the end of each can log
    // again.
    logger->clear();
    auto p = Pkt(P_CONTROL_V1, 1, c.acks);
    p.localSessionID = c.local;
    p.remoteSessionID = c.remote;
    EXPECT_EQ(incomingSanityChecks(*logger, "w", p, *c.session), c.pass);
    auto warnings = logger->messages("warn");
    if (c.pass) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
    // A refused packet is not even recorded for acknowledgement.
    reliableReceiver r(logger);
    EXPECT_EQ(r.HandleIncoming(p, "w", *c.session).seen.has_value(), c.pass);
  }
}
