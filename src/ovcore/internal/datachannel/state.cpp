/*
 * Guards the key set and the replay counter with separate locks, so neither waits for the other,
 * and wipes key bytes when a set is destroyed.
 */
#include "ovcore/internal/datachannel/state.hpp"

#include <openssl/crypto.h>

namespace ovcore::datachannel {

KeySet::~KeySet() {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on dying memory.
  for (auto* slot : {&cipherKeyLocal, &cipherKeyRemote, &hmacKeyLocal, &hmacKeyRemote})
    OPENSSL_cleanse(slot->data(), slot->size());
}

dataChannelState::dataChannelState() : keys_(std::make_shared<const KeySet>()) {}

std::shared_ptr<const KeySet> dataChannelState::keys() const {
  std::lock_guard lock(keysMu_);
  return keys_;
}

void dataChannelState::publishKeys(std::shared_ptr<const KeySet> keys) {
  {
    std::lock_guard lock(keysMu_);
    keys_.swap(keys);
  }
  // Comes after the swap, so whoever sees the new number also finds the new set.
  keysGeneration_.fetch_add(1, std::memory_order_acq_rel);
  // The old set, now in `keys`, is freed by whoever drops the last snapshot.
}

base::Result<model::PacketID> dataChannelState::RemotePacketID() const {
  std::lock_guard lock(mu_);
  if (remotePacketID_ == 0xFFFFFFFFu) return ErrKeyIsExpired;
  return remotePacketID_;
}

void dataChannelState::SetRemotePacketID(model::PacketID id) {
  std::lock_guard lock(mu_);
  remotePacketID_ = id;
}

}  // namespace ovcore::datachannel
