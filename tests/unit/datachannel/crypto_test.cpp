/*
 * Checks the AES data ciphers from suite lookup to encryption and decryption, and the counter of
 * received packet ids. A cipher is handed a 64-byte key slot and uses just the leading bytes that
 * its key size calls for. CBC expects text that the caller has already padded and strips the
 * padding on decryption; GCM takes text of any length and appends a 16-byte tag. Tests build their
 * own ciphers and state, but the log line for a failed GCM decryption is rate limited across the
 * process, which ties that test to the ones run before it.
 */
#include <regex>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/datachannel/crypto.hpp"
#include "ovcore/internal/datachannel/state.hpp"

namespace {

using namespace ovcore::datachannel;
using dctest::Bytes;

// Reads two digits per byte, so "2b7e" gives 0x2b and 0x7e. A single digit left over at the end is
// ignored, and std::stoi throws on a pair that does not start with a hex digit.
Bytes FromHex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(CipherSuite, Table) {
  struct Case {
    std::string suite;
    int ksb;
    std::string mode;
  };
  // Key sizes are in bytes here, while newDataCipher takes bits.
  for (const Case& c : std::vector<Case>{{"AES-128-CBC", 16, "cbc"},
                                         {"AES-192-CBC", 24, "cbc"},
                                         {"AES-256-CBC", 32, "cbc"},
                                         {"AES-128-GCM", 16, "gcm"},
                                         {"AES-256-GCM", 32, "gcm"}}) {
    auto c1 = newDataCipherFromCipherSuite(c.suite);
    ASSERT_TRUE(c1) << c.suite;
    EXPECT_EQ((*c1)->keySizeBytes(), c.ksb) << c.suite;
    EXPECT_EQ((*c1)->cipherMode(), c.mode) << c.suite;
    EXPECT_EQ((*c1)->blockSize(), 16) << c.suite;
    EXPECT_EQ((*c1)->isAEAD(), c.mode == "gcm") << c.suite;
  }
  // Names must match exactly, including case, and a 192-bit key is offered for CBC but not for
  // GCM.
  for (std::string bad : {"aes-256-gcm", "AES-192-GCM", "AES-256-CFB", ""}) {
    auto c = newDataCipherFromCipherSuite(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error(), ErrUnsupportedCipher) << bad;  // the bare sentinel
  }
}

// Several cases are wrong in more than one way, which pins the order of the checks: key size, then
// cipher name, then mode. So des with 100 bits and ofb reports the size, and with 128 bits it
// reports the cipher.
TEST(CipherSuite, NewDataCipherChecksInOrder) {
  struct Case {
    std::string name;
    int bits;
    std::string mode;
    std::string err;  // empty: accepted
  };
  // 72 bits passes although AES has no such key: this step looks at whole bytes and a range, not
  // at AES's own sizes. 100 is not a whole number of bytes; 56 and 520 are, but fall outside the
  // range.
  for (const Case& c : std::vector<Case>{{"aes", 72, "cbc", ""},
                                         {"aes", 100, "cbc", "invalid key size: 100"},
                                         {"aes", 56, "gcm", "invalid key size: 56"},
                                         {"aes", 520, "gcm", "invalid key size: 520"},
                                         {"des", 100, "ofb", "invalid key size: 100"},
                                         {"des", 128, "ofb", "unsupported cipher: des"},
                                         {"aes", 128, "ofb", "unsupported mode: ofb"}}) {
    auto r = newDataCipher(c.name, c.bits, c.mode);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.bits;
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // The text carries the offending value, and Is() must still find the sentinel behind it.
  EXPECT_TRUE(newDataCipher("aes", 100, "cbc").error().Is(ErrInvalidKeySize));
  EXPECT_TRUE(newDataCipher("aes", 128, "ofb").error().Is(ErrUnsupportedMode));
}

TEST(DataCipherAES, KnownAnswers) {
  // AES-128-CBC (NIST SP 800-38A F.2.1, first block) and AES-128-GCM (the GCM
  // paper's test case 2). The 64-byte slot carries junk after the key.
  Bytes slot = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  // The 0xEE bytes after the first 16 would change the result if more than the key were read from
  // the slot.
  slot.resize(64, 0xEE);
  auto cbc = *newDataCipherFromCipherSuite("AES-128-CBC");
  Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
  Bytes pt = FromHex("6bc1bee22e409f96e93d7e117393172a");
  // One 16-byte block goes in and one comes out, so encrypt adds no padding of its own.
  auto ct = cbc->encrypt(slot, {iv, pt, {}});
  ASSERT_TRUE(ct);
  EXPECT_EQ(ovcore::bytesx::Hex(*ct), "7649abac8119b246cee98e9b12e9197d");

  Bytes zeroSlot(64, 0);
  std::fill(zeroSlot.begin() + 16, zeroSlot.end(), 0x77);
  auto gcm = *newDataCipherFromCipherSuite("AES-128-GCM");
  Bytes nonce(12, 0), zeros(16, 0);
  auto sealed = gcm->encrypt(zeroSlot, {nonce, zeros, {}});
  ASSERT_TRUE(sealed);
  // The first 16 bytes are the ciphertext and the last 16 the tag. On the wire the tag stands in
  // front instead, so the packet code has to move it.
  EXPECT_EQ(ovcore::bytesx::Hex(*sealed), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
}

TEST(DataCipherAES, RoundTripEverySuite) {
  Bytes key(64);
  // Gives 64 different byte values, so reading the key from the wrong place in the slot could not
  // go unnoticed against a fixed answer.
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i * 5 + 1);
  Bytes aad = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::string suite : {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC", "AES-128-GCM", "AES-256-GCM"}) {
    auto c = *newDataCipherFromCipherSuite(suite);
    const bool gcm = c->isAEAD();
    Bytes iv(gcm ? 12 : 16, 0x33);
    Bytes pt(48);
    for (size_t i = 0; i < pt.size(); i++) pt[i] = uint8_t(i);
    // CBC strips PKCS#7 on the way back: give it a padded plaintext.
    Bytes padded = pt;
    // 48 bytes already fill three blocks, so PKCS#7 adds a whole fourth one: sixteen bytes of
    // value 16. Without it decrypt would read the last text byte, 47, as the padding length.
    if (!gcm) padded.insert(padded.end(), 16, 16);
    auto ct = c->encrypt(key, {iv, padded, gcm ? std::span<const uint8_t>(aad) : std::span<const uint8_t>{}});
    ASSERT_TRUE(ct) << suite;
    encryptedData d;
    d.iv.assign(iv);
    d.ciphertext = *ct;
    // The tag covers the additional data, so decryption needs the same bytes that encryption was
    // given.
    if (gcm) d.aead.assign(aad);
    auto back = c->decrypt(key, d);
    ASSERT_TRUE(back) << suite << ": " << back.error().Text();
    EXPECT_EQ(*back, pt) << suite;
  }
}

TEST(DataCipherAES, ArgumentErrors) {
  auto cbc = *newDataCipherFromCipherSuite("AES-256-CBC");
  auto gcm = *newDataCipherFromCipherSuite("AES-256-GCM");
  // Each size misses by a little: 31 key bytes where AES-256 needs 32, 15 bytes where CBC needs a
  // multiple of 16, and the IV length of the other mode.
  Bytes key(64, 1), shortKey(31, 1), iv12(12), iv16(16), block(16), odd(15);
  struct Case {
    std::string what;
    base::Result<Bytes> r;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"cbc iv", cbc->encrypt(key, {iv12, block, {}}), "cannot encrypt: wrong size for iv: 12"});
  cases.push_back({"gcm iv", gcm->encrypt(key, {iv16, block, {}}), "cannot encrypt: wrong size for iv: 16"});
  cases.push_back({"cbc padding", cbc->encrypt(key, {iv16, odd, {}}), "cannot encrypt: wrong padding"});
  cases.push_back({"short key", gcm->encrypt(shortKey, {iv12, block, {}}), "invalid key size"});
  encryptedData d;
  d.iv.assign(iv12);
  d.ciphertext = block;
  cases.push_back({"cbc decrypt iv", cbc->decrypt(key, d), "cannot decrypt: wrong size for iv: 12"});
  // The IV is made valid first, because its length is checked before the ciphertext's and would
  // hide the error wanted here.
  d.iv.assign(iv16);
  d.ciphertext = odd;
  cases.push_back({"cbc partial block", cbc->decrypt(key, d),
                   "cannot decrypt: ciphertext is not a whole number of blocks (15 bytes)"});
  d.iv.assign(iv16);
  d.ciphertext = block;
  cases.push_back({"gcm decrypt iv", gcm->decrypt(key, d), "cannot decrypt: wrong size for iv: 16"});
  for (auto& c : cases) {
    ASSERT_FALSE(c.r) << c.what;
    EXPECT_EQ(c.r.error().Text(), c.text) << c.what;
  }
  // Index 3 is the "short key" case, so its place among the push_back calls matters.
  EXPECT_EQ(cases[3].r.error(), ErrInvalidKeySize);
}

TEST(DataCipherAES, GCMAuthFailureLogsToStandardError) {
  auto gcm = *newDataCipherFromCipherSuite("AES-128-GCM");
  Bytes key(64, 9), iv(12, 1), pt(20, 2);
  auto ct = *gcm->encrypt(key, {iv, pt, {}});
  // The ciphertext is 20 bytes followed by the tag, so byte 3 is ciphertext; one changed bit there
  // makes the tag fail.
  ct[3] ^= 1;
  encryptedData d;
  d.iv.assign(iv);
  d.ciphertext = ct;
  // The line's limit is the whole process's: when the tests before this one
  // (in one process, as on Windows) used up its burst, the line is held back
  // and counted at the flush. What earlier tests left pending goes first.
  ovcore::config::FlushStdErrLog();
  testing::internal::CaptureStderr();
  auto r = gcm->decrypt(key, d);
  ovcore::config::FlushStdErrLog();
  // Capturing ends before the assertions, so their own messages reach the real standard error.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrMessageAuthentication);
  // regex_match has to match the whole capture, so a second line or other output fails the test.
  // The optional group allows for the count of held-back lines.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d gdm decryption failed: )"
                                               R"(cipher: message authentication failed( \(\d+ similar messages suppressed\))?\n)")))
      << err;
}

TEST(DataCipherAES, CBCBadPaddingIsTheUnpaddingError) {
  auto cbc = *newDataCipherFromCipherSuite("AES-128-CBC");
  Bytes key(64, 3), iv(16, 4), pt(16, 0);  // last byte 0: "padding size cannot be zero"
  // encrypt checks the length of the text and not its padding, so this badly padded block goes
  // through and the fault shows on decryption.
  auto ct = *cbc->encrypt(key, {iv, pt, {}});
  encryptedData d;
  d.iv.assign(iv);
  d.ciphertext = ct;
  auto r = cbc->decrypt(key, d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ovcore::bytesx::ErrUnpaddingPKCS7));
  EXPECT_EQ(r.error().Text(), "PKCS#7 unpadding error: padding size cannot be zero");
}

TEST(DataChannelState, ReplayCounter) {
  dataChannelState st;
  EXPECT_EQ(*st.RemotePacketID(), 0u);
  // 4294967294 can still be read back. The maximum, 4294967295, can be stored, but from then on
  // reading the counter reports the key as expired.
  st.SetRemotePacketID(4294967294u);
  EXPECT_EQ(*st.RemotePacketID(), 4294967294u);
  st.SetRemotePacketID(4294967295u);
  auto r = st.RemotePacketID();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrKeyIsExpired);
  EXPECT_EQ(r.error().Text(), "key is expired");
  // A new state already has a key set that can be asked, only without derived keys in it.
  EXPECT_FALSE(st.keys()->derived());
}

}  // namespace
