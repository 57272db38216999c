// Fuzz target: the data channel's read path, AES-256-GCM and AES-256-CBC with
// HMAC-SHA1, each with the framings "empty", "stub" and "lzo-no", under known
// keys. An independent reader built directly on OpenSSL (tag or MAC, cipher,
// unpadding, replay rule, framing) decides for every packet what readPacket
// must return: the same bytes, or an error of the same kind. The first input
// byte picks cipher, framing and one of three modes:
//   0: the rest is a packet off the wire (almost always rejected: wrong tag
//      or MAC, too short, not a data packet);
//   1: the rest is sealed under the known keys as the peer would, whatever it
//      holds (packet id, framing byte, padding), so every check after the
//      tag or MAC is reached;
//   2, 3: the rest is cut into payloads that the peer's writePacket
//      encrypts; each reads back to the payload (GCM: followed by the
//      padding), a copy with one byte changed behind the header is rejected
//      first, and a packet read once is refused as a replay.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/session/session.hpp"

#include "data_channel_keys.hpp"
#include "oracle.hpp"

using namespace ovcore;
using namespace ovcore::datachannel;
using Bytes = std::vector<uint8_t>;

namespace {

using fuzzoracle::check;

using fuzzkeys::kCipherKey, fuzzkeys::kHMACKey;
using fuzzkeys::kHeader;

enum class Framing { none, stub, lzoNo };

struct Setup {
  bool gcm;
  Framing framing;
  std::shared_ptr<config::OpenVPNOptions> opts;
  std::shared_ptr<session::Manager> clientSession, peerSession;
  std::shared_ptr<DataChannel> client, peer;
};

Setup& GetSetup(bool gcm, Framing framing) {
  static std::array<std::unique_ptr<Setup>, 6> setups;
  auto& s = setups[(gcm ? 0 : 3) + int(framing)];
  if (s) return *s;
  s = std::make_unique<Setup>();
  s->gcm = gcm;
  s->framing = framing;
  s->opts = std::make_shared<config::OpenVPNOptions>();
  s->opts->Cipher = gcm ? "AES-256-GCM" : "AES-256-CBC";
  s->opts->Auth = "SHA1";
  s->opts->Compress = framing == Framing::stub ? "stub" : framing == Framing::lzoNo ? "lzo-no" : "empty";
  auto client = fuzzkeys::NewKnownKeyChannel(s->opts, fuzzkeys::Side::client);
  auto peer = fuzzkeys::NewKnownKeyChannel(s->opts, fuzzkeys::Side::peer);
  check(client.channel && peer.channel);
  s->clientSession = client.session;
  s->peerSession = peer.session;
  s->client = client.channel;
  s->peer = peer.channel;
  return *s;
}

// ---- The independent reader ----

enum class Want { ok, cannotDecrypt, notData, tooShort, replay, expired, badCompression };

struct Outcome {
  Want want = Want::ok;
  Bytes payload;
};

uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::optional<Bytes> GCMOpen(std::span<const uint8_t> payload) {
  uint8_t iv[12], aad[8];
  std::copy_n(payload.begin(), 4, iv);
  std::copy_n(kHMACKey.begin(), 8, iv + 4);
  std::copy_n(kHeader, 4, aad);
  std::copy_n(payload.begin(), 4, aad + 4);
  const auto tag = payload.subspan(4, 16);
  const auto ct = payload.subspan(20);
  Bytes out(ct.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, kCipherKey.data(), iv) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, aad, 8) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &n, ct.data(), int(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag.data())) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(size_t(n + m));
  return out;
}

Bytes CBC(bool encrypt, std::span<const uint8_t> iv, std::span<const uint8_t> in) {
  Bytes out(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  check(EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kCipherKey.data(), iv.data(), encrypt ? 1 : 0) == 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  check(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())) == 1);
  check(EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + m));
  return out;
}

std::array<uint8_t, 20> MAC(std::span<const uint8_t> data) {
  std::array<uint8_t, 20> mac{};
  unsigned len = 0;
  check(HMAC(EVP_sha1(), kHMACKey.data(), 20, data.data(), data.size(), mac.data(), &len) != nullptr && len == 20);
  return mac;
}

// The replay rule and the framing, shared by both modes. `lastID` is the
// reader's stored packet id.
Outcome Unframe(Bytes plaintext, bool gcm, Framing framing, uint32_t& lastID, uint32_t packetID) {
  const bool framed = framing != Framing::none;
  const size_t idLen = gcm ? 0 : 4;
  if (!gcm) {
    // Length tests first, then the packet id inside the plaintext.
    if (plaintext.size() < idLen + (framed ? 1 : 0)) return {Want::tooShort, {}};
    if (framed && plaintext[idLen] == 0xfb && plaintext.size() == idLen + 1) return {Want::tooShort, {}};
    packetID = Load32(plaintext.data());
  }
  if (lastID == UINT32_MAX) return {Want::expired, {}};
  if (packetID <= lastID) return {Want::replay, {}};
  lastID = packetID;
  if (gcm) {
    if (framed && plaintext.empty()) return {Want::tooShort, {}};
    if (framed && plaintext[0] == 0xfb && plaintext.size() == 1) return {Want::tooShort, {}};
  }
  const uint8_t f = framed ? plaintext[idLen] : 0;
  Bytes rest(plaintext.begin() + idLen + (framed ? 1 : 0), plaintext.end());
  if (f == 0xfb) {
    std::rotate(rest.begin(), rest.end() - 1, rest.end());
  } else if (f != 0x00 && f != 0xfa) {
    return {Want::badCompression, {}};
  }
  return {Want::ok, rest};
}

Outcome ReferenceRead(const Setup& s, const model::Packet& p, uint32_t& lastID) {
  const auto payload = p.payload.span();
  if (payload.empty()) return {Want::cannotDecrypt, {}};
  if (p.opcode != model::P_DATA_V1 && p.opcode != model::P_DATA_V2) return {Want::notData, {}};
  if (s.gcm) {
    if (payload.size() < 20) return {Want::cannotDecrypt, {}};
    auto pt = GCMOpen(payload);
    if (!pt) return {Want::cannotDecrypt, {}};
    return Unframe(std::move(*pt), true, s.framing, lastID, Load32(payload.data()));
  }
  if (payload.size() < 36) return {Want::cannotDecrypt, {}};
  if (MAC(payload.subspan(20)) != *reinterpret_cast<const std::array<uint8_t, 20>*>(payload.data()))
    return {Want::cannotDecrypt, {}};
  const auto iv = payload.subspan(20, 16);
  const auto ct = payload.subspan(36);
  if (ct.empty() || ct.size() % 16 != 0) return {Want::cannotDecrypt, {}};
  Bytes raw = CBC(false, iv, ct);
  const uint8_t pad = raw.back();
  if (pad == 0 || pad > 16) return {Want::cannotDecrypt, {}};
  raw.resize(raw.size() - pad);
  return Unframe(std::move(raw), false, s.framing, lastID, 0);
}

// ---- Comparing ----

// Reads `wire` with the client and with the reference; they must agree.
Outcome ReadBoth(Setup& s, std::span<const uint8_t> wire, uint32_t& lastID) {
  model::Buffer raw(Bytes(wire.begin(), wire.end()));
  auto p = model::ParsePacket(raw);
  if (!p) return {Want::cannotDecrypt, {}};  // the muxer drops it before the data channel
  const Outcome want = ReferenceRead(s, *p, lastID);
  auto got = s.client->readPacket(*p);
  switch (want.want) {
    case Want::ok:
      check(got.has_value() && *got == want.payload);
      break;
    case Want::cannotDecrypt:
      check(!got && got.error().Is(ErrCannotDecrypt));
      break;
    case Want::notData:
      check(!got && got.error().Text() == "ReadPacket expects data packet");
      break;
    case Want::tooShort:
      check(!got && got.error().Is(ErrTooShort));
      break;
    case Want::replay:
      check(!got && got.error() == ErrReplayAttack);
      break;
    case Want::expired:
      check(!got && got.error() == ErrKeyIsExpired);
      break;
    case Want::badCompression:
      check(!got && got.error().Is(ErrBadCompression));
      break;
  }
  // The reader's replay counter follows the reference's.
  auto stored = s.client->state().RemotePacketID();
  if (lastID == UINT32_MAX) {
    check(!stored && stored.error() == ErrKeyIsExpired);
  } else {
    check(stored.has_value() && *stored == lastID);
  }
  return want;
}

// Seals `rest` as the peer would: GCM takes a packet id from its first 4 bytes
// and the rest as plaintext; CBC takes the whole of it as plaintext (packet id
// and framing inside), filled with zeros to whole blocks, under an IV made
// from the input.
Bytes Seal(const Setup& s, std::span<const uint8_t> rest) {
  Bytes wire(kHeader, kHeader + 4);
  if (s.gcm) {
    uint8_t pid[4] = {0, 0, 0, 1};
    for (size_t i = 0; i < 4 && i < rest.size(); i++) pid[i] = rest[i];
    const auto pt = rest.subspan(std::min<size_t>(4, rest.size()));
    uint8_t iv[12], aad[8];
    std::copy_n(pid, 4, iv);
    std::copy_n(kHMACKey.begin(), 8, iv + 4);
    std::copy_n(kHeader, 4, aad);
    std::copy_n(pid, 4, aad + 4);
    Bytes ct(pt.size() + 16);
    uint8_t tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    check(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
          EVP_EncryptInit_ex(ctx, nullptr, nullptr, kCipherKey.data(), iv) == 1 &&
          EVP_EncryptUpdate(ctx, nullptr, &n, aad, 8) == 1 &&
          EVP_EncryptUpdate(ctx, ct.data(), &n, pt.data(), int(pt.size())) == 1 &&
          EVP_EncryptFinal_ex(ctx, ct.data() + n, &m) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1);
    EVP_CIPHER_CTX_free(ctx);
    ct.resize(size_t(n + m));
    wire.insert(wire.end(), pid, pid + 4);
    wire.insert(wire.end(), tag, tag + 16);
    wire.insert(wire.end(), ct.begin(), ct.end());
    return wire;
  }
  Bytes pt(rest.begin(), rest.end());
  pt.resize((pt.size() + 15) / 16 * 16);
  std::array<uint8_t, 16> iv{};
  for (size_t i = 0; i < 16; i++) iv[i] = uint8_t(rest.size() * 31 + i);
  Bytes body(iv.begin(), iv.end());
  const Bytes ct = CBC(true, iv, pt);
  body.insert(body.end(), ct.begin(), ct.end());
  const auto mac = MAC(body);
  wire.insert(wire.end(), mac.begin(), mac.end());
  wire.insert(wire.end(), body.begin(), body.end());
  return wire;
}

void RoundTrip(Setup& s, std::span<const uint8_t> in, uint32_t& lastID) {
  std::vector<Bytes> wires;
  size_t at = 0;
  for (int k = 0; k < 8 && at < in.size(); k++) {
    const size_t len = std::min<size_t>(in[at], in.size() - at - 1);
    const uint8_t tweak = in[at];
    const Bytes payload(in.begin() + at + 1, in.begin() + at + 1 + len);
    at += 1 + len;

    auto pkt = s.peer->writePacket(payload);
    const bool refused = payload.empty() && (s.framing == Framing::stub || (s.gcm && s.framing == Framing::none));
    if (refused) {
      check(!pkt && pkt.error().Is(ErrCannotEncrypt));
      continue;
    }
    check(pkt.has_value() && pkt->opcode == model::P_DATA_V2);
    auto wire = pkt->Bytes();
    check(wire.has_value() && std::equal(kHeader, kHeader + 4, wire->begin()));
    // PKCS#7 to whole blocks; GCM with "stub" pads all but the last byte.
    const size_t framedLen = payload.size() + (s.framing == Framing::none ? 0 : 1) + (s.gcm ? 0 : 4);
    const bool stubPadding = s.gcm && s.framing == Framing::stub;
    const size_t padCount = 16 - (stubPadding ? framedLen - 1 : framedLen) % 16;
    const size_t padded = framedLen + padCount - (stubPadding ? 1 : 0);
    check(padded % 16 == 0);
    check(wire->size() == (s.gcm ? 24 : 40) + padded);

    // One changed byte behind the header: rejected, and the reader is unchanged.
    Bytes bad = *wire;
    const size_t pos = 4 + size_t(tweak) * 7919 % (bad.size() - 4);
    bad[pos] ^= uint8_t(1 + tweak % 255);
    check(ReadBoth(s, bad, lastID).want == Want::cannotDecrypt);

    const Outcome o = ReadBoth(s, *wire, lastID);
    check(o.want == Want::ok);
    Bytes expect = payload;
    if (s.gcm) {
      // GCM leaves the padding: the payload, then the padding bytes (one
      // fewer with "stub", whose last plaintext byte took the last one's place).
      expect.insert(expect.end(), stubPadding ? padCount - 1 : padCount, uint8_t(padCount));
    }
    check(o.payload == expect);
    wires.push_back(std::move(*wire));
  }
  // Every packet already read is a replay now.
  for (const auto& w : wires) check(ReadBoth(s, w, lastID).want == Want::replay);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  const bool gcm = (sel & 1) == 0;
  const Framing framing = Framing(((sel >> 1) & 3) % 3);
  Setup& s = GetSetup(gcm, framing);

  // A fresh reader and writer for every input, with a repeatable IV source.
  s.client->state().SetRemotePacketID(0);
  s.peerSession->setCountersForTest(1, 1);
  static uint32_t ivCounter = 0;
  ivCounter = 0;
  GenRandomBytes() = [](size_t n) -> base::Result<Bytes> {
    Bytes b(n);
    for (auto& c : b) c = uint8_t(++ivCounter * 151);
    return b;
  };
  uint32_t lastID = 0;

  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch ((sel >> 3) & 3) {
    case 0:
      ReadBoth(s, rest, lastID);
      break;
    case 1:
      ReadBoth(s, Seal(s, rest), lastID);
      break;
    default:
      RoundTrip(s, rest, lastID);
      break;
  }
  return 0;
}
