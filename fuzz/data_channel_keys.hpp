#pragma once
// The known keys of the data-channel fuzz target, shared with the corpus maker
// so that its packets decrypt there.
#include <cstdint>

#include "ovcore/internal/datachannel/state.hpp"

namespace fuzzkeys {

inline ovcore::datachannel::keySlot Slot(uint8_t seed) {
  ovcore::datachannel::keySlot s;
  for (size_t i = 0; i < s.size(); i++) s[i] = uint8_t(seed + 13 * i);
  return s;
}

// The peer encrypts and signs with these; the reader decrypts and checks with them.
inline const ovcore::datachannel::keySlot kCipherKey = Slot(0x31), kHMACKey = Slot(0x62);
// The other direction (unused by the reads).
inline const ovcore::datachannel::keySlot kClientCipherKey = Slot(0x93), kClientHMACKey = Slot(0xc4);

inline constexpr int64_t kPeerID = 0x0a0b0c;
inline constexpr uint8_t kHeader[4] = {0x48, 0x0a, 0x0b, 0x0c};  // P_DATA_V2, key 0, the peer id

// The first input byte: bit 0 picks CBC, bits 1-2 the framing ("empty",
// "stub", "lzo-no"), bits 3-4 the mode (0 wire packet, 1 sealed plaintext,
// 2 and 3 round trip).
inline uint8_t Selector(bool cbc, int framing, int mode) { return uint8_t((cbc ? 1 : 0) | framing << 1 | mode << 3); }

}  // namespace fuzzkeys
