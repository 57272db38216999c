#pragma once
// The OpenVPN packet as it travels between the workers, and its wire format.
// Multi-byte numbers on the wire are big-endian.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ovcore/internal/model/logger.hpp"

namespace ovcore::model {

using Opcode = uint8_t;
inline constexpr Opcode P_CONTROL_HARD_RESET_CLIENT_V1 = 1;
inline constexpr Opcode P_CONTROL_HARD_RESET_SERVER_V1 = 2;
inline constexpr Opcode P_CONTROL_SOFT_RESET_V1 = 3;
inline constexpr Opcode P_CONTROL_V1 = 4;
inline constexpr Opcode P_ACK_V1 = 5;
inline constexpr Opcode P_DATA_V1 = 6;
inline constexpr Opcode P_CONTROL_HARD_RESET_CLIENT_V2 = 7;
inline constexpr Opcode P_CONTROL_HARD_RESET_SERVER_V2 = 8;
inline constexpr Opcode P_DATA_V2 = 9;

bool OpcodeIsControl(Opcode op);
bool OpcodeIsData(Opcode op);
std::string_view OpcodeString(Opcode op);  // "P_UNKNOWN" outside the table

using SessionID = std::array<uint8_t, 8>;
using PacketID = uint32_t;
using PeerID = std::array<uint8_t, 3>;

enum class Direction : int;  // model/vocabulary.hpp

// Immutable shared bytes with a window into them. Copies share the storage, so
// a parsed packet's payload is a view of the raw buffer it came from and the
// raw buffer lives as long as any view of it.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::vector<uint8_t> bytes)
      : store_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))), off_(0), len_(store_->size()) {}
  Buffer(std::shared_ptr<const std::vector<uint8_t>> store, size_t off, size_t len)
      : store_(std::move(store)), off_(off), len_(len) {}

  std::span<const uint8_t> span() const {
    return store_ ? std::span<const uint8_t>(store_->data() + off_, len_) : std::span<const uint8_t>{};
  }
  const uint8_t* data() const { return span().data(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::vector<uint8_t> ToVector() const { auto s = span(); return {s.begin(), s.end()}; }
  // The bytes from `off` on (empty when off is past the end), sharing the storage.
  Buffer Sub(size_t off) const {
    if (off > len_) off = len_;
    return Buffer(store_, off_ + off, len_ - off);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> store_;
  size_t off_ = 0;
  size_t len_ = 0;
};

inline const base::Error ErrPacketTooShort = base::Error::New("openvpn: packet too short");
inline const base::Error ErrEmptyPayload = base::Error::New("openvpn: empty payload");
inline const base::Error ErrParsePacket = base::Error::New("openvpn: packet parse error");
inline const base::Error ErrMarshalPacket = base::Error::New("cannot marshal packet");

struct Packet {
  Opcode opcode = 0;
  uint8_t keyID = 0;  // only the low 3 bits reach the wire
  PeerID peerID{};    // P_DATA_V2 only
  SessionID localSessionID{};
  std::vector<PacketID> acks;
  SessionID remoteSessionID{};  // on the wire only when acks is not empty
  PacketID id = 0;              // absent on the wire for P_ACK_V1
  Buffer payload;

  bool IsControl() const { return OpcodeIsControl(opcode); }
  bool IsData() const { return OpcodeIsData(opcode); }
  // Serialises the packet; a P_DATA_V2 packet is its payload alone (the data
  // channel puts the whole wire image there), every other opcode uses the
  // control/ACK layout. More than 255 ACKs fail with "cannot marshal packet:
  // too many ACKs".
  base::Result<std::vector<uint8_t>> Bytes() const;
  // One debug line: "> P_CONTROL_V1 {id=1, acks=[1 2]} localID=<hex> remoteID=<hex> [n bytes]"
  // ("<" incoming, ">" outgoing); any other direction warns "wrong direction: N".
  void Log(Logger& logger, Direction direction) const;
};

// A packet with the given opcode, key id and payload; everything else zero and
// an empty ACK list.
Packet NewPacket(Opcode opcode, uint8_t keyID, Buffer payload);

// Parses one raw packet (no length prefix). The payload is a view of `raw`,
// nothing is copied. Errors: ErrPacketTooShort itself (fewer than 2 bytes, or a
// P_DATA_V2 shorter than 4), or ErrParsePacket wrapped as "<sentinel>: bad
// sessionID|bad ack|cannot parse ack id|bad remote sessionID|bad packetID: EOF"
// ("unexpected EOF" when the field was cut short). Opcodes that are neither
// control nor P_ACK_V1 (P_UNKNOWN included) parse as data: payload from byte 1,
// or byte 4 for P_DATA_V2 after the 3-byte peer id.
base::Result<Packet> ParsePacket(Buffer raw);
inline base::Result<Packet> ParsePacket(std::vector<uint8_t> raw) { return ParsePacket(Buffer(std::move(raw))); }

}  // namespace ovcore::model
