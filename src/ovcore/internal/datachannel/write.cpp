// The outgoing pipeline: framing, padding, encryption and the wire layout,
// built in one buffer that becomes the packet's payload.
#include <algorithm>
#include <cstring>

#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"

namespace ovcore::datachannel {

using base::Errorf;
using base::Result;
using base::Status;
using bytesx::Bytes;

namespace {

// Bytes the framing adds: "stub" swaps (one more byte), "lzo-no" prefixes one.
size_t framedLength(size_t n, std::string_view compress) {
  if (compress == "stub" || compress == "lzo-no") return n + 1;
  return n;
}

// Writes the framed form of `b` to `dst` (framedLength bytes). "stub" needs a
// non-empty `b`.
void frameInto(uint8_t* dst, std::span<const uint8_t> b, std::string_view compress) {
  if (compress == "stub") {
    dst[0] = compressStubByte;
    if (b.size() > 1) std::memcpy(dst + 1, b.data() + 1, b.size() - 1);
    dst[b.size()] = b[0];
  } else if (compress == "lzo-no") {
    dst[0] = compressLZONoByte;
    if (!b.empty()) std::memcpy(dst + 1, b.data(), b.size());
  } else if (!b.empty()) {
    std::memcpy(dst, b.data(), b.size());
  }
}

// Length after padding n > 0 bytes (see padInPlace).
size_t paddedLength(size_t n, bool stub, size_t blockSize) {
  if (stub) return (n - 1) + (blockSize - (n - 1) % blockSize);
  return n + (blockSize - n % blockSize);
}

// Pads the first n > 0 bytes of `region` (which has room for the padding) and
// gives the padded length. PKCS#7; with `stub` the last byte is kept aside,
// the rest padded, and the kept byte replaces the last padding byte.
size_t padInPlace(uint8_t* region, size_t n, bool stub, size_t blockSize) {
  if (stub) {
    const uint8_t kept = region[n - 1];
    const size_t m = n - 1;
    const size_t p = blockSize - m % blockSize;
    std::memset(region + m, int(p), p);
    region[m + p - 1] = kept;
    return m + p;
  }
  const size_t p = blockSize - n % blockSize;
  std::memset(region + n, int(p), p);
  return n + p;
}

base::Error nothingToEncrypt() { return Errorf(ErrCannotEncrypt, "{}: nothing to encrypt", ErrCannotEncrypt.Text()); }

}  // namespace

Bytes doCompress(std::span<const uint8_t> b, std::string_view compress) {
  if (compress == "stub" && b.empty()) return {};
  Bytes out(framedLength(b.size(), compress));
  frameInto(out.data(), b, compress);
  return out;
}

Result<Bytes> doPadding(std::span<const uint8_t> b, std::string_view compress, int blockSize) {
  if (b.empty()) return base::Wrap(ErrPaddingError, "nothing to pad");
  if (blockSize <= 0 || blockSize > 255) return base::Wrap(ErrPaddingError, "bad block size");
  Bytes out(b.size() + size_t(blockSize));
  std::copy(b.begin(), b.end(), out.begin());
  out.resize(padInPlace(out.data(), b.size(), compress == "stub", size_t(blockSize)));
  return out;
}

Bytes prependPacketID(model::PacketID id, std::span<const uint8_t> b) {
  Bytes out(4 + b.size());
  bytesx::StoreUint32(out.data(), id);
  std::copy(b.begin(), b.end(), out.begin() + 4);
  return out;
}

Result<model::Packet> DataChannel::writePacket(std::span<const uint8_t> payload) {
  runtimex::PanicIfFalse(state_ != nullptr, "data: nil state");
  runtimex::PanicIfFalse(state_->dataCipher_ != nullptr, "data.state: nil dataCipher");
  const auto keys = state_->keys();
  if (!keys->derived()) return base::Wrap(ErrImproperlyInitialized, "no data channel key yet");
  const std::string& compress = options_->Compress;

  model::PacketID id = 0;
  if (!aead_) {
    // In CBC mode the packet id travels inside the plaintext.
    auto r = sessionManager_->LocalDataPacketID();
    if (!r) return r.error();
    id = *r;
  }
  if (compress == "stub" && payload.empty()) return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), nothingToEncrypt().Text());

  // AEAD: framed payload. CBC: packet id, then the framed payload, so that the
  // reader finds the framing byte after the id once it removed the padding.
  const size_t prefix = aead_ ? 0 : 4;
  const size_t plainLen = prefix + framedLength(payload.size(), compress);
  const dataHeader header = currentHeader();
  packetBuffer pb;
  pb.headroom = headroom();
  pb.length = plainLen;
  if (plainLen > 0) {
    const bool stubPadding = aead_ && compress == "stub";
    pb.buf.resize(pb.headroom + paddedLength(plainLen, stubPadding, state_->dataCipher_->blockSize()));
    uint8_t* p = pb.buf.data() + pb.headroom;
    if (!aead_) bytesx::StoreUint32(p, id);
    frameInto(p + prefix, payload, compress);
  }
  if (auto st = encryptAndEncodePayload(pb, header, *keys); !st)
    return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), st.error().Text());

  model::Packet out = model::NewPacket(model::P_DATA_V2, header.opcodeAndKey & 7, model::Buffer(std::move(pb.buf)));
  out.peerID = header.peerID;
  return out;
}

Status DataChannel::encryptAndEncodePayload(packetBuffer& pb, const dataHeader& header, const KeySet& keys) {
  runtimex::PanicIfFalse(state_ != nullptr, "datachanelState is nil");
  runtimex::PanicIfFalse(state_->dataCipher_ != nullptr, "dcs.dataCipher is nil");
  if (pb.length == 0) return nothingToEncrypt();
  const size_t bs = state_->dataCipher_->blockSize();
  if (bs == 0) return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), ErrPaddingError.Text());
  // The CBC reader removes PKCS#7 padding before it undoes the framing, so only
  // the AEAD layout uses the "stub" padding rule.
  const bool stubPadding = aead_ && options_->Compress == "stub";
  pb.buf.resize(pb.headroom + paddedLength(pb.length, stubPadding, bs));
  pb.length = padInPlace(pb.buf.data() + pb.headroom, pb.length, stubPadding, bs);
  if (auto st = encryptEncodeFn_(*log_, pb, header, *sessionManager_, keys, *state_); !st)
    return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), st.error().Text());
  return base::Ok();
}

Status encryptAndEncodePayloadAEAD(model::Logger&, packetBuffer& pb, const dataHeader& header,
                                   session::Manager& manager, const KeySet& keys, const dataChannelState&) {
  runtimex::PanicIfFalse(pb.headroom == 8 + gcmTagSize, "aead headroom");
  auto id = manager.LocalDataPacketID();
  if (!id) return base::Error::New("bad packet id");
  uint8_t* out = pb.buf.data();
  const auto hdr = header.bytes();
  std::memcpy(out, hdr.data(), 4);
  bytesx::StoreUint32(out + 4, *id);  // out[0..8): the additional data
  uint8_t nonce[12];
  bytesx::StoreUint32(nonce, *id);
  std::memcpy(nonce + 4, keys.hmacKeyLocal.data(), 8);
  uint8_t* text = out + pb.headroom;
  if (!keys.encryptLocal->gcmSeal(nonce, {out, 8}, {text, pb.length}, text, out + 8))
    return base::Wrap(ErrCannotEncrypt, "gcm seal failed");
  return base::Ok();
}

Status encryptAndEncodePayloadNonAEAD(model::Logger&, packetBuffer& pb, const dataHeader& header,
                                      session::Manager&, const KeySet& keys, const dataChannelState& st) {
  const size_t h = keys.hmacLocal->Size();
  const size_t bs = st.dataCipher_->blockSize();
  runtimex::PanicIfFalse(pb.headroom == 4 + h + bs, "cbc headroom");
  auto iv = GenRandomBytes()(bs);
  if (!iv) return iv.error();
  if (iv->size() != 16)
    return Errorf(ErrCannotEncrypt, "{}: wrong size for iv: {}", ErrCannotEncrypt.Text(), iv->size());
  if (pb.length % 16 != 0) return Errorf(ErrCannotEncrypt, "{}: wrong padding", ErrCannotEncrypt.Text());
  uint8_t* out = pb.buf.data();
  uint8_t* ivAt = out + 4 + h;
  std::memcpy(ivAt, iv->data(), 16);
  uint8_t* text = out + pb.headroom;
  if (!keys.encryptLocal->cbcCrypt(*iv, {text, pb.length}, text)) return base::Wrap(ErrCannotEncrypt, "cbc failed");
  keys.hmacLocal->Reset();
  keys.hmacLocal->Write({ivAt, 16 + pb.length});  // the IV, then the ciphertext
  keys.hmacLocal->Sum(out + 4);
  const auto hdr = header.bytes();
  std::memcpy(out, hdr.data(), 4);
  return base::Ok();
}

}  // namespace ovcore::datachannel
