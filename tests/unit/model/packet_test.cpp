/*
 * Pins the packet wire format from both sides, along with opcode classification, parse errors, log
 * lines and the text forms of states and directions. Bytes writes a control packet as one byte of
 * opcode and key id, the local session id, an ack count, the acks, the remote session id if there
 * are acks, the packet id and the payload; an ACK has no packet id. ParsePacket reads that layout
 * back, while data packets have a shorter header. Most tests walk a table of cases under
 * SCOPED_TRACE, so a failure names its case.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/model/vocabulary.hpp"
#include "support/capture_logger.hpp"

using namespace ovcore::model;
using Bytes = std::vector<uint8_t>;

namespace {

// Joins the pieces in order, so that a wire image can be written field by field in the tables
// below; an empty piece adds nothing.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// All sixteen bytes of the two ids differ, so swapped ids or a shifted offset cannot compare equal
// by accident.
const SessionID kLocal{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const SessionID kRemote{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
const Bytes kLocalB(kLocal.begin(), kLocal.end());
const Bytes kRemoteB(kRemote.begin(), kRemote.end());

}  // namespace

TEST(Opcode, TextFormAndClassification) {
  struct Case {
    // A plain int lets the table hold values that have no named opcode; the loop casts them.
    int op;
    std::string text;
    bool control, data;
  };
  // Opcode 5, the ACK, is neither control nor data, so code that branches on those two must handle
  // it separately. 10 is the first value past the named ones, 31 is the largest that fits the five
  // opcode bits of the first byte, and 255 can never come from a parsed packet.
  const Case cases[] = {
      {0, "P_UNKNOWN", false, false},
      {1, "P_CONTROL_HARD_RESET_CLIENT_V1", true, false},
      {2, "P_CONTROL_HARD_RESET_SERVER_V1", true, false},
      {3, "P_CONTROL_SOFT_RESET_V1", true, false},
      {4, "P_CONTROL_V1", true, false},
      {5, "P_ACK_V1", false, false},
      {6, "P_DATA_V1", false, true},
      {7, "P_CONTROL_HARD_RESET_CLIENT_V2", true, false},
      {8, "P_CONTROL_HARD_RESET_SERVER_V2", true, false},
      {9, "P_DATA_V2", false, true},
      {10, "P_UNKNOWN", false, false},
      {31, "P_UNKNOWN", false, false},
      {255, "P_UNKNOWN", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const auto op = static_cast<Opcode>(c.op);
    EXPECT_EQ(OpcodeString(op), c.text);
    EXPECT_EQ(OpcodeIsControl(op), c.control);
    EXPECT_EQ(OpcodeIsData(op), c.data);
    // The packet's own methods must agree with the free functions for every opcode, unknown ones
    // included.
    Packet p = NewPacket(op, 0, Buffer());
    EXPECT_EQ(p.IsControl(), c.control);
    EXPECT_EQ(p.IsData(), c.data);
  }
}

TEST(Packet, NewPacketZeroesEverythingElse) {
  Packet p = NewPacket(P_CONTROL_V1, 5, Buffer(Bytes{1, 2}));
  EXPECT_EQ(p.opcode, P_CONTROL_V1);
  EXPECT_EQ(p.keyID, 5);
  EXPECT_EQ(p.peerID, (PeerID{}));
  EXPECT_EQ(p.localSessionID, SessionID{});
  EXPECT_EQ(p.remoteSessionID, SessionID{});
  EXPECT_TRUE(p.acks.empty());
  EXPECT_EQ(p.id, 0u);
  EXPECT_EQ(p.payload.ToVector(), (Bytes{1, 2}));
}

// Exact wire images of control and ACK packets, and the way back.
TEST(Packet, ControlAndAckWireFormat) {
  struct Case {
    std::string name;
    Opcode op;
    uint8_t keyID;
    std::vector<PacketID> acks;
    PacketID id;
    Bytes payload;
    Bytes wire;
  };
  // The first byte is the opcode shifted left by three, with the key id in the low three bits:
  // P_CONTROL_V1 with key id 7 gives 4 * 8 + 7 = 0x27. Key id 0x0a is cut to 2 and gives 0x22.
  // Packet ids and acks are four bytes, most significant first. The ACK cases set id 77 to show
  // that it never reaches the wire.
  const Case cases[] = {
      {"hard reset, no acks", P_CONTROL_HARD_RESET_CLIENT_V2, 0, {}, 0, {},
       Cat({{0x38}, kLocalB, {0x00}, {0, 0, 0, 0}})},
      {"control, key id 7, one ack, payload", P_CONTROL_V1, 7, {0x01020304}, 9, {0xde, 0xad},
       Cat({{0x27}, kLocalB, {0x01, 1, 2, 3, 4}, kRemoteB, {0, 0, 0, 9}, {0xde, 0xad}})},
      {"key id masked to 3 bits", P_CONTROL_V1, 0x0a, {}, 0xfffffffe, {},
       Cat({{0x22}, kLocalB, {0x00}, {0xff, 0xff, 0xff, 0xfe}})},
      {"ack without acks", P_ACK_V1, 0, {}, 77, {}, Cat({{0x28}, kLocalB, {0x00}})},
      {"ack with three acks", P_ACK_V1, 1, {1, 2, 0xffffffff}, 77, {},
       Cat({{0x29}, kLocalB, {0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0xff, 0xff, 0xff, 0xff}, kRemoteB})},
      {"soft reset with payload", P_CONTROL_SOFT_RESET_V1, 2, {5, 6}, 3, {0x01},
       Cat({{0x1a}, kLocalB, {0x02, 0, 0, 0, 5, 0, 0, 0, 6}, kRemoteB, {0, 0, 0, 3}, {0x01}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p = NewPacket(c.op, c.keyID, Buffer(c.payload));
    // Both session ids are set in every case, even without acks, so the comparison proves that the
    // remote id is left out when the ack list is empty.
    p.localSessionID = kLocal;
    p.remoteSessionID = kRemote;
    p.acks = c.acks;
    p.id = c.id;
    auto wire = p.Bytes();
    ASSERT_TRUE(wire) << wire.error().Text();
    EXPECT_EQ(*wire, c.wire);

    auto back = ParsePacket(*wire);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->opcode, c.op);
    // The packet keeps the key id it was given and only the wire form is masked, so 0x0a comes
    // back as 2.
    EXPECT_EQ(back->keyID, c.keyID & 7);
    EXPECT_EQ(back->localSessionID, kLocal);
    EXPECT_EQ(back->acks, c.acks);
    // Not carried: the remote id without acks, the id of an ACK, the peer id.
    EXPECT_EQ(back->remoteSessionID, c.acks.empty() ? SessionID{} : kRemote);
    EXPECT_EQ(back->id, c.op == P_ACK_V1 ? 0 : c.id);
    EXPECT_EQ(back->peerID, PeerID{});
    EXPECT_EQ(back->payload.ToVector(), c.payload);
  }
}

TEST(Packet, ParsedPayloadIsAViewOfTheRawBuffer) {
  // The control payload starts at 14: one first byte, eight of session id, one ack count and four
  // of packet id. In P_DATA_V2 it starts at 4, after the first byte and three of peer id.
  const Bytes ctl = Cat({{0x20}, kLocalB, {0x00}, {0, 0, 0, 1}, {0x61, 0x62}});
  const Bytes data = {0x48, 0x00, 0x00, 0x07, 0x61, 0x62, 0x63};
  for (const auto& [raw_bytes, offset] : {std::pair{ctl, size_t{14}}, std::pair{data, size_t{4}}}) {
    Buffer raw(raw_bytes);
    auto p = ParsePacket(raw);
    ASSERT_TRUE(p);
    // Comparing addresses rather than contents is what shows that the payload was not copied out
    // of the raw buffer.
    EXPECT_EQ(p->payload.data(), raw.data() + offset);
    EXPECT_EQ(p->payload.size(), raw.size() - offset);
  }
}

TEST(Packet, ParseValidEdgeCases) {
  struct Case {
    std::string name;
    Bytes raw;
    Opcode op;
    uint8_t keyID;
    PeerID peer;
    std::vector<PacketID> acks;
    SessionID remote;
    PacketID id;
    Bytes payload;
  };
  // The first byte splits into opcode and key id: 0x4b is 9 * 8 + 3, P_DATA_V2 with key id 3, and
  // the next three bytes are its peer id. P_DATA_V1 and opcodes without a name have no further
  // header, so everything after the first byte is payload. An unknown opcode is therefore not a
  // parse error, and callers must check for it themselves.
  const Case cases[] = {
      {"two bytes of P_DATA_V1", {0x31, 0xaa}, P_DATA_V1, 1, {}, {}, {}, 0, {0xaa}},
      {"P_DATA_V2 of exactly 4 bytes", {0x4b, 0x01, 0x02, 0x03}, P_DATA_V2, 3, {1, 2, 3}, {}, {}, 0, {}},
      {"P_DATA_V2 with payload", {0x48, 0, 0, 9, 0x10, 0x20}, P_DATA_V2, 0, {0, 0, 9}, {}, {}, 0, {0x10, 0x20}},
      {"opcode 0", {0x00, 0x01, 0x02}, 0, 0, {}, {}, {}, 0, {0x01, 0x02}},
      {"opcode 10", {0x50, 0xff}, 10, 0, {}, {}, {}, 0, {0xff}},
      {"opcode 31, key id 7", {0xff, 0x00}, 31, 7, {}, {}, {}, 0, {0x00}},
      {"ACK of 10 bytes", Cat({{0x28}, kLocalB, {0x00}}), P_ACK_V1, 0, {}, {}, {}, 0, {}},
      {"ACK with payload after the remote id", Cat({{0x28}, kLocalB, {0x01, 0, 0, 0, 4}, kRemoteB, {0x99}}),
       P_ACK_V1, 0, {}, {4}, kRemote, 0, {0x99}},
      // With no acks the next bytes are the packet id, then the payload.
      {"control, no acks: would-be remote id is id and payload", Cat({{0x20}, kLocalB, {0x00}, kRemoteB}),
       P_CONTROL_V1, 0, {}, {}, {}, 0xa1a2a3a4, {0xa5, 0xa6, 0xa7, 0xa8}},
      {"server hard reset", Cat({{0x40}, kLocalB, {0x01, 0, 0, 0, 0}, kRemoteB, {0, 0, 0, 0}}),
       P_CONTROL_HARD_RESET_SERVER_V2, 0, {}, {0}, kRemote, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParsePacket(c.raw);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->opcode, c.op);
    EXPECT_EQ(p->keyID, c.keyID);
    EXPECT_EQ(p->peerID, c.peer);
    EXPECT_EQ(p->acks, c.acks);
    EXPECT_EQ(p->remoteSessionID, c.remote);
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->payload.ToVector(), c.payload);
    // Outside control and ACK packets no session id is read, so the field must keep its zero
    // value.
    if (!p->IsControl() && p->opcode != P_ACK_V1) {
      EXPECT_EQ(p->localSessionID, SessionID{});
    }
  }
}

TEST(Packet, ParseErrors) {
  struct Case {
    std::string name;
    Bytes raw;
    std::string text;
  };
  const std::string parse = "openvpn: packet parse error: ";
  // Two length checks come first: at least 2 bytes for any packet, and at least 4 for P_DATA_V2.
  // After them the message names the field that failed. "EOF" means no byte was left where the
  // field starts, "unexpected EOF" that it was cut short: with two acks announced and five bytes
  // there, the first ack takes four and the second finds one.
  const Case cases[] = {
      {"empty", {}, "openvpn: packet too short"},
      {"one byte", {0x20}, "openvpn: packet too short"},
      {"P_DATA_V2 of 2 bytes", {0x48, 0x01}, "openvpn: packet too short"},
      {"P_DATA_V2 of 3 bytes", {0x48, 0x01, 0x02}, "openvpn: packet too short"},
      {"session id cut short", {0x20, 0x11, 0x12}, parse + "bad sessionID: unexpected EOF"},
      {"no ack count (9 bytes)", Cat({{0x20}, kLocalB}), parse + "bad ack: EOF"},
      {"ACK without ack count", Cat({{0x28}, kLocalB}), parse + "bad ack: EOF"},
      {"two acks announced, none there", Cat({{0x20}, kLocalB, {0x02}}), parse + "cannot parse ack id: EOF"},
      {"two acks announced, 5 bytes there", Cat({{0x20}, kLocalB, {0x02, 0, 0, 0, 1, 0}}),
       parse + "cannot parse ack id: unexpected EOF"},
      {"no remote session id", Cat({{0x28}, kLocalB, {0x01, 0, 0, 0, 1}}), parse + "bad remote sessionID: EOF"},
      {"remote session id cut short", Cat({{0x20}, kLocalB, {0x01, 0, 0, 0, 1, 0xa1, 0xa2, 0xa3}}),
       parse + "bad remote sessionID: unexpected EOF"},
      {"no packet id", Cat({{0x20}, kLocalB, {0x00}}), parse + "bad packetID: EOF"},
      {"packet id cut short", Cat({{0x38}, kLocalB, {0x00, 0x00, 0x01}}), parse + "bad packetID: unexpected EOF"},
      {"no packet id after remote id", Cat({{0x40}, kLocalB, {0x01, 0, 0, 0, 1}, kRemoteB}),
       parse + "bad packetID: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParsePacket(c.raw);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.text);
    // Callers can tell the two kinds apart: a packet under the minimum length gives the sentinel,
    // while failures further in match ErrParsePacket and must not match ErrPacketTooShort.
    if (c.text == "openvpn: packet too short") {
      EXPECT_EQ(p.error(), ErrPacketTooShort);  // the sentinel itself
    } else {
      EXPECT_TRUE(base::Is(p.error(), ErrParsePacket));
      EXPECT_FALSE(base::Is(p.error(), ErrPacketTooShort));
    }
  }
}

TEST(Packet, AckCountLimit) {
  // The ack count travels in a single byte, so 255 is the most it can hold; 256 would wrap to 0
  // and has to be refused instead.
  for (size_t n : {size_t{255}, size_t{256}}) {
    SCOPED_TRACE(n);
    for (Opcode op : {P_ACK_V1, P_CONTROL_V1}) {
      Packet p = NewPacket(op, 0, Buffer());
      for (size_t i = 0; i < n; i++) p.acks.push_back(PacketID(i + 1));
      auto wire = p.Bytes();
      if (n == 255) {
        ASSERT_TRUE(wire);
        // Index 9 is the ack count, behind the first byte and the eight bytes of local session id.
        EXPECT_EQ((*wire)[9], 0xff);
        // The sum is 1038 bytes for an ACK; a control packet adds its four-byte packet id and
        // reaches 1042.
        EXPECT_EQ(wire->size(), 1 + 8 + 1 + 4 * 255 + 8 + (op == P_ACK_V1 ? 0 : 4));
        auto back = ParsePacket(*wire);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->acks, p.acks);
      } else {
        ASSERT_FALSE(wire);
        EXPECT_EQ(wire.error().Text(), "cannot marshal packet: too many ACKs");
        EXPECT_TRUE(base::Is(wire.error(), ErrMarshalPacket));
      }
    }
  }
}

TEST(Packet, DataV2BytesIsThePayloadAlone) {
  // For P_DATA_V2 the payload given to the packet is already the whole wire image, header
  // included: 0x48 is opcode 9 with key id 0, and the peer id is 0, 0, 5.
  const Bytes image = {0x48, 0x00, 0x00, 0x05, 0xca, 0xfe};
  struct Case {
    std::string name;
    uint8_t keyID;
    PeerID peer;
  };
  // The second case contradicts the image in both key id and peer id. The output must still equal
  // the image, so whoever builds the payload must put the right header into it; setting the fields
  // changes nothing.
  const Case cases[] = {{"fields agree", 0, {0, 0, 5}}, {"fields disagree", 6, {9, 9, 9}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p = NewPacket(P_DATA_V2, c.keyID, Buffer(image));
    p.peerID = c.peer;
    p.localSessionID = kLocal;
    p.acks = {1, 2};
    p.id = 3;
    auto wire = p.Bytes();
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, image);
  }
}

TEST(Packet, DataV1IsSentInTheControlLayout) {
  Packet p = NewPacket(P_DATA_V1, 0, Buffer(Bytes{0x77}));
  p.id = 2;
  auto wire = p.Bytes();
  ASSERT_TRUE(wire);
  // 0x30 is opcode 6 with key id 0. Then come the unset session id as eight zeros, an ack count of
  // 0, packet id 2 and the payload byte. ParsePacket reads no such fields for this opcode, so it
  // would take all 14 bytes after the first as payload.
  EXPECT_EQ(*wire, Cat({{0x30}, Bytes(8, 0), {0x00, 0, 0, 0, 2, 0x77}}));
}

TEST(Packet, LogLines) {
  struct Case {
    std::string name;
    Packet packet;
    Direction dir;
    std::string level, line;
  };
  Packet reset = NewPacket(P_CONTROL_HARD_RESET_CLIENT_V2, 0, Buffer());
  reset.localSessionID = kLocal;
  Packet ctl = NewPacket(P_CONTROL_V1, 0, Buffer(Bytes(5, 0)));
  ctl.localSessionID = kLocal;
  ctl.remoteSessionID = kRemote;
  ctl.acks = {1, 2, 3};
  ctl.id = 4;
  // Acks print in brackets with spaces between them, session ids as sixteen hex digits, and an
  // unset id as zeros. Of the payload only the size appears. A direction outside the two named
  // values yields a warning with its number instead of the packet line.
  const Case cases[] = {
      {"first hard reset", reset, DirectionOutgoing, "debug",
       "> P_CONTROL_HARD_RESET_CLIENT_V2 {id=0, acks=[]} localID=1112131415161718 remoteID=0000000000000000 [0 bytes]"},
      {"incoming control", ctl, DirectionIncoming, "debug",
       "< P_CONTROL_V1 {id=4, acks=[1 2 3]} localID=1112131415161718 remoteID=a1a2a3a4a5a6a7a8 [5 bytes]"},
      {"wrong direction", ctl, static_cast<Direction>(2), "warn", "wrong direction: 2"},
      {"negative direction", ctl, static_cast<Direction>(-1), "warn", "wrong direction: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh logger for each case lets the count below prove that one call to Log writes exactly
    // one record.
    testsupport::CaptureLogger log;
    c.packet.Log(log, c.dir);
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].msg, c.line);
  }
}

TEST(Vocabulary, TextForms) {
  // The named states run from -1 to 7; -2 and 8 lie just outside, and both must read as S_INVALID.
  const std::pair<int, std::string> states[] = {
      {-2, "S_INVALID"}, {-1, "S_ERROR"},  {0, "S_UNDEF"},  {1, "S_INITIAL"},         {2, "S_PRE_START"},
      {3, "S_START"},    {4, "S_SENT_KEY"}, {5, "S_GOT_KEY"}, {6, "S_ACTIVE"}, {7, "S_GENERATED_KEYS"},
      {8, "S_INVALID"},
  };
  for (const auto& [v, text] : states) EXPECT_EQ(NegotiationStateString(v), text) << v;
  // The numeric order of the states is part of what is pinned here, so a new state must not be put
  // in where it would upset it.
  EXPECT_LT(S_START, S_GENERATED_KEYS);
  const std::pair<int, std::string> dirs[] = {{0, "read"}, {1, "write"}, {2, "undefined"}, {-1, "undefined"}};
  for (const auto& [v, text] : dirs) EXPECT_EQ(DirectionString(static_cast<Direction>(v)), text) << v;
}
