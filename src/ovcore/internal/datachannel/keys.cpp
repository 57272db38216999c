/*
 * Derives key bytes from secrets and authenticates packets, two jobs that share only the OpenSSL
 * hashes. For derivation, prf joins the seeds and hands them to prf10, which splits the secret,
 * expands each half with pHash under a different hash and XORs the two streams. For packets,
 * newHMACFactory picks the hash, hmacObject::New keys a context with it, and the read and write
 * paths then run Reset, Write and Sum on that object for each CBC packet. Setup problems come back
 * as errors, while a failing OpenSSL call in mid-computation panics.
 */
#include "ovcore/internal/datachannel/keys.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include "ovcore/internal/datachannel/errors.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"

namespace ovcore::datachannel {

using base::Result;

Result<const EVP_MD*> newHMACFactory(std::string_view auth) {
  std::string lower(auth);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower == "sha1") return EVP_sha1();
  if (lower == "sha256") return EVP_sha256();
  if (lower == "sha512") return EVP_sha512();
  return base::Wrap(ErrImproperlyInitialized, fmt::format("no such mac: {}", auth));
}

hmacObject::~hmacObject() { EVP_MAC_CTX_free(ctx_); }

Result<std::unique_ptr<hmacObject>> hmacObject::New(const EVP_MD* hash, std::span<const uint8_t> key) {
  // Fetched once for the whole process and never freed. A failed fetch is remembered too, so later
  // calls also return the error.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr || hash == nullptr) return base::Error::New("hmac unavailable");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return base::Error::New("cannot allocate hmac");
  // Ownership passes to `out` before keying, so the early return below frees the context through
  // the destructor.
  std::unique_ptr<hmacObject> out(new hmacObject(ctx, size_t(EVP_MD_get_size(hash))));
  std::string digest = EVP_MD_get0_name(hash);
  // Length 0 makes OpenSSL measure the string itself. `digest` has to stay alive until
  // EVP_MAC_init has read it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) return base::Error::New("cannot key hmac");
  return out;
}

// Sum finishes the context, so this has to run before the first Write of the next message.
void hmacObject::Reset() {
  // A null key keeps the key given at construction.
  runtimex::PanicIfFalse(EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1, "hmac reset failed");
}

void hmacObject::Write(std::span<const uint8_t> b) {
  if (!b.empty()) runtimex::PanicIfFalse(EVP_MAC_update(ctx_, b.data(), b.size()) == 1, "hmac update failed");
}

void hmacObject::Sum(uint8_t* out) {
  size_t n = 0;
  runtimex::PanicIfFalse(EVP_MAC_final(ctx_, out, &n, size_) == 1 && n == size_, "hmac final failed");
}

std::pair<std::span<const uint8_t>, std::span<const uint8_t>> splitPreMasterSecret(std::span<const uint8_t> secret) {
  const size_t n = secret.size();
  // For 5 bytes this gives bytes 0 to 2 and 2 to 4; for 48 bytes, two separate halves of 24. Both
  // are views, valid only as long as the secret.
  return {secret.first((n + 1) / 2), secret.subspan(n / 2)};
}

namespace {

void hmacInto(const EVP_MD* hash, std::span<const uint8_t> key, std::span<const uint8_t> a,
              std::span<const uint8_t> b, uint8_t* out) {
  // HMAC over the concatenation a || b.
  std::vector<uint8_t> msg(a.begin(), a.end());
  msg.insert(msg.end(), b.begin(), b.end());
  unsigned int n = 0;
  // An empty span may carry a null pointer, so a real address goes with the zero length.
  static const uint8_t empty = 0;
  runtimex::PanicIfFalse(HMAC(hash, key.empty() ? &empty : key.data(), int(key.size()),
                              msg.empty() ? &empty : msg.data(), msg.size(), out, &n) != nullptr,
                         "hmac failed");
}

}  // namespace

void pHash(std::span<uint8_t> result, std::span<const uint8_t> secret, std::span<const uint8_t> seed,
           const EVP_MD* hash) {
  const size_t h = size_t(EVP_MD_get_size(hash));
  std::vector<uint8_t> a(h), block(h);
  hmacInto(hash, secret, seed, {}, a.data());
  size_t pos = 0;
  // `a` holds A(i), starting at A(1). With SHA-1 (h = 20) and a 48-byte result the rounds copy 20,
  // 20 and 8 bytes; the rest of the last block is dropped.
  while (pos < result.size()) {
    hmacInto(hash, secret, a, seed, block.data());
    const size_t n = std::min(h, result.size() - pos);
    std::copy_n(block.begin(), n, result.begin() + pos);
    pos += n;
    std::vector<uint8_t> next(h);
    hmacInto(hash, secret, a, {}, next.data());
    a.swap(next);
  }
}

std::span<uint8_t> prf10(std::span<uint8_t> result, std::span<const uint8_t> secret,
                         std::span<const uint8_t> label, std::span<const uint8_t> seed) {
  std::vector<uint8_t> labelAndSeed(label.begin(), label.end());
  labelAndSeed.insert(labelAndSeed.end(), seed.begin(), seed.end());
  auto [s1, s2] = splitPreMasterSecret(secret);
  pHash(result, s1, labelAndSeed, EVP_md5());
  // MD5 yields 16-byte blocks and SHA-1 20-byte ones, so each stream is expanded to the full
  // length before the bytewise XOR.
  std::vector<uint8_t> other(result.size());
  pHash(other, s2, labelAndSeed, EVP_sha1());
  for (size_t i = 0; i < result.size(); i++) result[i] ^= other[i];
  return result;
}

bytesx::Bytes prf(std::span<const uint8_t> secret, std::span<const uint8_t> label,
                  std::span<const uint8_t> clientSeed, std::span<const uint8_t> serverSeed,
                  std::span<const uint8_t> clientSessionID, std::span<const uint8_t> serverSessionID,
                  size_t length) {
  // The order of the parts is fixed: a peer that joins them differently derives other keys.
  std::vector<uint8_t> seed(clientSeed.begin(), clientSeed.end());
  seed.insert(seed.end(), serverSeed.begin(), serverSeed.end());
  if (!clientSessionID.empty()) seed.insert(seed.end(), clientSessionID.begin(), clientSessionID.end());
  if (!serverSessionID.empty()) seed.insert(seed.end(), serverSessionID.begin(), serverSessionID.end());
  bytesx::Bytes result(length, 0);
  prf10(result, secret, label, seed);
  return result;
}

}  // namespace ovcore::datachannel
