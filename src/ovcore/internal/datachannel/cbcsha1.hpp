#pragma once
// AES-256-CBC encryption and HMAC-SHA1 over the IV and the ciphertext in one
// pass, with the processor's AES and SHA instructions.
//
// CBC encryption is a chain: each block waits for the one before, so the AES
// unit spends most of its time waiting on its own latency. Hashing each
// 64-byte piece of ciphertext as soon as it exists fills those waits, and the
// MAC costs almost nothing on top of the encryption. The result is exactly
// what the EVP cipher and HMAC give (the tests compare the two).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ovcore::datachannel {

class cbcSha1Sealer {
 public:
  ~cbcSha1Sealer();
  cbcSha1Sealer(const cbcSha1Sealer&) = delete;
  cbcSha1Sealer& operator=(const cbcSha1Sealer&) = delete;

  // True when this processor has the instructions (AES-NI, SHA-NI, SSSE3, SSE4.1).
  static bool Supported();

  // A sealer for AES-256 with `key` (32 bytes) and HMAC-SHA1 with `macKey`
  // (at most 64 bytes); null when the processor lacks the instructions or a
  // size does not fit.
  static std::unique_ptr<cbcSha1Sealer> New(std::span<const uint8_t> key, std::span<const uint8_t> macKey);

  // `ivAndText` holds the 16-byte IV, then `textLength` bytes of plaintext (a
  // whole number of blocks), which are encrypted in place; `mac` receives the
  // 20-byte HMAC-SHA1 of the IV and the ciphertext.
  void Seal(uint8_t* ivAndText, size_t textLength, uint8_t* mac) const;

 private:
  cbcSha1Sealer() = default;
  alignas(16) std::array<uint8_t, 15 * 16> roundKeys_{};
  // SHA-1 states after the key xor ipad block and after the key xor opad block.
  std::array<uint32_t, 5> inner_{};
  std::array<uint32_t, 5> outer_{};
};

}  // namespace ovcore::datachannel
