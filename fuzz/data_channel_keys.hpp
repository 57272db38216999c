#pragma once
// The known keys of the data-channel fuzz target, and the data channels under them.
//
// The fuzz target reads with them, the corpus tool writes its packets with
// them so that they decrypt there, and the benchmark runs its channels on them.
#include <cstdint>
#include <memory>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/datachannel/state.hpp"
#include "ovcore/internal/session/session.hpp"

#include "null_logger.hpp"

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

// One end of a data channel under the known keys, with the session it belongs to.
struct KnownKeyChannel {
  std::shared_ptr<ovcore::session::Manager> session;
  std::shared_ptr<ovcore::datachannel::DataChannel> channel;
};

enum class Side { client, peer };

// A data channel of `opts` on a session of its own, whose tunnel carries
// kPeerID, logging nowhere. The peer writes with kCipherKey and kHMACKey and
// reads with the client's keys; the client the other way round. Empty when
// the session, the channel or its keys cannot be made.
inline KnownKeyChannel NewKnownKeyChannel(const std::shared_ptr<ovcore::config::OpenVPNOptions>& opts, Side side) {
  using namespace ovcore;
  auto log = std::make_shared<fuzzoracle::NullLogger>();
  auto session = session::Manager::New(config::NewConfig({config::WithOpenVPNOptions(opts), config::WithLogger(log)}));
  if (!session) return {};
  (*session)->SetRemoteSessionID({1, 2, 3, 4, 5, 6, 7, 8});
  model::TunnelInfo ti;
  ti.peerID = kPeerID;
  (*session)->UpdateTunnelInfo(ti);
  auto channel = datachannel::NewDataChannelFromOptions(log, opts, *session);
  if (!channel) return {};
  const bool peer = side == Side::peer;
  auto installed = (*channel)->installKeys(peer ? kCipherKey : kClientCipherKey, peer ? kHMACKey : kClientHMACKey,
                                           peer ? kClientCipherKey : kCipherKey, peer ? kClientHMACKey : kHMACKey);
  if (!installed) return {};
  return {*session, *channel};
}

}  // namespace fuzzkeys
