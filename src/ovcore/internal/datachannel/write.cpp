// The outgoing pipeline: framing, padding, encryption and the wire layout,
// built in one buffer that becomes the packet's payload.
#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"

namespace ovcore::datachannel {

using base::Errorf;
using base::Result;
using base::Status;
using bytesx::Bytes;

namespace {

// Bytes the framing adds: "stub" swaps (one more byte), "lzo-no" prefixes one.
size_t framedLength(size_t n, framing f) { return f == framing::none ? n : n + 1; }

// Appends the framed form of `b` (framedLength bytes); "stub" needs a
// non-empty `b`.
void appendFramed(Bytes& buf, std::span<const uint8_t> b, framing f) {
  if (f == framing::stub) {
    buf.push_back(compressStubByte);
    buf.insert(buf.end(), b.begin() + 1, b.end());
    buf.push_back(b[0]);
  } else {
    if (f == framing::lzoNo) buf.push_back(compressLZONoByte);
    buf.insert(buf.end(), b.begin(), b.end());
  }
}

// Pads the bytes of `buf` from `from` on (at least one) by appending. PKCS#7;
// with `stub` the last byte is kept aside, the rest padded, and the kept byte
// replaces the last padding byte.
void padAppend(Bytes& buf, size_t from, bool stub, size_t blockSize) {
  const size_t n = buf.size() - from;
  if (stub) {
    const uint8_t kept = buf.back();
    buf.pop_back();
    const size_t p = blockSize - (n - 1) % blockSize;
    buf.insert(buf.end(), p, uint8_t(p));
    buf.back() = kept;
    return;
  }
  const size_t p = blockSize - n % blockSize;
  buf.insert(buf.end(), p, uint8_t(p));
}

// Random bytes drawn from the system's CSPRNG in batches, handed out in
// order, each byte once: one RAND_bytes call serves many packets' IVs, which
// stay as unpredictable as the generator's output. One pool per thread, so no
// lock; what is left of it is wiped when the thread ends.
class randomPool {
 public:
  ~randomPool() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  Status draw(std::span<uint8_t> out) {
    if (bytes_.size() - used_ < out.size()) {
      if (RAND_bytes(bytes_.data(), int(bytes_.size())) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        return base::Error::New(buf);
      }
      used_ = 0;
    }
    std::memcpy(out.data(), bytes_.data() + used_, out.size());
    // Handed out: never again in the pool.
    OPENSSL_cleanse(bytes_.data() + used_, out.size());
    used_ += out.size();
    return base::Ok();
  }

 private:
  std::array<uint8_t, 4096> bytes_{};
  size_t used_ = 4096;
};

// A CBC IV. From the pool while this package's random source is the system's;
// a source put in its place (tests, fuzzers) is asked once per IV, as always.
Status drawIV(std::span<uint8_t> iv) {
  using systemSource = base::Result<Bytes> (*)(size_t);
  const auto* source = GenRandomBytes().target<systemSource>();
  if (source != nullptr && *source == &bytesx::GenRandomBytes) {
    thread_local randomPool pool;
    return pool.draw(iv);
  }
  auto r = GenRandomBytes()(iv.size());
  if (!r) return r.error();
  if (r->size() != iv.size())
    return Errorf(ErrCannotEncrypt, "{}: wrong size for iv: {}", ErrCannotEncrypt.Text(), r->size());
  std::memcpy(iv.data(), r->data(), iv.size());
  return base::Ok();
}

base::Error nothingToEncrypt() { return Errorf(ErrCannotEncrypt, "{}: nothing to encrypt", ErrCannotEncrypt.Text()); }

}  // namespace

framing framingOf(std::string_view compress) {
  if (compress == "stub") return framing::stub;
  if (compress == "lzo-no") return framing::lzoNo;
  return framing::none;
}

Bytes doCompress(std::span<const uint8_t> b, std::string_view compress) {
  const framing f = framingOf(compress);
  if (f == framing::stub && b.empty()) return {};
  Bytes out;
  out.reserve(framedLength(b.size(), f));
  appendFramed(out, b, f);
  return out;
}

Result<Bytes> doPadding(std::span<const uint8_t> b, std::string_view compress, int blockSize) {
  if (b.empty()) return base::Wrap(ErrPaddingError, "nothing to pad");
  if (blockSize <= 0 || blockSize > 255) return base::Wrap(ErrPaddingError, "bad block size");
  Bytes out;
  out.reserve(b.size() + size_t(blockSize));
  out.assign(b.begin(), b.end());
  padAppend(out, 0, compress == "stub", size_t(blockSize));
  return out;
}

Bytes prependPacketID(model::PacketID id, std::span<const uint8_t> b) {
  Bytes out(4 + b.size());
  bytesx::StoreUint32(out.data(), id);
  std::copy(b.begin(), b.end(), out.begin() + 4);
  return out;
}

Result<model::Packet> DataChannel::writePacket(std::span<const uint8_t> payload) {
  Bytes wire;
  if (auto st = writePacketTo(payload, wire); !st) return st.error();
  // The wire image's first byte carries the key id, its next three the peer id.
  const uint8_t keyID = wire[0] & 7;
  const model::PeerID peerID{wire[1], wire[2], wire[3]};
  model::Packet out = model::NewPacket(model::P_DATA_V2, keyID, model::Buffer(std::move(wire)));
  out.peerID = peerID;
  return out;
}

Status DataChannel::writePacketTo(std::span<const uint8_t> payload, Bytes& wire) {
  runtimex::PanicIfFalse(state_ != nullptr, "data: nil state");
  runtimex::PanicIfFalse(state_->dataCipher_ != nullptr, "data.state: nil dataCipher");
  const KeySet& keys = snapshot(writerKeys_, writerGeneration_);
  if (!keys.derived()) return base::Wrap(ErrImproperlyInitialized, "no data channel key yet");
  model::PacketID id = 0;
  if (!aead_) {
    // In CBC mode the packet id travels inside the plaintext.
    auto r = sessionManager_->LocalDataPacketID();
    if (!r) return r.error();
    id = *r;
  }
  if (framing_ == framing::stub && payload.empty())
    return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), nothingToEncrypt().Text());

  // AEAD: framed payload. CBC: packet id, then the framed payload, so that the
  // reader finds the framing byte after the id once it removed the padding.
  const size_t prefix = aead_ ? 0 : 4;
  const size_t plainLen = prefix + framedLength(payload.size(), framing_);
  // One buffer for the whole wire image: headroom, plaintext, room for the
  // padding; it is encrypted in place.
  packetBuffer pb{wire, headroom(), 0, std::nullopt};
  dataHeader header;
  if (aead_ && plainLen > 0 && state_->dataCipher_->blockSize() != 0) {
    // The encoder would draw the packet id once it has padded the text, which
    // then cannot fail: drawn now, with the header, it takes one lock, not two.
    auto [keyID, peerID, drawn] = sessionManager_->DataHeaderFieldsAndPacketID();
    header = headerOf(keyID, peerID);
    pb.drawnID = std::move(drawn);
  } else {
    header = currentHeader();
  }
  wire.clear();
  wire.reserve(pb.headroom + plainLen + state_->dataCipher_->blockSize());
  wire.resize(pb.headroom + prefix);
  if (!aead_) bytesx::StoreUint32(wire.data() + pb.headroom, id);
  if (plainLen > 0) appendFramed(wire, payload, framing_);
  pb.length = plainLen;
  if (auto st = encryptAndEncodePayload(pb, header, keys); !st)
    return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), st.error().Text());
  return base::Ok();
}

Status DataChannel::encryptAndEncodePayload(packetBuffer& pb, const dataHeader& header, const KeySet& keys) {
  runtimex::PanicIfFalse(state_ != nullptr, "datachanelState is nil");
  runtimex::PanicIfFalse(state_->dataCipher_ != nullptr, "dcs.dataCipher is nil");
  if (pb.length == 0) return nothingToEncrypt();
  const size_t bs = state_->dataCipher_->blockSize();
  if (bs == 0) return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), ErrPaddingError.Text());
  // The CBC reader removes PKCS#7 padding before it undoes the framing, so only
  // the AEAD layout uses the "stub" padding rule.
  const bool stubPadding = aead_ && framing_ == framing::stub;
  pb.buf.resize(pb.headroom + pb.length);
  padAppend(pb.buf, pb.headroom, stubPadding, bs);
  pb.length = pb.buf.size() - pb.headroom;
  if (auto st = encryptEncodeFn_(*log_, pb, header, *sessionManager_, keys, *state_); !st)
    return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), st.error().Text());
  return base::Ok();
}

Status encryptAndEncodePayloadAEAD(model::Logger&, packetBuffer& pb, const dataHeader& header,
                                   session::Manager& manager, const KeySet& keys, const dataChannelState&) {
  runtimex::PanicIfFalse(pb.headroom == 8 + gcmTagSize, "aead headroom");
  auto id = pb.drawnID ? std::move(*pb.drawnID) : manager.LocalDataPacketID();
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
  if (bs != 16) return Errorf(ErrCannotEncrypt, "{}: wrong size for iv: {}", ErrCannotEncrypt.Text(), bs);
  if (pb.length % 16 != 0) return Errorf(ErrCannotEncrypt, "{}: wrong padding", ErrCannotEncrypt.Text());
  uint8_t* out = pb.buf.data();
  uint8_t* ivAt = out + 4 + h;
  if (auto st = drawIV({ivAt, 16}); !st) return st;
  uint8_t* text = out + pb.headroom;
  if (!keys.encryptLocal->cbcCrypt({ivAt, 16}, {text, pb.length}, text))
    return base::Wrap(ErrCannotEncrypt, "cbc failed");
  keys.hmacLocal->Reset();
  keys.hmacLocal->Write({ivAt, 16 + pb.length});  // the IV, then the ciphertext
  keys.hmacLocal->Sum(out + 4);
  const auto hdr = header.bytes();
  std::memcpy(out, hdr.data(), 4);
  return base::Ok();
}

}  // namespace ovcore::datachannel
