/*
 * Follows packets through the data channel: framing, padding, encryption and header on the way
 * out, and the reverse with the replay check on the way in. Most round trips use a Pair, whose two
 * ends hold mirrored keys, and pass the sent packet through Pair::Received, which parses the wire
 * bytes. Two helpers seal and open AEAD packets with plain EVP, so the wire layout is checked
 * without the code under test. A reader remembers the highest packet id it accepted, so the order
 * of reads on one channel matters, and tests that need a fresh counter build a new Pair.
 */
#include <thread>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

using namespace ovcore;
using namespace ovcore::datachannel;
using dctest::Bytes;
using dctest::Pair;

// Counts up from start and wraps after 255, so moved or lost bytes show in a comparison.
Bytes Payload(size_t n, uint8_t start = 0x20) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(start + i);
  return b;
}

// The payload is what follows the 4-byte header, as after parsing. For AEAD that is the packet id,
// the tag and the ciphertext.
model::Packet DataPacket(Bytes payloadAfterHeader) {
  return model::NewPacket(model::P_DATA_V2, 0, model::Buffer(std::move(payloadAfterHeader)));
}

// Opens an outgoing AEAD wire image with plain EVP: nonce = packet id || the
// first 8 bytes of the writer's hmacKeyLocal, AAD = wire bytes 0..7.
std::optional<Bytes> OpenWire(const Bytes& wire, const KeySet& writerKeys, int keyBytes) {
  // Only 16 selects AES-128; other values select AES-256.
  const EVP_CIPHER* c = keyBytes == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  uint8_t nonce[12];
  // Wire bytes 4 to 7 are the packet id. With 8 bytes of the hmac slot they make the 12-byte GCM
  // nonce, so no nonce is sent separately.
  std::copy_n(wire.begin() + 4, 4, nonce);
  std::copy_n(writerKeys.hmacKeyLocal.begin(), 8, nonce + 4);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // 24 is header 4, packet id 4 and tag 16. The wire image must be at least that long, or the
  // subtraction wraps around.
  Bytes out(wire.size() - 24);
  int n = 0, m = 0;
  // The order matters to EVP: additional data goes in first, with no output buffer, and the tag
  // must be set before the final call, which does the comparison. The chain stops at the first
  // step that fails.
  bool ok = EVP_DecryptInit_ex(ctx, c, nullptr, writerKeys.cipherKeyLocal.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, wire.data(), 8) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &n, wire.data() + 24, int(out.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(wire.data() + 8)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // The output buffer may already hold decrypted bytes when the tag turns out wrong, so they are
  // dropped here.
  if (!ok) return std::nullopt;
  return out;
}

// What a server sends to the client in AEAD mode (payload after the 4-byte
// header), sealed with plain EVP under the client's remote keys.
Bytes SealForClient(const KeySet& clientKeys, model::PacketID id, const Bytes& plaintext, std::array<uint8_t, 4> hdr) {
  uint8_t nonce[12];
  bytesx::StoreUint32(nonce, id);
  std::copy_n(clientKeys.hmacKeyRemote.begin(), 8, nonce + 4);
  // The header is authenticated but is not part of the returned bytes. The reader rebuilds it from
  // the packet's fields, so hdr must agree with them: for DataPacket that is 0x48, opcode 9
  // shifted left by 3 with key id 0, and a peer id of zeros.
  uint8_t aad[8] = {hdr[0], hdr[1], hdr[2], hdr[3]};
  bytesx::StoreUint32(aad + 4, id);
  // Layout: packet id in bytes 0 to 3, tag in 4 to 19, ciphertext from 20.
  Bytes out(20 + plaintext.size());
  bytesx::StoreUint32(out.data(), id);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, clientKeys.cipherKeyRemote.data(), nonce);
  EVP_EncryptUpdate(ctx, nullptr, &n, aad, 8);
  if (!plaintext.empty()) EVP_EncryptUpdate(ctx, out.data() + 20, &n, plaintext.data(), int(plaintext.size()));
  // GCM writes no bytes at this step, so the pointer to the start of the ciphertext overwrites
  // nothing. The tag can be fetched only after it.
  EVP_EncryptFinal_ex(ctx, out.data() + 20, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 4);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(NewDataChannelFromOptions, Errors) {
  struct Case {
    std::string cipher, auth, err;
  };
  // The pairs of faults show the order of the checks: a missing cipher is reported before a bad
  // auth, an unknown cipher before an unknown auth, and the hash is looked up last.
  for (const Case& c : std::vector<Case>{{"", "", "need a configured cipher option"},
                                         {"", "bogus", "need a configured cipher option"},
                                         {"AES-256-GCM", "", "need a configured auth option"},
                                         {"bogus", "bogus", "unsupported cipher"},
                                         {"AES-256-GCM", "SHA384", "improperly initialized: no such mac: SHA384"}}) {
    auto log = std::make_shared<testsupport::CaptureLogger>();
    auto opts = dctest::Options(c.cipher, c.auth, "empty");
    auto r = NewDataChannelFromOptions(log, opts, dctest::NewSession(opts, log));
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  auto log = std::make_shared<testsupport::CaptureLogger>();
  auto opts = dctest::Options("AES-128-CBC", "Sha256", "empty");
  // The hash name is accepted in mixed case, and the log shows it as configured.
  ASSERT_TRUE(NewDataChannelFromOptions(log, opts, dctest::NewSession(opts, log)));
  EXPECT_EQ(log->messages("debug"), (std::vector<std::string>{"Cipher: AES-128-CBC", "Auth:   Sha256"}));
}

TEST(DataChannel, RoundTripEverySuiteHashAndFraming) {
  struct Suite {
    std::string cipher, auth;
  };
  for (const Suite& s : std::vector<Suite>{{"AES-128-CBC", "SHA1"}, {"AES-192-CBC", "SHA256"},
                                           {"AES-256-CBC", "SHA512"}, {"AES-256-CBC", "sha1"},
                                           {"AES-128-GCM", "SHA1"}, {"AES-256-GCM", "SHA512"}}) {
    for (std::string compress : {"empty", "stub", "lzo-no"}) {
      // One pair serves all the sizes and both directions, so the packet ids keep rising and the
      // replay check sees a longer sequence.
      Pair pair(s.cipher, s.auth, compress, 0x0A0B0C);
      const bool aead = s.cipher.ends_with("GCM");
      // The sizes lie on both sides of the 16-byte block, where padding goes from one byte to a
      // whole block, with 1400 as a long packet.
      for (size_t n : {1, 15, 16, 17, 1400}) {
        const Bytes payload = Payload(n);
        // Both directions: each side reads what the other writes.
        for (auto [from, to] : {std::pair{pair.client, pair.peer}, std::pair{pair.peer, pair.client}}) {
          auto sent = from->writePacket(payload);
          ASSERT_TRUE(sent) << s.cipher << " " << compress << " " << n << ": " << sent.error().Text();
          auto got = to->readPacket(Pair::Received(*sent));
          ASSERT_TRUE(got) << s.cipher << " " << compress << " " << n << ": " << got.error().Text();
          if (aead) {
            // The AEAD reader hands on the sender's padding behind the payload:
            // whole blocks, less the framing byte when there is one.
            ASSERT_GE(got->size(), n);
            // For example 15 bytes with "lzo-no" are 16 with the framing byte, 32 when padded, and
            // 31 once the reader has removed that byte; 31 % 16 is 15. With "empty" 15 bytes
            // become 16.
            EXPECT_EQ(got->size() % 16, compress == "empty" ? 0u : 15u);
            EXPECT_EQ(Bytes(got->begin(), got->begin() + n), payload) << s.cipher << " " << compress << " " << n;
          } else {
            EXPECT_EQ(*got, payload) << s.cipher << " " << compress << " " << n;
          }
        }
      }
    }
  }
}

TEST(DataChannel, HeaderNonceAndAdditionalData) {
  // The peer id has three bytes on the wire, so the leading 01 is dropped and 2, 3, 4 remain.
  Pair pair("AES-256-GCM", "SHA1", "empty", 0x01020304);
  auto p = pair.client->writePacket(Payload(16));
  ASSERT_TRUE(p);
  const Bytes wire = p->payload.ToVector();
  EXPECT_EQ(p->opcode, model::P_DATA_V2);
  EXPECT_EQ(p->keyID, 0);
  EXPECT_EQ(p->peerID, (model::PeerID{2, 3, 4}));
  // Header 0x48, peer id 02 03 04, packet id 1: the additional data.
  EXPECT_EQ(bytesx::Hex(std::span(wire).first(8)), "4802030400000001");
  // 4 + 4 + 16 + 32: the 16-byte payload is padded with sixteen 0x10.
  ASSERT_EQ(wire.size(), 56u);
  // Opening the packet independently proves the nonce and the additional data; a round trip alone
  // would pass if both ends built them wrongly in the same way.
  auto plain = OpenWire(wire, *pair.client->state().keys(), 32);
  ASSERT_TRUE(plain) << "nonce or additional data differ";
  Bytes want = Payload(16);
  want.insert(want.end(), 16, 0x10);
  EXPECT_EQ(*plain, want);
  auto got = pair.peer->readPacket(Pair::Received(*p));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);  // 32 bytes reach the TUN side
  // The next packet carries id 2.
  auto p2 = pair.client->writePacket(Payload(3));
  EXPECT_EQ(bytesx::Hex(p2->payload.span().first(8)), "4802030400000002");
}

TEST(DataChannel, StubFramingExample) {
  Pair pair("AES-128-GCM", "SHA1", "stub");
  const Bytes abc = {'A', 'B', 'C'};
  auto p = pair.client->writePacket(abc);
  ASSERT_TRUE(p);
  auto plain = OpenWire(p->payload.ToVector(), *pair.client->state().keys(), 16);
  ASSERT_TRUE(plain);
  // Stub framing replaces the first byte by 0xFB and moves it to the end: FB B C A. Padding counts
  // without that last byte, so 3 bytes lack 13 to a block; twelve bytes of 0x0D go in and 'A'
  // takes the place of the thirteenth.
  Bytes want = {0xFB, 'B', 'C'};
  want.insert(want.end(), 12, 0x0D);
  want.push_back('A');
  EXPECT_EQ(*plain, want);
  auto got = pair.peer->readPacket(Pair::Received(*p));
  ASSERT_TRUE(got);
  // The reader puts the last byte, 'A', back in front in place of 0xFB, so the payload is whole
  // again with the twelve padding bytes behind it.
  Bytes back = abc;
  back.insert(back.end(), 12, 0x0D);
  EXPECT_EQ(*got, back);
}

TEST(DataChannel, PaddingAndFramingHelpers) {
  EXPECT_EQ(doCompress(Bytes{'A', 'B', 'C'}, "stub"), (Bytes{0xFB, 'B', 'C', 'A'}));
  EXPECT_EQ(doCompress(Bytes{'A', 'B'}, "lzo-no"), (Bytes{0xFA, 'A', 'B'}));
  EXPECT_EQ(doCompress(Bytes{'A', 'B'}, "empty"), (Bytes{'A', 'B'}));
  EXPECT_EQ(prependPacketID(0x01020304, Bytes{9}), (Bytes{1, 2, 3, 4, 9}));
  Bytes sixteen(16, 7);
  auto padded = doPadding(sixteen, "empty", 16);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->size(), 32u);
  EXPECT_EQ(Bytes(padded->begin() + 16, padded->end()), Bytes(16, 0x10));
  // "stub": 16 bytes keep their last byte last, after 15 bytes padded by one.
  auto stub = doPadding(sixteen, "stub", 16);
  ASSERT_TRUE(stub);
  // 15 bytes need one byte of padding, and the kept last byte fills that very place, so the 16
  // bytes come out unchanged.
  Bytes wantStub(15, 7);
  wantStub.push_back(7);
  EXPECT_EQ(*stub, wantStub);
  auto empty = doPadding(Bytes{}, "empty", 16);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "padding error: nothing to pad");

  // Every block size a padding byte can count, against PKCS#7 written out: the
  // text unchanged, then p bytes of p ("stub": the last byte kept last).
  for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{300}}) {
    for (int block : {1, 7, 16, 100, 255}) {
      Bytes text(n);
      for (size_t i = 0; i < n; i++) text[i] = uint8_t(i * 13 + 1);
      // Lies between 1 and block: text that already fills its blocks gets a whole extra one. 17
      // bytes with block 16 get 15 bytes of 15; 300 with block 255 leave 45 over and get 210.
      const size_t p = size_t(block) - n % size_t(block);
      Bytes want = text;
      want.insert(want.end(), p, uint8_t(p));
      EXPECT_EQ(doPadding(text, "empty", block).value_or(Bytes{}), want) << n << " " << block;
      // The last byte is left out of the count and stands in for one padding byte, hence ps - 1
      // below. 17 bytes with block 16 give 16 % 16 = 0 and ps = 16: fifteen bytes of 16, then the
      // last byte, 32 in all.
      const size_t ps = size_t(block) - (n - 1) % size_t(block);
      Bytes wantStub(text.begin(), text.end() - 1);
      wantStub.insert(wantStub.end(), ps - 1, uint8_t(ps));
      wantStub.push_back(text.back());
      // value_or turns an error into empty bytes, which cannot equal the expected text, so a
      // refusal fails the comparison.
      EXPECT_EQ(doPadding(text, "stub", block).value_or(Bytes{}), wantStub) << n << " " << block;
    }
  }
  // A padding byte cannot hold 256, so this block size is refused.
  EXPECT_FALSE(doPadding(Bytes{1}, "empty", 256));
}

TEST(DataChannel, WriteErrors) {
  struct Case {
    std::string cipher, compress;
    size_t payload;
    model::PacketID nextDataID;
    std::string err;  // empty: written
  };
  // An empty payload is refused where nothing is left to encrypt. "lzo-no" adds its framing byte
  // and CBC puts the packet id inside the plaintext, so those go out; "stub" needs a last byte to
  // move and fails in both modes.
  for (const Case& c : std::vector<Case>{
           {"AES-256-GCM", "empty", 0, 1, "cannot encrypt: cannot encrypt: nothing to encrypt"},
           {"AES-256-GCM", "stub", 0, 1, "cannot encrypt: cannot encrypt: nothing to encrypt"},
           {"AES-256-GCM", "lzo-no", 0, 1, ""},
           {"AES-256-CBC", "stub", 0, 1, "cannot encrypt: cannot encrypt: nothing to encrypt"},
           {"AES-256-CBC", "empty", 0, 1, ""},
           {"AES-256-GCM", "empty", 10, 0xFFFFFFFFu, "cannot encrypt: cannot encrypt: bad packet id"},
           {"AES-256-CBC", "empty", 10, 0xFFFFFFFFu, "expired key"},
       }) {
    Pair pair(c.cipher, "SHA1", c.compress);
    // The second argument is the next data packet id. 4294967295 must not be used: AEAD reports
    // that inside its own encryption error, while CBC passes on the session's error.
    pair.clientSession->setCountersForTest(1, c.nextDataID);
    auto r = pair.client->writePacket(Payload(c.payload));
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.cipher << " " << c.compress;
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  Pair cbc("AES-256-CBC", "SHA1", "empty");
  cbc.clientSession->setCountersForTest(1, 0xFFFFFFFFu);
  // Compared for equality and not with Is(), so the sentinel has to arrive unwrapped.
  EXPECT_EQ(cbc.client->writePacket(Payload(3)).error(), session::ErrExpiredKey);
}

TEST(DataChannel, ReadRejectsShortAndForeignPackets) {
  Pair gcm("AES-256-GCM", "SHA1", "empty");
  Pair cbc("AES-128-CBC", "SHA1", "empty");
  auto keys = cbc.client->state().keys();
  // 36 bytes of MAC and IV with a correct MAC, but no ciphertext.
  Bytes iv(16, 0x44);
  Bytes macOnly(20);
  unsigned int n = 0;
  // The MAC is made with the client's remote key, as a server would, and covers the IV alone. It
  // verifies, so the read gets past the MAC check and stops at the missing ciphertext.
  HMAC(EVP_sha1(), keys->hmacKeyRemote.data(), 20, iv.data(), iv.size(), macOnly.data(), &n);
  macOnly.insert(macOnly.end(), iv.begin(), iv.end());
  auto control = model::NewPacket(model::P_CONTROL_V1, 0, model::Buffer(Payload(40)));

  struct Case {
    std::string what;
    std::shared_ptr<DataChannel> dc;
    model::Packet packet;
    std::string err;
  };
  // 19 and 35 are one byte short of the fixed parts: 4 + 16 for packet id and tag, 20 + 16 for
  // SHA1 MAC and IV.
  for (const Case& c : std::vector<Case>{
           {"empty", gcm.client, DataPacket({}), "cannot decrypt: empty payload"},
           {"control", gcm.client, control, "ReadPacket expects data packet"},
           {"aead 19", gcm.client, DataPacket(Payload(19)), "cannot decrypt: too short: 19 bytes"},
           {"cbc 35", cbc.client, DataPacket(Payload(35)), "cannot decrypt: cannot decode: too short (35 bytes)"},
           {"cbc 36", cbc.client, DataPacket(macOnly), "cannot decrypt: nothing to decrypt"},
       }) {
    auto r = c.dc->readPacket(c.packet);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.err) << c.what;
  }
  // Exactly 20 bytes with a valid tag: an empty plaintext, delivered empty.
  auto twenty = SealForClient(*gcm.client->state().keys(), 1, {}, {0x48, 0, 0, 0});
  // The buffer holds just the packet id and the tag, the smallest AEAD payload that can be read.
  ASSERT_EQ(twenty.size(), 20u);
  auto r = gcm.client->readPacket(DataPacket(twenty));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->empty());
}

TEST(DataChannel, BadMACIsWarnedAndRejected) {
  Pair pair("AES-128-CBC", "SHA1", "empty");
  auto p = pair.peer->writePacket(Payload(20));
  Bytes wire = p->payload.ToVector();
  // The MAC covers the ciphertext, so the change is caught before anything is decrypted or
  // unpadded.
  wire[wire.size() - 1] ^= 0x80;  // last ciphertext byte
  auto r = pair.client->readPacket(*model::ParsePacket(wire));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot decrypt: cannot decrypt: bad hmac");
  EXPECT_TRUE(r.error().Is(ErrCannotDecrypt));
  auto warns = pair.log->messages("warn");
  ASSERT_EQ(warns.size(), 1u);
  // The 20 bytes after the 4-byte header are the MAC that was sent, which the warning shows as
  // "got".
  const std::string got = bytesx::Hex(std::span(wire).subspan(4, 20));
  EXPECT_TRUE(warns[0].starts_with("expected: ")) << warns[0];
  EXPECT_TRUE(warns[0].ends_with(", got: " + got)) << warns[0];
  // 80 is two SHA1 values of 20 bytes, each written as 40 hex digits.
  EXPECT_EQ(warns[0].size(), std::string("expected: , got: ").size() + 80);
}

TEST(DataChannel, GCMForgeryDoesNotMoveTheReplayCounter) {
  Pair pair("AES-256-GCM", "SHA1", "empty");
  auto keys = pair.client->state().keys();
  Bytes forged = SealForClient(*keys, 100, Payload(32), {0x48, 0, 0, 0});
  // The ciphertext starts at byte 20, so this changes its eleventh byte and leaves the id of 100
  // readable.
  forged[30] ^= 1;
  testing::internal::CaptureStderr();
  auto r = pair.client->readPacket(DataPacket(forged));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot decrypt: cipher: message authentication failed");
  EXPECT_NE(err.find(" gdm decryption failed: cipher: message authentication failed\n"), std::string::npos);
  EXPECT_EQ(*pair.client->state().RemotePacketID(), 0u);
  // Id 2 is accepted because the forged 100 was not stored. Had it been, one forged packet would
  // make the client refuse real ones up to that id.
  EXPECT_TRUE(pair.client->readPacket(DataPacket(SealForClient(*keys, 2, Payload(32), {0x48, 0, 0, 0}))));
}

// The replay rule, for the id inside a CBC plaintext and for the AEAD packet id.
TEST(DataChannel, ReplaySequences) {
  enum Want { Ok, Replay, Expired };
  struct Case {
    std::vector<model::PacketID> ids;
    std::vector<Want> want;
  };
  // An id must be higher than the last one accepted. The counter starts at 0, so id 0 is a replay
  // at once; gaps are fine, going back is not. 4294967295 is higher than 7 and still accepted, but
  // once it is stored whatever follows is answered with the expired key.
  const std::vector<Case> cases = {
      {{0}, {Replay}},
      {{1, 2, 2}, {Ok, Ok, Replay}},
      {{1, 5, 3}, {Ok, Ok, Replay}},
      {{7, 4294967295u, 1, 4294967295u}, {Ok, Ok, Expired, Expired}},
  };
  // ASSERT_FALSE leaves just this lambda, so the remaining steps still run after a failure.
  auto check = [](const base::Result<Bytes>& r, Want w, const std::string& what) {
    if (w == Ok) {
      EXPECT_TRUE(r) << what << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error(), w == Replay ? ErrReplayAttack : ErrKeyIsExpired) << what << ": " << r.error().Text();
    }
  };
  for (const auto& c : cases) {
    Pair cbc("AES-128-CBC", "SHA1", "empty");
    Pair gcm("AES-256-GCM", "SHA1", "empty");
    auto gcmKeys = gcm.client->state().keys();
    for (size_t i = 0; i < c.ids.size(); i++) {
      const std::string what = "id " + std::to_string(c.ids[i]) + " step " + std::to_string(i);
      // The CBC id stands in front of the plaintext, so the rule can be tested on maybeDecompress
      // directly, without encrypting.
      check(maybeDecompress(prependPacketID(c.ids[i], Payload(5)), &cbc.client->state(), cbc.opts.get()),
            c.want[i], "cbc " + what);
      // The mend: a GCM packet that verifies is still refused when replayed.
      check(gcm.client->readPacket(DataPacket(SealForClient(*gcmKeys, c.ids[i], Payload(16), {0x48, 0, 0, 0}))),
            c.want[i], "gcm " + what);
    }
  }
  // A replayed GCM packet captured from the wire.
  Pair pair("AES-256-GCM", "SHA1", "empty");
  // The same packet object is read twice, so the second read differs only in what the counter now
  // holds.
  auto sent = Pair::Received(*pair.peer->writePacket(Payload(40)));
  EXPECT_TRUE(pair.client->readPacket(sent));
  auto again = pair.client->readPacket(sent);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrReplayAttack);
}

TEST(MaybeDecompress, FramingBytes) {
  Pair gcm("AES-256-GCM", "SHA1", "lzo-no");
  Pair cbc("AES-256-CBC", "SHA1", "stub");
  struct Case {
    Pair* pair;
    Bytes plaintext;
    std::optional<Bytes> want;
    std::string err;
  };
  // 0x00 and 0xFA are just removed; 0xFB also moves the last byte to the front. CBC plaintexts
  // carry a 4-byte packet id before the framing byte, and those cases share one counter, so their
  // order matters: had the refused id 9 been stored, id 2 after it would be a replay.
  std::vector<Case> cases = {
      {&gcm, {0x00, 1, 2}, Bytes{1, 2}, ""},
      {&gcm, {0xFA, 1, 2}, Bytes{1, 2}, ""},
      {&gcm, {0xFB, 1, 2, 3}, Bytes{3, 1, 2}, ""},
      {&gcm, {0x05, 1, 2}, std::nullopt, "bad compression: cannot handle compression 5"},
      {&gcm, {}, std::nullopt, "too short: no compression byte"},
      {&gcm, {0xFB}, std::nullopt, "too short: nothing after the compression byte"},
      {&cbc, {0, 0, 0, 1, 0xFB, 1, 2, 3}, Bytes{3, 1, 2}, ""},
      {&cbc, {0, 0, 0, 9}, std::nullopt, "too short: no compression byte"},
      {&cbc, {0, 0, 9}, std::nullopt, "too short: no packet id in 3 bytes"},
      {&cbc, {0, 0, 0, 2, 0xAB, 1}, std::nullopt, "bad compression: cannot handle compression ab"},
  };
  for (auto& c : cases) {
    auto r = maybeDecompress(c.plaintext, &c.pair->client->state(), c.pair->opts.get());
    if (c.want) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // Short plaintexts were refused before the counter moved; the bad framing
  // byte came after the id was stored.
  EXPECT_EQ(*cbc.client->state().RemotePacketID(), 2u);
  // A missing state or missing options is refused before the plaintext is looked at.
  EXPECT_EQ(maybeDecompress({1}, nullptr, gcm.opts.get()).error().Text(), "bad input:bad state");
  EXPECT_EQ(maybeDecompress({1}, &gcm.client->state(), nullptr).error().Text(), "bad input:bad options");
}

TEST(DataChannel, NewKeysApplyFromTheNextPacket) {
  Pair pair("AES-256-GCM", "SHA1", "empty");
  auto oldPeer = pair.peer;
  keySlot a{}, b{}, c{}, d{};
  a.fill(1), b.fill(2), c.fill(3), d.fill(4);
  Pair other("AES-256-GCM", "SHA1", "empty");
  // installKeys takes the local cipher and hmac keys, then the remote ones. The client gets a, b,
  // c, d, so its reader needs c, d, a, b.
  ASSERT_TRUE(other.peer->installKeys(c, d, a, b));  // mirrors the client's new set

  auto before = Pair::Received(*pair.client->writePacket(Payload(20)));
  ASSERT_TRUE(pair.client->installKeys(a, b, c, d));
  auto after = Pair::Received(*pair.client->writePacket(Payload(20)));
  testing::internal::CaptureStderr();
  // Written before the change, so it opens with the old keys even though the client has moved on;
  // a packet keeps the keys it was sealed with.
  EXPECT_TRUE(oldPeer->readPacket(before));
  EXPECT_FALSE(oldPeer->readPacket(after));
  EXPECT_TRUE(other.peer->readPacket(after));
  testing::internal::GetCapturedStderr();
}

TEST(DataChannel, KeyChangeWhileWriting) {
  // Every packet written while the keys change must be whole under one of the
  // two sets: a packet sealed with half of each would open under neither.
  Pair pair("AES-256-GCM", "SHA1", "empty");
  auto k = pair.client->state().keys();
  keySlot a{}, b{}, c{}, d{};
  a.fill(1), b.fill(2), c.fill(3), d.fill(4);
  Pair second("AES-256-GCM", "SHA1", "empty");
  ASSERT_TRUE(second.peer->installKeys(c, d, a, b));
  // Copies of the original keys, so that they can be installed again after the client's set has
  // been replaced.
  const keySlot cl = k->cipherKeyLocal, hl = k->hmacKeyLocal, cr = k->cipherKeyRemote, hr = k->hmacKeyRemote;

  std::vector<model::Packet> sent;
  std::thread writer([&] {
    for (int i = 0; i < 300; i++) {
      auto p = pair.client->writePacket(Payload(64));
      if (p) sent.push_back(Pair::Received(*p));
    }
  });
  for (int i = 0; i < 300; i++) {
    // Even rounds install the new set and odd rounds the original, so the writer keeps meeting a
    // change in either direction.
    ASSERT_TRUE(i % 2 ? pair.client->installKeys(cl, hl, cr, hr) : pair.client->installKeys(a, b, c, d));
  }
  // sent is filled by the writer thread without a lock, so it may be read only after this join.
  writer.join();
  ASSERT_EQ(sent.size(), 300u);
  testing::internal::CaptureStderr();
  int opened = 0;
  // The peer with the original keys tries first, then the one with the new keys. A failed attempt
  // does not move a replay counter, and the ids rise in writing order, so neither peer refuses a
  // packet as a replay.
  for (auto& p : sent) opened += (pair.peer->readPacket(p) || second.peer->readPacket(p)) ? 1 : 0;
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(opened, 300);
}

}  // namespace
