#pragma once
// Key material of the data channel: the HMAC hash choice, keyed MAC objects and
// the TLS 1.0 pseudo-random function (RFC 2246, section 5) that derives the
// working keys from the two key sources.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "base/error.hpp"
#include "ovcore/internal/bytesx/bytesx.hpp"

namespace ovcore::datachannel {

// The hash of an auth option: "sha1", "sha256" or "sha512" in any letter case.
// Anything else: ErrImproperlyInitialized "improperly initialized: no such mac:
// <option as configured>".
base::Result<const EVP_MD*> newHMACFactory(std::string_view auth);

// A keyed HMAC that is reset, fed and summed again and again (one user at a time).
class hmacObject {
 public:
  ~hmacObject();
  hmacObject(const hmacObject&) = delete;
  hmacObject& operator=(const hmacObject&) = delete;

  // HMAC with `hash` keyed with `key`.
  static base::Result<std::unique_ptr<hmacObject>> New(const EVP_MD* hash, std::span<const uint8_t> key);
  // Output size in bytes (20, 32 or 64).
  size_t Size() const { return size_; }
  // Starts a new message with the same key.
  void Reset();
  void Write(std::span<const uint8_t> b);
  // Writes Size() bytes to `out`.
  void Sum(uint8_t* out);

 private:
  hmacObject(EVP_MAC_CTX* ctx, size_t size) : ctx_(ctx), size_(size) {}
  EVP_MAC_CTX* ctx_;
  size_t size_;
};

// The two halves of a secret: the first ceil(n/2) bytes and the bytes from
// floor(n/2) on (an odd length shares the middle byte).
std::pair<std::span<const uint8_t>, std::span<const uint8_t>> splitPreMasterSecret(std::span<const uint8_t> secret);

// P_hash: fills `result` with HMAC(secret, A(i) + seed), A(0) = seed.
void pHash(std::span<uint8_t> result, std::span<const uint8_t> secret, std::span<const uint8_t> seed,
           const EVP_MD* hash);

// The TLS 1.0 PRF: P_MD5(S1, label + seed) XOR P_SHA1(S2, label + seed) over
// the whole of `result`, which it returns.
std::span<uint8_t> prf10(std::span<uint8_t> result, std::span<const uint8_t> secret,
                         std::span<const uint8_t> label, std::span<const uint8_t> seed);

// prf10 with seed = client seed, server seed, then each session id that is not
// empty; gives `length` bytes.
bytesx::Bytes prf(std::span<const uint8_t> secret, std::span<const uint8_t> label,
                  std::span<const uint8_t> clientSeed, std::span<const uint8_t> serverSeed,
                  std::span<const uint8_t> clientSessionID, std::span<const uint8_t> serverSessionID,
                  size_t length);

}  // namespace ovcore::datachannel
