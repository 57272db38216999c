#pragma once
// The mutable cryptographic state of a data channel: the cipher, the hash, the
// current key set and the replay counter.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "base/error.hpp"
#include "ovcore/internal/datachannel/cbcsha1.hpp"
#include "ovcore/internal/datachannel/crypto.hpp"
#include "ovcore/internal/datachannel/keys.hpp"
#include "ovcore/internal/model/packet.hpp"

namespace ovcore::datachannel {

// 64 bytes of key material; a cipher uses its first key-size bytes, an HMAC its
// first hash-size bytes.
using keySlot = std::array<uint8_t, 64>;

// One generation of working keys, immutable once published. The writer uses
// only the local half (cipherKeyLocal, hmacKeyLocal, hmacLocal, encryptLocal),
// the reader only the remote half; the MAC objects and contexts keep state
// between calls, so each belongs to its direction's single caller.
struct KeySet {
  keySlot cipherKeyLocal{};
  keySlot cipherKeyRemote{};
  keySlot hmacKeyLocal{};   // its first 8 bytes: the outgoing implicit IV (AEAD)
  keySlot hmacKeyRemote{};  // its first 8 bytes: the incoming implicit IV (AEAD)
  std::unique_ptr<hmacObject> hmacLocal;
  std::unique_ptr<hmacObject> hmacRemote;
  std::unique_ptr<cipherContext> encryptLocal;   // keyed with cipherKeyLocal
  std::unique_ptr<cipherContext> decryptRemote;  // keyed with cipherKeyRemote
  // AES-256-CBC with HMAC-SHA1 in one pass, keyed with the local slots, when
  // the processor can (else the writer uses encryptLocal and hmacLocal).
  std::unique_ptr<cbcSha1Sealer> sealLocal;

  KeySet() = default;
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;
  ~KeySet();  // wipes the slots

  // False for the zero key set that stands until the first derivation.
  bool derived() const { return encryptLocal != nullptr; }
};

class dataChannelState {
 public:
  dataChannelState();

  std::shared_ptr<dataCipher> dataCipher_;
  const EVP_MD* hash_ = nullptr;  // SHA-1, SHA-256 or SHA-512

  // The current key set; a packet works with one snapshot from start to end.
  std::shared_ptr<const KeySet> keys() const;
  // Replaces the key set in one step; packets in flight keep their snapshot.
  void publishKeys(std::shared_ptr<const KeySet> keys);
  // Grows by one with every publishKeys, after the new set is in place: a
  // direction keeps its snapshot while this does not change.
  uint64_t keysGeneration() const { return keysGeneration_.load(std::memory_order_acquire); }

  // The highest packet id accepted from the peer (0 at start), or the bare
  // ErrKeyIsExpired once it holds 4294967295.
  base::Result<model::PacketID> RemotePacketID() const;
  void SetRemotePacketID(model::PacketID id);

 private:
  mutable std::mutex keysMu_;  // guards keys_ (the pointer, not the set)
  std::shared_ptr<const KeySet> keys_;
  std::atomic<uint64_t> keysGeneration_{0};
  mutable std::mutex mu_;  // guards remotePacketID_
  model::PacketID remotePacketID_ = 0;
};

}  // namespace ovcore::datachannel
