// Building a data channel and deriving its working keys.
#include <openssl/crypto.h>

#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"

namespace ovcore::datachannel {

using base::Result;
using base::Status;

// Returns a reference to one process-wide function object, so assigning through it changes the
// random source for later callers everywhere.
session::RandomFn& GenRandomBytes() {
  static session::RandomFn fn = bytesx::GenRandomBytes;
  return fn;
}

namespace {

// As string_views the labels reach prf without their terminating zero. Both ends of the tunnel
// must feed in the same bytes, or their keys will not match.
constexpr std::string_view masterSecretLabel = "OpenVPN master secret";
constexpr std::string_view keyExpansionLabel = "OpenVPN key expansion";

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Frees derived material without leaving it in the heap.
struct wipedBytes {
  // The destructor body runs before this member is destroyed, so the bytes are wiped while the
  // buffer is still allocated.
  bytesx::Bytes b;
  ~wipedBytes() { OPENSSL_cleanse(b.data(), b.size()); }
};

}  // namespace

// Picks cipher, digest and framing but installs no keys; setupKeys does that once the key exchange
// has finished. Null options panic, while an empty or unknown name comes back as an error.
Result<std::shared_ptr<DataChannel>> NewDataChannelFromOptions(std::shared_ptr<model::Logger> logger,
                                                              std::shared_ptr<config::OpenVPNOptions> options,
                                                              std::shared_ptr<session::Manager> sessionManager) {
  runtimex::PanicIfFalse(options != nullptr, "openvpn datachannel: opts cannot be nil");
  if (options->Cipher.empty()) return base::Error::New("need a configured cipher option");
  if (options->Auth.empty()) return base::Error::New("need a configured auth option");

  std::shared_ptr<DataChannel> dc(new DataChannel());
  dc->options_ = options;
  dc->sessionManager_ = std::move(sessionManager);
  dc->state_ = std::make_shared<dataChannelState>();
  dc->log_ = std::move(logger);

  auto cipher = newDataCipherFromCipherSuite(options->Cipher);
  if (!cipher) return cipher.error();
  dc->state_->dataCipher_ = *cipher;
  // Decoder and encoder are chosen together because the AEAD and CBC-with-HMAC packet layouts
  // differ; a mixed pair could not read each other's packets.
  dc->aead_ = (*cipher)->isAEAD();
  if (dc->aead_) {
    dc->decodeFn_ = decodeEncryptedPayloadAEAD;
    dc->encryptEncodeFn_ = encryptAndEncodePayloadAEAD;
  } else {
    dc->decodeFn_ = decodeEncryptedPayloadNonAEAD;
    dc->encryptEncodeFn_ = encryptAndEncodePayloadNonAEAD;
  }
  auto hash = newHMACFactory(options->Auth);
  if (!hash) return hash.error();
  dc->state_->hash_ = *hash;
  // The lambda holds its own shared_ptr, so the cipher lives as long as this function object,
  // whatever happens to state_.
  dc->decryptFn_ = [c = *cipher](cipherContext& ctx, const encryptedData& data) { return c->decryptWith(ctx, data); };
  dc->framing_ = framingOf(options->Compress);

  dc->log_->Debug(fmt::format("Cipher: {}", options->Cipher));
  dc->log_->Debug(fmt::format("Auth:   {}", options->Auth));
  return dc;
}

// Derives keys in two PRF steps: the local pre-master and both R1 values give a 48-byte master
// secret, then the master, both R2 values and the session ids give 256 bytes of key material.
Status DataChannel::setupKeys(const std::shared_ptr<session::DataChannelKey>& key) {
  runtimex::PanicIfFalse(key != nullptr, "data channel key cannot be nil");
  if (!key->Ready()) return base::Wrap(ErrBadKey, "key not ready");
  const auto local = key->Local();
  const auto remote = key->Remote();
  if (!local || !remote) return base::Wrap(ErrBadKey, "key not ready");

  wipedBytes master{prf(local->PreMaster, asBytes(masterSecretLabel), local->R1, remote->R1, {}, {}, 48)};
  const model::SessionID localSID = sessionManager_->LocalSessionID();
  const auto remoteSID = sessionManager_->RemoteSessionID();
  // Stays empty when the remote session id is unknown. Otherwise it views remoteSID, which must
  // outlive the prf call below.
  std::span<const uint8_t> remoteSIDBytes;
  if (remoteSID) remoteSIDBytes = *remoteSID;
  wipedBytes block{prf(master.b, asBytes(keyExpansionLabel), local->R2, remote->R2, localSID, remoteSIDBytes, 256)};

  keySlot slots[4];
  // Cuts the 256 bytes into four 64-byte slots: 0-63 local cipher, 64-127 local HMAC, 128-191
  // remote cipher, 192-255 remote HMAC.
  for (int i = 0; i < 4; i++) std::copy_n(block.b.begin() + i * 64, 64, slots[i].begin());
  Status st = installKeys(slots[0], slots[1], slots[2], slots[3]);
  // Wiped before the status is looked at, so a failed install leaves no key copies on the stack
  // either.
  for (auto& s : slots) OPENSSL_cleanse(s.data(), s.size());
  if (!st) return st;
  config::DefaultLogger()->Debug("Key derivation OK");
  return base::Ok();
}

// Builds the whole set privately and publishes it last, so an error on the way leaves the keys
// already in state_ untouched.
Status DataChannel::installKeys(const keySlot& cipherKeyLocal, const keySlot& hmacKeyLocal,
                                const keySlot& cipherKeyRemote, const keySlot& hmacKeyRemote) {
  auto ks = std::make_shared<KeySet>();
  ks->cipherKeyLocal = cipherKeyLocal;
  ks->hmacKeyLocal = hmacKeyLocal;
  ks->cipherKeyRemote = cipherKeyRemote;
  ks->hmacKeyRemote = hmacKeyRemote;
  // Learn the hash size once, then key each MAC with that many bytes of its slot.
  const size_t n = size_t(EVP_MD_get_size(state_->hash_));
  // A SHA-1 MAC takes the first 20 bytes of its 64-byte slot. first(n) does no bounds check, so
  // the digest must not exceed 64 bytes.
  auto hl = hmacObject::New(state_->hash_, std::span<const uint8_t>(ks->hmacKeyLocal).first(n));
  if (!hl) return hl.error();
  auto hr = hmacObject::New(state_->hash_, std::span<const uint8_t>(ks->hmacKeyRemote).first(n));
  if (!hr) return hr.error();
  // The full slot is passed on; newContext cuts it to the cipher's key size.
  auto enc = state_->dataCipher_->newContext(ks->cipherKeyLocal, true);
  if (!enc) return enc.error();
  auto dec = state_->dataCipher_->newContext(ks->cipherKeyRemote, false);
  if (!dec) return dec.error();
  ks->hmacLocal = std::move(*hl);
  ks->hmacRemote = std::move(*hr);
  ks->encryptLocal = std::move(*enc);
  ks->decryptRemote = std::move(*dec);
  state_->publishKeys(std::move(ks));
  return base::Ok();
}

// Refreshes the caller's cached key set when the generation has moved. The returned reference
// lives as long as the cache keeps that set.
const KeySet& DataChannel::snapshot(std::shared_ptr<const KeySet>& cache, uint64_t& generation) {
  // Read before keys(): a publish in between stores the newer set under the older number, and the
  // next call reloads it. The other order could pin old keys to the new number.
  const uint64_t g = state_->keysGeneration();
  if (!cache || g != generation) {
    cache = state_->keys();
    generation = g;
  }
  return *cache;
}

dataHeader DataChannel::currentHeader() const {
  const auto [keyID, peerID] = sessionManager_->DataHeaderFields();
  return headerOf(keyID, peerID);
}

dataHeader DataChannel::headerOf(uint8_t keyID, int64_t peerID) {
  dataHeader h;
  h.keyID = keyID;
  h.opcodeAndKey = opcodeAndKeyHeader(h.keyID);
  // The low 24 bits go out in big-endian order: 0x010203 becomes 01 02 03, and -1 becomes ff ff
  // ff.
  const auto peer = uint32_t(peerID);
  h.peerID = {uint8_t(peer >> 16), uint8_t(peer >> 8), uint8_t(peer)};
  return h;
}

size_t DataChannel::headroom() const {
  // The 4-byte header, a 4-byte packet id and the 16-byte tag make 24 bytes. The other branch
  // counts header, HMAC and IV: 40 bytes with SHA-1.
  if (aead_) return 4 + 4 + gcmTagSize;
  return 4 + size_t(EVP_MD_get_size(state_->hash_)) + 16;
}

}  // namespace ovcore::datachannel
