#pragma once
// The data-channel engine of one tunnel: builds the cipher and hash from the
// options, derives the working keys, and turns TUN payloads into encrypted
// P_DATA_V2 packets and back.
//
// writePacket and readPacket may run at the same time (each on its own
// direction's state); neither may run concurrently with itself. setupKeys may
// run at any time: it builds a new key set aside and publishes it in one step.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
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
};

// An outgoing packet under construction in one buffer (the caller's, reused
// from packet to packet): `headroom` bytes for the header, MAC or tag and IV,
// then `length` bytes of plaintext.
struct packetBuffer {
  bytesx::Bytes& buf;
  size_t headroom = 0;
  size_t length = 0;
  // The packet id the writer drew with the header (AEAD), which the encoder
  // then uses instead of drawing one.
  std::optional<base::Result<model::PacketID>> drawnID;
  std::span<uint8_t> plaintext() { return std::span<uint8_t>(buf).subspan(headroom, length); }
};

// The compression framing of the Compress option (exact match).
enum class framing { none, stub, lzoNo };
framing framingOf(std::string_view compress);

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

  // Pads the plaintext in place and encrypts and encodes it.
  base::Status encryptAndEncodePayload(packetBuffer& pb, const dataHeader& header, const KeySet& keys);

  dataChannelState& state() { return *state_; }
  const config::OpenVPNOptions& options() const { return *options_; }

  friend base::Result<std::shared_ptr<DataChannel>> NewDataChannelFromOptions(
      std::shared_ptr<model::Logger> logger, std::shared_ptr<config::OpenVPNOptions> options,
      std::shared_ptr<session::Manager> sessionManager);

 private:
  DataChannel() = default;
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

// The encoders: encrypt the padded plaintext of `pb` in place and fill its
// headroom. AEAD (headroom 24): header, packet id, tag, ciphertext. Non-AEAD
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
