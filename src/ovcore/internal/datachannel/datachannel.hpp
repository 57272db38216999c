#pragma once
// The data-channel engine of one tunnel: builds the cipher and hash from the
// options, derives the working keys, and turns TUN payloads into encrypted
// P_DATA_V2 packets and back.
//
// writePacket and readPacket may run at the same time (each on its own
// direction's state); neither may run concurrently with itself. setupKeys may
// run at any time: it builds a new key set aside and publishes it in one step.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "shared/panic.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/bytesx/bytesx.hpp"
#include "ovcore/internal/datachannel/crypto.hpp"
#include "ovcore/internal/datachannel/errors.hpp"
#include "ovcore/internal/datachannel/state.hpp"
#include "ovcore/internal/model/logger.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/session/session.hpp"

namespace ovcore::datachannel {

// The random source of this package (CBC IVs); replaceable as a whole (tests).
session::RandomFn& GenRandomBytes();

inline constexpr uint8_t compressStubByte = 0xFB;   // "stub": swap framing
inline constexpr uint8_t compressLZONoByte = 0xFA;  // "lzo-no": not compressed

// The first byte of a data packet: P_DATA_V2 with the key id in its low 3 bits.
inline uint8_t opcodeAndKeyHeader(uint8_t keyID) { return uint8_t((model::P_DATA_V2 << 3) | (keyID & 7)); }

// The fields of the 4-byte data header, read once per packet from the session.
struct dataHeader {
  uint8_t keyID = 0;  // the session's current key id, as the packet record carries it
  uint8_t opcodeAndKey = 0;
  model::PeerID peerID{};  // low 24 bits of the tunnel's peer id, big-endian
  std::array<uint8_t, 4> bytes() const { return {opcodeAndKey, peerID[0], peerID[1], peerID[2]}; }
  // The 4 bytes, stored one by one (assembled first and copied, they would
  // cost a stalled load on the per-packet path).
  void writeTo(uint8_t* out) const {
    out[0] = opcodeAndKey;
    out[1] = peerID[0];
    out[2] = peerID[1];
    out[3] = peerID[2];
  }
};

// The compression framing of the Compress option (exact match).
enum class framing { none, stub, lzoNo };
framing framingOf(std::string_view compress);

// The plaintext of an outgoing packet as three runs, so that the payload is
// copied once, into the packet, and the framing and padding rules move no
// bytes: `head` (CBC's packet id, then the framing byte), `body` (the payload,
// less its first byte under "stub") and `tail` (the byte "stub" moves to the
// end, then the padding).
struct plainText {
  static constexpr size_t maxBlock = 255;  // what one PKCS#7 padding byte can count
  // The byte arrays are left unset: only their first headLen and tailLen
  // bytes are ever read, and a packet should not pay for clearing the rest.
  plainText() {}
  plainText(const plainText&) = delete;
  plainText& operator=(const plainText&) = delete;

  // Frames `payload` (CBC: after the packet id `id`), unpadded; "stub" needs
  // a non-empty payload.
  inline void frame(std::span<const uint8_t> payload, framing f, std::optional<model::PacketID> id);

  std::array<uint8_t, 5> head;
  size_t headLen = 0;
  std::span<const uint8_t> body;
  // The moved byte, the padding, and room for padding written 16 bytes at a time.
  std::array<uint8_t, 1 + maxBlock + 15> tail;
  size_t tailLen = 0;

  size_t size() const { return headLen + body.size() + tailLen; }
  std::array<std::span<const uint8_t>, 3> runs() const {
    return {std::span<const uint8_t>(head.data(), headLen), body, std::span<const uint8_t>(tail.data(), tailLen)};
  }
  // PKCS#7 to a multiple of blockSize (1 to maxBlock), at least one byte;
  // with `stub` the text's last byte stays last (it replaces the last padding
  // byte) and the rest is padded.
  inline void pad(size_t blockSize, bool stub);
  // Writes the text to `out` (size() bytes).
  inline void copyTo(uint8_t* out) const;
  bytesx::Bytes joined() const;
};

// An outgoing packet under construction in the caller's buffer, reused from
// packet to packet: `headroom` bytes for the header, MAC or tag and IV, then
// `text`, which the encoder encrypts in place.
struct packetBuffer {
  packetBuffer(bytesx::Bytes& b, size_t room) : buf(b), headroom(room) {}

  bytesx::Bytes& buf;
  size_t headroom = 0;
  plainText text;
};

// Defined here, to be inlined into the per-packet path.
inline void plainText::frame(std::span<const uint8_t> payload, framing f, std::optional<model::PacketID> id) {
  headLen = 0;
  if (id) {
    bytesx::StoreUint32(head.data(), *id);
    headLen = 4;
  }
  body = payload;
  tailLen = 0;
  if (f == framing::stub) {
    head[headLen++] = compressStubByte;
    body = payload.subspan(1);
    tail[0] = payload[0];
    tailLen = 1;
  } else if (f == framing::lzoNo) {
    head[headLen++] = compressLZONoByte;
  }
}

inline void plainText::pad(size_t blockSize, bool stub) {
  shared::PanicIfFalse(blockSize > 0 && blockSize <= maxBlock, "plainText: bad block size");
  size_t n = size();
  uint8_t kept = 0;
  if (stub) {
    // The byte that stays last: "stub" framing leaves it at the end of the tail.
    shared::PanicIfFalse(tailLen > 0, "plainText: stub padding without a last byte");
    kept = tail[--tailLen];
    n--;
  }
  const size_t p = blockSize - n % blockSize;
  // In whole 16-byte stores, past the end where p is no multiple of 16: a
  // memset of a length known only now is a slow string instruction for the
  // few bytes a packet needs.
  uint8_t pattern[16];
  std::memset(pattern, int(p), sizeof pattern);
  for (size_t i = 0; i < p; i += sizeof pattern) std::memcpy(tail.data() + tailLen + i, pattern, sizeof pattern);
  tailLen += p;
  if (stub) tail[tailLen - 1] = kept;
}

inline void plainText::copyTo(uint8_t* out) const {
  for (const auto run : runs()) {
    if (run.empty()) continue;
    std::memcpy(out, run.data(), run.size());
    out += run.size();
  }
}


// "stub": the first byte moves to the end and 0xFB takes its place; "lzo-no":
// 0xFA in front; anything else: unchanged.
bytesx::Bytes doCompress(std::span<const uint8_t> b, std::string_view compress);

// PKCS#7 to a multiple of blockSize; with "stub" the buffer's last byte stays
// last (it replaces the last padding byte). Empty input: ErrPaddingError
// "padding error: nothing to pad".
base::Result<bytesx::Bytes> doPadding(std::span<const uint8_t> b, std::string_view compress, int blockSize);

// The packet id as 4 big-endian bytes followed by `b`.
bytesx::Bytes prependPacketID(model::PacketID id, std::span<const uint8_t> b);

class DataChannel {
 public:
  using encodeFn = base::Status (*)(model::Logger&, packetBuffer&, const dataHeader&, session::Manager&,
                                    const KeySet&, const dataChannelState&);
  using decodeFnType = base::Result<encryptedData> (*)(model::Logger&, std::span<const uint8_t>, const dataHeader&,
                                                       const KeySet&, const dataChannelState&);

  // Derives the working keys of `key` (which must be present) and publishes
  // them. A key whose remote source is missing: ErrBadKey "bad key: key not
  // ready", nothing changes. Logs "Key derivation OK" (debug, default logger).
  base::Status setupKeys(const std::shared_ptr<session::DataChannelKey>& key);
  // Publishes a key set made of the four slots (what setupKeys does after the
  // derivation); a peer that plays the other side swaps local and remote.
  base::Status installKeys(const keySlot& cipherKeyLocal, const keySlot& hmacKeyLocal,
                           const keySlot& cipherKeyRemote, const keySlot& hmacKeyRemote);

  // Encrypts a TUN payload into a P_DATA_V2 packet whose payload is the whole
  // wire image. Errors: "expired key" (CBC, packet ids used up); ErrCannotEncrypt
  // wrapping the encoder's error ("nothing to encrypt", "bad packet id", ...);
  // ErrImproperlyInitialized before the first key.
  base::Result<model::Packet> writePacket(std::span<const uint8_t> payload);
  // writePacket's wire image, written into `wire` (replacing what it held;
  // its capacity is kept, so a buffer reused for every packet allocates
  // nothing once it has grown to a packet's size). The same errors; `wire`
  // is unspecified after one.
  base::Status writePacketTo(std::span<const uint8_t> payload, bytesx::Bytes& wire);

  // Decrypts a data packet into the TUN payload. Errors: ErrCannotDecrypt
  // ("empty payload", decoding, MAC, cipher errors), "ReadPacket expects data
  // packet", ErrReplayAttack, ErrKeyIsExpired, ErrBadCompression.
  base::Result<bytesx::Bytes> readPacket(const model::Packet& p);

  // Splits and decrypts a received payload. In AEAD mode `aeadPacketID`
  // receives the authenticated packet id.
  base::Result<bytesx::Bytes> decrypt(std::span<const uint8_t> payload, model::PacketID* aeadPacketID = nullptr);

  // Pads the plaintext and encrypts and encodes it into the buffer.
  base::Status encryptAndEncodePayload(packetBuffer& pb, const dataHeader& header, const KeySet& keys);

  dataChannelState& state() { return *state_; }
  const config::OpenVPNOptions& options() const { return *options_; }

  friend base::Result<std::shared_ptr<DataChannel>> NewDataChannelFromOptions(
      std::shared_ptr<model::Logger> logger, std::shared_ptr<config::OpenVPNOptions> options,
      std::shared_ptr<session::Manager> sessionManager);

 private:
  DataChannel() = default;
  // The AEAD write, in one pass over the caller's buffer.
  base::Status writeAEAD(std::span<const uint8_t> payload, bytesx::Bytes& wire, const KeySet& keys);
  dataHeader currentHeader() const;
  // The header from the fields the session gives.
  static dataHeader headerOf(uint8_t keyID, int64_t peerID);
  // The current key set, re-taken only when a new one was published; `cache`
  // and `generation` belong to one direction.
  const KeySet& snapshot(std::shared_ptr<const KeySet>& cache, uint64_t& generation);
  size_t headroom() const;

  std::shared_ptr<config::OpenVPNOptions> options_;
  std::shared_ptr<session::Manager> sessionManager_;
  std::shared_ptr<dataChannelState> state_;
  decodeFnType decodeFn_ = nullptr;
  encodeFn encryptEncodeFn_ = nullptr;
  std::function<base::Result<bytesx::Bytes>(cipherContext&, const encryptedData&)> decryptFn_;
  std::shared_ptr<model::Logger> log_;
  bool aead_ = false;
  framing framing_ = framing::none;
  std::shared_ptr<const KeySet> writerKeys_, readerKeys_;
  uint64_t writerGeneration_ = 0, readerGeneration_ = 0;
};

// Builds a data channel: "need a configured cipher option", "need a configured
// auth option", the cipher's or hash's error unchanged. Logs "Cipher: <c>" and
// "Auth:   <a>" at debug level.
base::Result<std::shared_ptr<DataChannel>> NewDataChannelFromOptions(std::shared_ptr<model::Logger> logger,
                                                                      std::shared_ptr<config::OpenVPNOptions> options,
                                                                      std::shared_ptr<session::Manager> sessionManager);

// The encoders: encrypt the padded plaintext that follows the headroom of
// `pb` in place and fill its headroom. AEAD (headroom 24): header, packet id, tag, ciphertext. Non-AEAD
// (headroom 20 + MAC size): header, MAC, IV, ciphertext (the packet id is
// already the plaintext's first 4 bytes).
// The AEAD encoder draws the packet id ("bad packet id" when used up).
base::Status encryptAndEncodePayloadAEAD(model::Logger& log, packetBuffer& pb, const dataHeader& header,
                                         session::Manager& manager, const KeySet& keys, const dataChannelState& st);
base::Status encryptAndEncodePayloadNonAEAD(model::Logger& log, packetBuffer& pb, const dataHeader& header,
                                            session::Manager& manager, const KeySet& keys,
                                            const dataChannelState& st);

// The decoders: split a received payload (header already removed).
// AEAD: ErrTooShort "too short: n bytes" under 20 bytes. Non-AEAD:
// ErrCannotDecode "cannot decode: too short (n bytes)", ErrCannotDecrypt
// "cannot decrypt: bad hmac" (after a warning "expected: <hex>, got: <hex>").
base::Result<encryptedData> decodeEncryptedPayloadAEAD(model::Logger& log, std::span<const uint8_t> payload,
                                                       const dataHeader& header, const KeySet& keys,
                                                       const dataChannelState& st);
base::Result<encryptedData> decodeEncryptedPayloadNonAEAD(model::Logger& log, std::span<const uint8_t> payload,
                                                          const dataHeader& header, const KeySet& keys,
                                                          const dataChannelState& st);

// Undoes the framing (and in non-AEAD mode checks and stores the packet id
// held in the first 4 bytes). Errors: ErrBadInput "bad input:bad state",
// ErrKeyIsExpired, ErrReplayAttack, ErrBadCompression "bad compression: cannot
// handle compression <hex>", ErrTooShort for a plaintext too short to hold
// what is read.
base::Result<bytesx::Bytes> maybeDecompress(bytesx::Bytes plaintext, dataChannelState* st,
                                            const config::OpenVPNOptions* options);

}  // namespace ovcore::datachannel
