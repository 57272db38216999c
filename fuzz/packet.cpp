// Fuzz target: ParsePacket must never crash on arbitrary bytes, and whatever it
// accepts must survive Bytes() and a second parse unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ovcore/internal/model/packet.hpp"
#include "oracle.hpp"

using namespace ovcore::model;

namespace {

using fuzzoracle::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Buffer raw(std::vector<uint8_t>(data, data + size));
  auto p = ParsePacket(raw);
  if (!p) {
    // Every failure wraps one of the package's sentinels.
    const auto& e = p.error();
    check(base::Is(e, ErrPacketTooShort) || base::Is(e, ErrParsePacket) || base::Is(e, ErrEmptyPayload));
    return 0;
  }
  check(size >= 2);
  check(p->opcode < 32 && p->keyID < 8);
  check(p->acks.size() <= 255);
  // The payload is the tail of the raw buffer, not a copy.
  check(p->payload.size() <= raw.size());
  check(p->payload.empty() || p->payload.data() == raw.data() + (raw.size() - p->payload.size()));

  auto wire = p->Bytes();
  check(wire.has_value());
  if (p->opcode == P_DATA_V2) {
    check(wire->size() + 4 == size);
    return 0;
  }
  const bool controlOrAck = p->IsControl() || p->opcode == P_ACK_V1;
  if (controlOrAck) {
    // Re-serialising a parsed control or ACK packet gives the input back.
    check(*wire == std::vector<uint8_t>(data, data + size));
  }
  auto back = ParsePacket(*wire);
  check(back.has_value());
  check(back->opcode == p->opcode && back->keyID == p->keyID);
  check(back->localSessionID == p->localSessionID && back->acks == p->acks);
  check(back->payload.ToVector() == p->payload.ToVector() || !controlOrAck);
  if (controlOrAck) {
    check(back->remoteSessionID == p->remoteSessionID && back->id == p->id);
  }
  return 0;
}
