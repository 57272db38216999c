#pragma once
// The data ciphers: the supported suites and AES in CBC and GCM modes on
// OpenSSL's EVP interface.
//
// A cipher itself holds no mutable state, so both directions may use it at the
// same time. For the per-packet path a cipherContext keeps one key schedule
// for many packets; each context belongs to one direction (one caller at a time).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/error.hpp"
#include "ovcore/internal/bytesx/bytesx.hpp"
#include "ovcore/internal/datachannel/errors.hpp"

namespace ovcore::datachannel {

using cipherName = std::string;  // "aes"
using cipherMode = std::string;  // "cbc" or "gcm"

inline constexpr size_t gcmTagSize = 16;

// Input of encrypt: views of bytes owned by the caller.
struct plaintextData {
  std::span<const uint8_t> iv;
  std::span<const uint8_t> plaintext;
  std::span<const uint8_t> aead;  // additional authenticated data (GCM)
};

// Up to N bytes kept inline, so that splitting a packet allocates nothing.
template <size_t N>
class inlineBytes {
 public:
  inlineBytes() = default;
  // Takes at most N bytes; longer input is a programming error of the caller.
  explicit inlineBytes(std::span<const uint8_t> b) { assign(b); }
  void assign(std::span<const uint8_t> b);
  void append(std::span<const uint8_t> b);
  std::span<const uint8_t> span() const { return {buf_.data(), len_}; }
  size_t size() const { return len_; }

 private:
  std::array<uint8_t, N> buf_{};
  size_t len_ = 0;
};

// Input of decrypt. `ciphertext` views the received bytes; in GCM mode the tag
// is either the last 16 bytes of `ciphertext` (tag empty) or held apart in
// `tag`, as the wire keeps it in front of the ciphertext.
struct encryptedData {
  inlineBytes<16> iv;
  std::span<const uint8_t> ciphertext;
  std::span<const uint8_t> tag;
  inlineBytes<16> aead;
};

// An EVP cipher context keyed once, for one direction.
class cipherContext {
 public:
  ~cipherContext();
  cipherContext(const cipherContext&) = delete;
  cipherContext& operator=(const cipherContext&) = delete;

  // A context of `cipher` for encryption or decryption with `key` (exactly
  // the cipher's key length); ErrInvalidKeySize for a shorter key.
  static base::Result<std::unique_ptr<cipherContext>> New(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                                          bool encrypt);

  // GCM: seals `in` into `out` (same length; may be the same bytes) and
  // writes the 16-byte tag. False on a library failure.
  bool gcmSeal(std::span<const uint8_t> iv, std::span<const uint8_t> aad, std::span<const uint8_t> in,
               uint8_t* out, uint8_t* tag);
  // GCM: opens `in` into `out` (same length); false when the tag does not verify.
  bool gcmOpen(std::span<const uint8_t> iv, std::span<const uint8_t> aad, std::span<const uint8_t> in,
               std::span<const uint8_t> tag, uint8_t* out);
  // CBC without padding: `in` is a whole number of blocks; `out` has its length.
  bool cbcCrypt(std::span<const uint8_t> iv, std::span<const uint8_t> in, uint8_t* out);

 private:
  explicit cipherContext(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  EVP_CIPHER_CTX* ctx_;
};

// The cipher interface of the data channel.
class dataCipher {
 public:
  virtual ~dataCipher() = default;
  // Block size in bytes (16 for AES), 0 for an unknown mode.
  virtual uint8_t blockSize() const = 0;
  virtual ::ovcore::datachannel::cipherMode cipherMode() const = 0;
  // Decrypts with the first keySizeBytes() bytes of `key` (a 64-byte slot may
  // be passed). CBC removes the PKCS#7 padding. Errors: ErrInvalidKeySize
  // (short key), ErrCannotDecrypt ("wrong size for iv: n", ciphertext not a
  // whole number of blocks), the unpadding error, ErrMessageAuthentication
  // (GCM tag; also logged as "gdm decryption failed: ..." on standard error),
  // ErrUnsupportedMode.
  virtual base::Result<bytesx::Bytes> decrypt(std::span<const uint8_t> key, const encryptedData& data) const = 0;
  // Encrypts with the first keySizeBytes() bytes of `key`. CBC gives the
  // ciphertext (the plaintext must be whole blocks); GCM gives ciphertext
  // followed by the 16-byte tag. Errors: ErrInvalidKeySize, ErrCannotEncrypt
  // ("wrong size for iv: n", "wrong padding"), ErrUnsupportedMode.
  virtual base::Result<bytesx::Bytes> encrypt(std::span<const uint8_t> key, const plaintextData& data) const = 0;
  virtual bool isAEAD() const = 0;
  virtual int keySizeBytes() const = 0;

  // A context keyed with the first keySizeBytes() bytes of `key`, for the
  // per-packet path (ErrInvalidKeySize, ErrUnsupportedMode).
  virtual base::Result<std::unique_ptr<cipherContext>> newContext(std::span<const uint8_t> key,
                                                                  bool encrypt) const = 0;
  // decrypt() through a context made by newContext(key, false).
  virtual base::Result<bytesx::Bytes> decryptWith(cipherContext& ctx, const encryptedData& data) const = 0;
};

// AES in CBC or GCM mode.
class dataCipherAES final : public dataCipher {
 public:
  dataCipherAES(int ksb, ::ovcore::datachannel::cipherMode mode);

  uint8_t blockSize() const override { return blockSize_; }
  ::ovcore::datachannel::cipherMode cipherMode() const override { return mode_; }
  base::Result<bytesx::Bytes> decrypt(std::span<const uint8_t> key, const encryptedData& data) const override;
  base::Result<bytesx::Bytes> encrypt(std::span<const uint8_t> key, const plaintextData& data) const override;
  bool isAEAD() const override { return !cbc_; }
  int keySizeBytes() const override { return ksb_; }
  base::Result<std::unique_ptr<cipherContext>> newContext(std::span<const uint8_t> key, bool encrypt) const override;
  base::Result<bytesx::Bytes> decryptWith(cipherContext& ctx, const encryptedData& data) const override;

 private:
  int ksb_;  // key size in bytes: 16, 24 or 32
  ::ovcore::datachannel::cipherMode mode_;
  const EVP_CIPHER* evp_;  // fetched once per process; null for an unknown mode
  // Decided once from mode_: the per-packet path compares no strings.
  bool cbc_;
  bool gcm_;
  uint8_t blockSize_;
};

// The cipher of a suite name of the table ("AES-128-CBC", "AES-192-CBC",
// "AES-256-CBC", "AES-128-GCM", "AES-256-GCM"; exact match), or the bare
// ErrUnsupportedCipher.
base::Result<std::shared_ptr<dataCipher>> newDataCipherFromCipherSuite(std::string_view suite);

// Checks, in order: bits a multiple of 8 within 64..512 (ErrInvalidKeySize
// "invalid key size: <bits>"), name "aes" (ErrUnsupportedCipher "...: <name>"),
// mode "cbc" or "gcm" (ErrUnsupportedMode "...: <mode>").
base::Result<std::shared_ptr<dataCipher>> newDataCipher(std::string_view name, int bits, std::string_view mode);

// Writes "YYYY/MM/DD HH:MM:SS <msg>\n" on standard error, the format of the
// platform's plain logger.
void stdLogPrintln(std::string_view msg);

}  // namespace ovcore::datachannel
