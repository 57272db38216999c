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

// An encoder's error as the writer reports it: wrapped by the encoding step,
// then by the write.
base::Error encoderFailure(const base::Error& inner) {
  const auto encoding = Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), inner.Text());
  return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), encoding.Text());
}

// The AEAD layout over a packet whose padded plaintext follows its 24 bytes of
// headroom: header and packet id (the additional data), the tag, the text
// sealed in place under the packet id and the local implicit IV. False when
// the library fails.
bool sealAEAD(uint8_t* out, size_t length, const dataHeader& header, model::PacketID id, const KeySet& keys) {
  header.writeTo(out);
  bytesx::StoreUint32(out + 4, id);
  uint8_t nonce[12];
  std::memcpy(nonce, out + 4, 4);
  std::memcpy(nonce + 4, keys.hmacKeyLocal.data(), 8);
  uint8_t* text = out + 8 + gcmTagSize;
  return keys.encryptLocal->gcmSeal(nonce, {out, 8}, {text, length}, text, out + 8);
}

// Pads `text` and puts it after `room` bytes of headroom in `wire`, where it
// is encrypted in place, in one piece (a second cipher call costs more than
// the copy). Every byte is written from then on, so a buffer reused at the
// same size is neither cleared nor filled first.
inline void placeText(Bytes& wire, size_t room, plainText& text, size_t blockSize, bool stubPadding) {
  text.pad(blockSize, stubPadding);
  wire.resize(room + text.size());
  text.copyTo(wire.data() + room);
}

base::Error nothingToEncrypt() { return Errorf(ErrCannotEncrypt, "{}: nothing to encrypt", ErrCannotEncrypt.Text()); }

}  // namespace

Bytes plainText::joined() const {
  Bytes out(size());
  copyTo(out.data());
  return out;
}

framing framingOf(std::string_view compress) {
  if (compress == "stub") return framing::stub;
  if (compress == "lzo-no") return framing::lzoNo;
  return framing::none;
}

Bytes doCompress(std::span<const uint8_t> b, std::string_view compress) {
  const framing f = framingOf(compress);
  if (f == framing::stub && b.empty()) return {};
  plainText t;
  t.frame(b, f, std::nullopt);
  return t.joined();
}

Result<Bytes> doPadding(std::span<const uint8_t> b, std::string_view compress, int blockSize) {
  if (b.empty()) return base::Wrap(ErrPaddingError, "nothing to pad");
  if (blockSize <= 0 || blockSize > int(plainText::maxBlock)) return base::Wrap(ErrPaddingError, "bad block size");
  plainText t;
  t.body = b;
  const bool stub = compress == "stub";
  if (stub) {
    t.body = b.first(b.size() - 1);
    t.tail[0] = b.back();
    t.tailLen = 1;
  }
  t.pad(size_t(blockSize), stub);
  return t.joined();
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
  if (aead_) return writeAEAD(payload, wire, keys);
  model::PacketID id = 0;
  {
    // In CBC mode the packet id travels inside the plaintext.
    auto r = sessionManager_->LocalDataPacketID();
    if (!r) return r.error();
    id = *r;
  }
  if (framing_ == framing::stub && payload.empty())
    return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), nothingToEncrypt().Text());

  // The packet id, then the framed payload, so that the reader finds the
  // framing byte after the id once it removed the padding.
  packetBuffer pb(wire, headroom());
  pb.text.frame(payload, framing_, id);
  if (auto st = encryptAndEncodePayload(pb, currentHeader(), keys); !st)
    return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), st.error().Text());
  return base::Ok();
}

// The AEAD ciphers' per-packet path: the general encoder's steps written out
// in one function, without its indirections, which cost a tenth of the seal
// itself. Empty texts and ciphers without blocks take the general path, for
// its errors.
Status DataChannel::writeAEAD(std::span<const uint8_t> payload, Bytes& wire, const KeySet& keys) {
  if (framing_ == framing::stub && payload.empty())
    return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), nothingToEncrypt().Text());
  const size_t bs = state_->dataCipher_->blockSize();
  if ((payload.empty() && framing_ == framing::none) || bs == 0 || bs > plainText::maxBlock) {
    // What the general encoder says about an empty text or a cipher without blocks.
    packetBuffer pb(wire, headroom());
    pb.text.frame(payload, framing_, std::nullopt);
    if (auto st = encryptAndEncodePayload(pb, currentHeader(), keys); !st)
      return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), st.error().Text());
    return base::Ok();
  }
  // The packet id is drawn with the header: one lock.
  auto [keyID, peerID, id] = sessionManager_->DataHeaderFieldsAndPacketID();
  if (!id) return encoderFailure(base::Error::New("bad packet id"));
  plainText text;
  text.frame(payload, framing_, std::nullopt);
  placeText(wire, headroom(), text, bs, framing_ == framing::stub);
  if (!sealAEAD(wire.data(), text.size(), headerOf(keyID, peerID), *id, keys))
    return encoderFailure(base::Wrap(ErrCannotEncrypt, "gcm seal failed"));
  return base::Ok();
}

Status DataChannel::encryptAndEncodePayload(packetBuffer& pb, const dataHeader& header, const KeySet& keys) {
  runtimex::PanicIfFalse(state_ != nullptr, "datachanelState is nil");
  runtimex::PanicIfFalse(state_->dataCipher_ != nullptr, "dcs.dataCipher is nil");
  if (pb.text.size() == 0) return nothingToEncrypt();
  const size_t bs = state_->dataCipher_->blockSize();
  if (bs == 0 || bs > plainText::maxBlock)
    return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), ErrPaddingError.Text());
  // The CBC reader removes PKCS#7 padding before it undoes the framing, so only
  // the AEAD layout uses the "stub" padding rule.
  placeText(pb.buf, pb.headroom, pb.text, bs, aead_ && framing_ == framing::stub);
  if (auto st = encryptEncodeFn_(*log_, pb, header, *sessionManager_, keys, *state_); !st)
    return Errorf(ErrCannotEncrypt, "{}: {}", ErrCannotEncrypt.Text(), st.error().Text());
  return base::Ok();
}

Status encryptAndEncodePayloadAEAD(model::Logger&, packetBuffer& pb, const dataHeader& header,
                                   session::Manager& manager, const KeySet& keys, const dataChannelState&) {
  runtimex::PanicIfFalse(pb.headroom == 8 + gcmTagSize, "aead headroom");
  auto id = manager.LocalDataPacketID();
  if (!id) return base::Error::New("bad packet id");
  if (!sealAEAD(pb.buf.data(), pb.text.size(), header, *id, keys)) return base::Wrap(ErrCannotEncrypt, "gcm seal failed");
  return base::Ok();
}

Status encryptAndEncodePayloadNonAEAD(model::Logger&, packetBuffer& pb, const dataHeader& header,
                                      session::Manager&, const KeySet& keys, const dataChannelState& st) {
  const size_t h = keys.hmacLocal->Size();
  const size_t bs = st.dataCipher_->blockSize();
  runtimex::PanicIfFalse(pb.headroom == 4 + h + bs, "cbc headroom");
  if (bs != 16) return Errorf(ErrCannotEncrypt, "{}: wrong size for iv: {}", ErrCannotEncrypt.Text(), bs);
  const size_t length = pb.text.size();
  if (length % 16 != 0) return Errorf(ErrCannotEncrypt, "{}: wrong padding", ErrCannotEncrypt.Text());
  uint8_t* out = pb.buf.data();
  uint8_t* ivAt = out + 4 + h;
  if (auto st = drawIV({ivAt, 16}); !st) return st;
  uint8_t* text = out + pb.headroom;
  if (!keys.encryptLocal->cbcCrypt({ivAt, 16}, {text, length}, text))
    return base::Wrap(ErrCannotEncrypt, "cbc failed");
  keys.hmacLocal->Reset();
  keys.hmacLocal->Write({ivAt, 16 + length});  // the IV, then the ciphertext
  keys.hmacLocal->Sum(out + 4);
  header.writeTo(out);
  return base::Ok();
}

}  // namespace ovcore::datachannel
