/*
 * Converts packets between wire bytes and the Packet struct, and logs them. ParsePacket splits the
 * first byte into opcode and key id, then hands control and ACK packets to
 * parseControlOrACKPacket, while other opcodes keep the remaining bytes as payload. Packet::Bytes
 * writes the same control/ACK field order that the parser reads, so a change to one side needs the
 * matching change in the other.
 */
#include "ovcore/internal/model/packet.hpp"

#include <fmt/ranges.h>

#include "ovcore/internal/bytesx/bytesx.hpp"
#include "ovcore/internal/model/vocabulary.hpp"

namespace ovcore::model {

using base::Errorf;
using base::Result;

// P_ACK_V1 does not count as control, so the parser tests for it separately wherever both share a
// layout.
bool OpcodeIsControl(Opcode op) {
  switch (op) {
    case P_CONTROL_HARD_RESET_CLIENT_V1:
    case P_CONTROL_HARD_RESET_SERVER_V1:
    case P_CONTROL_SOFT_RESET_V1:
    case P_CONTROL_V1:
    case P_CONTROL_HARD_RESET_CLIENT_V2:
    case P_CONTROL_HARD_RESET_SERVER_V2:
      return true;
    default:
      return false;
  }
}

bool OpcodeIsData(Opcode op) { return op == P_DATA_V1 || op == P_DATA_V2; }

std::string_view OpcodeString(Opcode op) {
  switch (op) {
    case P_CONTROL_HARD_RESET_CLIENT_V1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case P_CONTROL_HARD_RESET_SERVER_V1: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case P_CONTROL_SOFT_RESET_V1: return "P_CONTROL_SOFT_RESET_V1";
    case P_CONTROL_V1: return "P_CONTROL_V1";
    case P_ACK_V1: return "P_ACK_V1";
    case P_DATA_V1: return "P_DATA_V1";
    case P_CONTROL_HARD_RESET_CLIENT_V2: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case P_CONTROL_HARD_RESET_SERVER_V2: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case P_DATA_V2: return "P_DATA_V2";
    default: return "P_UNKNOWN";
  }
}

Packet NewPacket(Opcode opcode, uint8_t keyID, Buffer payload) {
  Packet p;
  p.opcode = opcode;
  p.keyID = keyID;
  p.payload = std::move(payload);
  return p;
}

namespace {

Result<Packet> parseControlOrACKPacket(Opcode opcode, uint8_t keyID, const Buffer& rest) {
  const auto& E = ErrParsePacket;
  if (rest.empty()) return ErrEmptyPayload;
  if (!OpcodeIsControl(opcode) && opcode != P_ACK_V1)
    return Errorf(E, "{}: {}", E.Text(), "expected control/ack packet");
  Packet p;
  p.opcode = opcode;
  p.keyID = keyID;
  bytesx::Reader r(rest.span());

  auto sid = r.ReadFull(8);
  if (!sid) return Errorf(E, "{}: bad sessionID: {}", E.Text(), sid.error().Text());
  std::copy(sid->begin(), sid->end(), p.localSessionID.begin());

  auto n = r.ReadByte();
  if (!n) return Errorf(E, "{}: bad ack: {}", E.Text(), n.error().Text());
  p.acks.reserve(*n);
  for (int i = 0; i < *n; i++) {
    auto id = bytesx::ReadUint32(r);
    if (!id) return Errorf(E, "{}: cannot parse ack id: {}", E.Text(), id.error().Text());
    p.acks.push_back(*id);
  }
  // The remote session id is present only after a non-empty ACK list. Reading it regardless would
  // swallow the packet id and the start of the payload.
  if (*n > 0) {
    auto rsid = r.ReadFull(8);
    if (!rsid) return Errorf(E, "{}: bad remote sessionID: {}", E.Text(), rsid.error().Text());
    std::copy(rsid->begin(), rsid->end(), p.remoteSessionID.begin());
  }
  if (opcode != P_ACK_V1) {
    auto id = bytesx::ReadUint32(r);
    if (!id) return Errorf(E, "{}: bad packetID: {}", E.Text(), id.error().Text());
    p.id = *id;
  }
  // What the reader has consumed is the payload's offset in rest. A P_CONTROL_V1 with 2 ACKs uses
  // 8 + 1 + 8 + 8 + 4 = 29 bytes, so its payload starts at 29.
  p.payload = rest.Sub(rest.size() - r.Remaining());
  return p;
}

}  // namespace

Result<Packet> ParsePacket(Buffer raw) {
  if (raw.size() < 2) return ErrPacketTooShort;
  // The opcode is the high five bits and the key id the low three: 0x21 gives opcode 4 and key id
  // 1.
  const Opcode opcode = raw.data()[0] >> 3;
  const uint8_t keyID = raw.data()[0] & 0x07;
  Packet p;
  size_t restStart = 1;
  if (opcode == P_DATA_V2) {
    if (raw.size() < 4) return ErrPacketTooShort;
    std::copy(raw.data() + 1, raw.data() + 4, p.peerID.begin());
    restStart = 4;
  }
  Buffer rest = raw.Sub(restStart);
  if (OpcodeIsControl(opcode) || opcode == P_ACK_V1) return parseControlOrACKPacket(opcode, keyID, rest);
  p.opcode = opcode;
  p.keyID = keyID;
  p.payload = std::move(rest);
  return p;
}

Result<std::vector<uint8_t>> Packet::Bytes() const {
  // No header is added here, so opcode, keyID and peerID have no effect on the output. ParsePacket
  // strips the header and peer id from such a packet, so its result does not serialise back to the
  // raw bytes.
  if (opcode == P_DATA_V2) return payload.ToVector();
  // The count goes out as a single byte; 256 would be written as 0 and the ids after it misread.
  if (acks.size() > 255) return Errorf(ErrMarshalPacket, "{}: too many ACKs", ErrMarshalPacket.Text());
  std::vector<uint8_t> out;
  out.reserve(1 + 8 + 1 + 4 * acks.size() + 8 + 4 + payload.size());
  // The mask keeps a key id above 7 from spilling into the opcode bits: opcode 4 with key id 9
  // gives 0x21.
  out.push_back(uint8_t(opcode << 3) | (keyID & 0x07));
  out.insert(out.end(), localSessionID.begin(), localSessionID.end());
  out.push_back(uint8_t(acks.size()));
  for (PacketID id : acks) bytesx::WriteUint32(out, id);
  if (!acks.empty()) out.insert(out.end(), remoteSessionID.begin(), remoteSessionID.end());
  if (opcode != P_ACK_V1) bytesx::WriteUint32(out, id);
  auto pl = payload.span();
  out.insert(out.end(), pl.begin(), pl.end());
  return out;
}

// The direction is checked before the debug setting, so a wrong one is warned about even when
// Debug records are off.
void Packet::Log(Logger& logger, Direction direction) const {
  std::string_view arrow;
  switch (direction) {
    case DirectionIncoming: arrow = "<"; break;
    case DirectionOutgoing: arrow = ">"; break;
    default:
      logger.Warnf("wrong direction: {}", static_cast<int>(direction));
      return;
  }
  // Debugf checks this too, but its arguments, including the hex texts, would already have been
  // built by then.
  if (!logger.DebugEnabled()) return;
  logger.Debugf("{} {} {{id={}, acks=[{}]}} localID={} remoteID={} [{} bytes]", arrow, OpcodeString(opcode), id,
                fmt::join(acks, " "), bytesx::Hex(localSessionID), bytesx::Hex(remoteSessionID), payload.size());
}

}  // namespace ovcore::model
