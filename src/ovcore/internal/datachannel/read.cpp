// The incoming pipeline: split, authenticate and decrypt, replay check, framing.
#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"

namespace ovcore::datachannel {

using base::Errorf;
using base::Result;
using bytesx::Bytes;

namespace {

// The replay rule: only ids above the stored one pass, and the stored id then
// follows. The bare errors ErrKeyIsExpired and ErrReplayAttack.
base::Status checkAndStoreReplay(dataChannelState& st, model::PacketID received) {
  auto stored = st.RemotePacketID();
  if (!stored) return stored.error();
  if (*stored >= received) return ErrReplayAttack;
  st.SetRemotePacketID(received);
  return base::Ok();
}

}  // namespace

Result<Bytes> DataChannel::readPacket(const model::Packet& p) {
  if (p.payload.empty()) return base::Wrap(ErrCannotDecrypt, "empty payload");
  if (!p.IsData()) return base::Error::New("ReadPacket expects data packet");
  model::PacketID aeadID = 0;
  auto plaintext = decrypt(p.payload.span(), &aeadID);
  if (!plaintext) return plaintext.error();
  if (aead_) {
    // The AEAD packet id is authenticated (it is part of the nonce and the
    // additional data), so once the tag verified it gets the same replay rule
    // as the id inside a CBC plaintext: a captured packet cannot be replayed.
    if (auto st = checkAndStoreReplay(*state_, aeadID); !st) return st.error();
  }
  return maybeDecompress(std::move(*plaintext), state_.get(), options_.get());
}

Result<Bytes> DataChannel::decrypt(std::span<const uint8_t> payload, model::PacketID* aeadPacketID) {
  if (!decryptFn_) return ErrImproperlyInitialized;
  const KeySet& keys = snapshot(readerKeys_, readerGeneration_);
  if (!keys.derived()) return base::Wrap(ErrImproperlyInitialized, "no data channel key yet");
  // Only the AEAD decoder rebuilds the header (two trips to the session).
  const dataHeader header = aead_ ? currentHeader() : dataHeader{};
  auto data = decodeFn_(*log_, payload, header, keys, *state_);
  if (!data) return Errorf(ErrCannotDecrypt, "{}: {}", ErrCannotDecrypt.Text(), data.error().Text());
  if (data->ciphertext.empty() && data->tag.empty())
    return Errorf(ErrCannotDecrypt, "{}: nothing to decrypt", ErrCannotDecrypt.Text());
  auto plaintext = decryptFn_(*keys.decryptRemote, *data);
  if (!plaintext) return Errorf(ErrCannotDecrypt, "{}: {}", ErrCannotDecrypt.Text(), plaintext.error().Text());
  if (aead_ && aeadPacketID != nullptr) *aeadPacketID = bytesx::LoadUint32(payload.data());
  return plaintext;
}

Result<encryptedData> decodeEncryptedPayloadAEAD(model::Logger&, std::span<const uint8_t> payload,
                                                 const dataHeader& header, const KeySet& keys,
                                                 const dataChannelState& st) {
  runtimex::PanicIfFalse(st.dataCipher_ != nullptr, "data cipher not initialized");
  if (payload.size() < 20) return Errorf(ErrTooShort, "{}: {} bytes", ErrTooShort.Text(), payload.size());
  encryptedData data;
  // The header part of the additional data is this client's own key id and
  // peer id, not the received header.
  const auto hdr = header.bytes();
  data.aead.assign(hdr);
  data.aead.append(payload.first(4));
  data.tag = payload.subspan(4, gcmTagSize);
  data.ciphertext = payload.subspan(20);
  data.iv.assign(payload.first(4));
  data.iv.append(std::span<const uint8_t>(keys.hmacKeyRemote).first(8));
  return data;
}

Result<encryptedData> decodeEncryptedPayloadNonAEAD(model::Logger& log, std::span<const uint8_t> payload,
                                                    const dataHeader&, const KeySet& keys,
                                                    const dataChannelState& st) {
  runtimex::PanicIfFalse(st.dataCipher_ != nullptr, "data cipher not initialized");
  runtimex::PanicIfFalse(keys.hmacRemote != nullptr, "passed nil state");
  const size_t h = keys.hmacRemote->Size();
  const size_t b = st.dataCipher_->blockSize();
  const size_t minimum = uint8_t(h + b);  // 36, 48 or 80
  if (payload.size() < minimum)
    return Errorf(ErrCannotDecode, "{}: too short ({} bytes)", ErrCannotDecode.Text(), payload.size());
  uint8_t computed[EVP_MAX_MD_SIZE];
  keys.hmacRemote->Reset();
  keys.hmacRemote->Write(payload.subspan(h));  // the IV, then the ciphertext
  keys.hmacRemote->Sum(computed);
  if (CRYPTO_memcmp(computed, payload.data(), h) != 0) {
    log.Warnf("expected: {}, got: {}", bytesx::Hex({computed, h}), bytesx::Hex(payload.first(h)));
    return Errorf(ErrCannotDecrypt, "{}: {}", ErrCannotDecrypt.Text(), ErrBadHMAC.Text());
  }
  encryptedData data;
  data.iv.assign(payload.subspan(h, b));
  data.ciphertext = payload.subspan(h + b);
  return data;
}

Result<Bytes> maybeDecompress(Bytes plaintext, dataChannelState* st, const config::OpenVPNOptions* options) {
  if (st == nullptr || st->dataCipher_ == nullptr)
    return Errorf(ErrBadInput, "{}:{}", ErrBadInput.Text(), "bad state");
  if (options == nullptr) return Errorf(ErrBadInput, "{}:{}", ErrBadInput.Text(), "bad options");
  const bool framed = options->Compress == "stub" || options->Compress == "lzo-no";
  const bool aead = st->dataCipher_->isAEAD();
  const size_t idLen = aead ? 0 : 4;

  // Every length test comes before the replay counter is touched.
  if (plaintext.size() < idLen)
    return Errorf(ErrTooShort, "{}: no packet id in {} bytes", ErrTooShort.Text(), plaintext.size());
  if (framed && plaintext.size() < idLen + 1)
    return Errorf(ErrTooShort, "{}: no compression byte", ErrTooShort.Text());
  const uint8_t framing = framed ? plaintext[idLen] : 0;
  const size_t restAt = idLen + (framed ? 1 : 0);
  if (framing == compressStubByte && plaintext.size() == restAt)
    return Errorf(ErrTooShort, "{}: nothing after the compression byte", ErrTooShort.Text());

  if (!aead) {
    if (auto s = checkAndStoreReplay(*st, bytesx::LoadUint32(plaintext.data())); !s) return s.error();
  }
  switch (framing) {
    case 0x00:
    case compressLZONoByte:
      break;
    case compressStubByte:
      // The sender moved the first byte to the end: put it back in front.
      std::rotate(plaintext.begin() + restAt, plaintext.end() - 1, plaintext.end());
      break;
    default:
      return Errorf(ErrBadCompression, "{}: cannot handle compression {:x}", ErrBadCompression.Text(), framing);
  }
  plaintext.erase(plaintext.begin(), plaintext.begin() + restAt);
  return plaintext;
}

}  // namespace ovcore::datachannel
