/*
 * Checks key derivation for the data channel against OpenSSL as an independent reference. The
 * pseudo-random function is tested from its parts upwards: splitting the secret, the raw function,
 * then the seed order. The last tests run setupKeys on a real session and compare the resulting
 * slots and MAC objects with a derivation rebuilt here step by step. Inputs are fixed byte
 * patterns, except for what the session itself supplies, which is read back from it before the
 * expected values are computed.
 */
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ovcore/internal/datachannel/keys.hpp"

namespace {

using namespace ovcore::datachannel;
using dctest::Bytes;

// Adds 13 per byte and wraps at 256. As 13 is odd, no value repeats within 256 bytes, so swapped
// or shifted input shows up in the result.
Bytes Seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(start + i * 13);
  return b;
}

// Copies the characters without a terminating zero, which would otherwise become part of the label
// or message.
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// OpenSSL's own TLS 1.0 PRF, the reference for prf10.
Bytes ReferencePRF(const Bytes& secret, const Bytes& label, const Bytes& seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "MD5-SHA1";
  // OpenSSL joins repeated seed parameters in order, so label and seed are hashed as one string,
  // as the TLS PRF defines. The casts are needed because OSSL_PARAM holds non-const pointers; the
  // derivation only reads these inputs. A length of 0 for the digest name means it is measured up
  // to its terminating zero.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(label.data()), label.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  // EXPECT does not leave the function on failure, so both objects below are freed in either case.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(NewHMACFactory, Names) {
  struct Case {
    std::string auth;
    int size;  // 0: rejected
  };
  // Names match in any letter case. SHA384 and md5 are refused although OpenSSL knows them, and
  // the error repeats the name as it was given.
  for (const Case& c : std::vector<Case>{{"sha1", 20}, {"SHA1", 20}, {"Sha256", 32}, {"SHA512", 64},
                                         {"SHA384", 0}, {"md5", 0}, {"", 0}}) {
    auto r = newHMACFactory(c.auth);
    if (c.size == 0) {
      ASSERT_FALSE(r) << c.auth;
      EXPECT_TRUE(r.error().Is(ErrImproperlyInitialized));
      EXPECT_EQ(r.error().Text(), "improperly initialized: no such mac: " + c.auth);
    } else {
      ASSERT_TRUE(r) << c.auth;
      EXPECT_EQ(EVP_MD_get_size(*r), c.size) << c.auth;
    }
  }
}

TEST(PRF, SplitSharesTheMiddleByteOfOddSecrets) {
  struct Case {
    size_t n, firstLen, secondStart;
  };
  // Both halves have the rounded-up length. For 5 bytes the first covers 0 to 2 and the second 2
  // to 4, sharing byte 2. A single byte serves as both halves, and an empty secret gives two empty
  // ones.
  for (const Case& c : std::vector<Case>{{48, 24, 24}, {5, 3, 2}, {1, 1, 0}, {0, 0, 0}}) {
    Bytes s = Seq(c.n, 1);
    // The halves are views into s, as the pointer checks show, so the secret must outlive them.
    auto [a, b] = splitPreMasterSecret(s);
    EXPECT_EQ(a.size(), c.firstLen) << c.n;
    EXPECT_EQ(a.data(), s.data()) << c.n;
    EXPECT_EQ(b.data(), s.data() + c.secondStart) << c.n;
    EXPECT_EQ(b.size(), c.n - c.secondStart) << c.n;
  }
}

TEST(PRF, EqualsOpenSSLTLS10PRF) {
  struct Case {
    size_t secretLen;
    std::string label;
    size_t seedLen;
    size_t outLen;
  };
  // Besides the two real labels, the rows take odd secret lengths and output sizes such as 7, 101
  // and 300. These are not multiples of the 16-byte MD5 or 20-byte SHA-1 digest, so the last block
  // has to be cut.
  for (const Case& c : std::vector<Case>{{48, "OpenVPN master secret", 64, 48},
                                         {48, "OpenVPN key expansion", 80, 256},
                                         {5, "x", 3, 7},
                                         {33, "odd secret", 17, 101},
                                         {64, "long", 1, 17},
                                         {2, "two", 32, 300}}) {
    Bytes secret = Seq(c.secretLen, uint8_t(c.secretLen)), seed = Seq(c.seedLen, 0x51), label = Text(c.label);
    // The size of the output buffer tells prf10 how many bytes to produce.
    Bytes got(c.outLen, 0);
    prf10(got, secret, label, seed);
    EXPECT_EQ(got, ReferencePRF(secret, label, seed, c.outLen)) << c.label << " " << c.secretLen;
  }
}

TEST(PRF, SeedIsClientServerThenSessionIDs) {
  Bytes secret = Seq(48, 3), label = Text("OpenVPN key expansion");
  Bytes cs = Seq(32, 1), ss = Seq(32, 2), cid = Seq(8, 3), sid = Seq(8, 4);
  Bytes noIDs = cs;
  noIDs.insert(noIDs.end(), ss.begin(), ss.end());
  // Empty session IDs add nothing to the seed, which leaves client seed followed by server seed.
  EXPECT_EQ(prf(secret, label, cs, ss, {}, {}, 40), ReferencePRF(secret, label, noIDs, 40));
  Bytes withIDs = noIDs;
  withIDs.insert(withIDs.end(), cid.begin(), cid.end());
  withIDs.insert(withIDs.end(), sid.begin(), sid.end());
  EXPECT_EQ(prf(secret, label, cs, ss, cid, sid, 40), ReferencePRF(secret, label, withIDs, 40));
}

TEST(HMACObject, ResetKeepsTheKey) {
  Bytes key = Seq(32, 7), a = Text("first message"), b = Text("second");
  auto h = *hmacObject::New(EVP_sha256(), key);
  ASSERT_EQ(h->Size(), 32u);
  // The first message comes again after a different one. State left over from an earlier message,
  // or a key lost in Reset, would make a later MAC differ from OpenSSL's one-shot HMAC.
  for (const Bytes* msg : {&a, &b, &a}) {
    h->Reset();
    h->Write(*msg);
    Bytes got(32);
    h->Sum(got.data());
    Bytes want(32);
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), msg->data(), msg->size(), want.data(), &n);
    EXPECT_EQ(got, want);
  }
}

TEST(SetupKeys, KeyNotReadyLeavesSlotsZero) {
  auto log = std::make_shared<testsupport::CaptureLogger>();
  auto opts = dctest::Options("AES-256-GCM", "SHA1", "empty");
  // Without the server's key source the active key is incomplete, so derivation must stop before
  // it touches the slots.
  auto m = dctest::NewSession(opts, log, /*withRemote=*/false);
  auto dc = *NewDataChannelFromOptions(log, opts, m);
  auto st = dc->setupKeys(*m->ActiveKey());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrBadKey));
  EXPECT_EQ(st.error().Text(), "bad key: key not ready");
  // The key object exists even before derivation, so callers have to ask derived() rather than
  // test for null.
  auto k = dc->state().keys();
  EXPECT_FALSE(k->derived());
  EXPECT_EQ(k->cipherKeyLocal, keySlot{});
  EXPECT_EQ(k->hmacKeyRemote, keySlot{});
  EXPECT_EQ(k->hmacLocal, nullptr);
}

TEST(SetupKeys, DerivesTheFourSlotsAndSHA256MACs) {
  auto log = std::make_shared<testsupport::CaptureLogger>();
  auto opts = dctest::Options("AES-128-CBC", "sha256", "empty");
  auto m = dctest::NewSession(opts, log);
  auto dc = *NewDataChannelFromOptions(log, opts, m);
  ASSERT_TRUE(dc->setupKeys(*m->ActiveKey()));

  // The same derivation through OpenSSL's PRF.
  auto key = *m->ActiveKey();
  auto local = *key->Local(), remote = *key->Remote();
  // The master secret is seeded with the local R1 followed by the remote one. Swapping them would
  // change every byte derived afterwards.
  Bytes seed1(local.R1.begin(), local.R1.end());
  seed1.insert(seed1.end(), remote.R1.begin(), remote.R1.end());
  // Only the local side's pre-master secret enters the derivation; the remote source contributes
  // its random values alone.
  Bytes pre(local.PreMaster.begin(), local.PreMaster.end());
  Bytes master = ReferencePRF(pre, Text("OpenVPN master secret"), seed1, 48);
  Bytes seed2(local.R2.begin(), local.R2.end());
  seed2.insert(seed2.end(), remote.R2.begin(), remote.R2.end());
  // Session IDs go into the second step only, local before remote, after both R2 values.
  auto lsid = m->LocalSessionID();
  auto rsid = *m->RemoteSessionID();
  seed2.insert(seed2.end(), lsid.begin(), lsid.end());
  seed2.insert(seed2.end(), rsid.begin(), rsid.end());
  // 256 bytes are four slots of 64 bytes each.
  Bytes block = ReferencePRF(master, Text("OpenVPN key expansion"), seed2, 256);

  auto k = dc->state().keys();
  ASSERT_TRUE(k->derived());
  // The array order is the order in which the block is cut: cipher then HMAC key for the local
  // side, then the same for the remote. Index 2, the remote cipher key, therefore covers bytes 128
  // to 191.
  const keySlot* slots[] = {&k->cipherKeyLocal, &k->hmacKeyLocal, &k->cipherKeyRemote, &k->hmacKeyRemote};
  for (int i = 0; i < 4; i++) EXPECT_EQ(Bytes(slots[i]->begin(), slots[i]->end()), Bytes(block.begin() + i * 64, block.begin() + (i + 1) * 64)) << i;

  Bytes msg = Text("iv and ciphertext");
  // The MAC objects must be keyed with the first 32 bytes of their 64-byte slot, the digest size
  // of SHA-256. Keying with the whole slot would give another result.
  for (auto [mac, slot] : {std::pair{k->hmacLocal.get(), &k->hmacKeyLocal}, std::pair{k->hmacRemote.get(), &k->hmacKeyRemote}}) {
    ASSERT_EQ(mac->Size(), 32u);
    mac->Reset();
    mac->Write(msg);
    Bytes got(32), want(32);
    mac->Sum(got.data());
    unsigned int n = 0;
    HMAC(EVP_sha256(), slot->data(), 32, msg.data(), msg.size(), want.data(), &n);
    EXPECT_EQ(got, want);
  }
  // The key material never reaches the logger.
  for (auto& r : log->records()) EXPECT_EQ(r.msg.find(ovcore::bytesx::Hex(std::span(block).first(8))), std::string::npos);
}

}  // namespace
