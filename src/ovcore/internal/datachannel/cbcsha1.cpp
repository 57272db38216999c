#include "ovcore/internal/datachannel/cbcsha1.hpp"

#include <cstring>

#include <openssl/crypto.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define REACHMARK_CBCSHA1_X86 1
#endif

namespace ovcore::datachannel {

#if defined(REACHMARK_CBCSHA1_X86)

namespace {

#define SEAL_TARGET __attribute__((target("aes,sha,ssse3,sse4.1")))

// One step of the AES-256 key schedule: the next even round key from the one
// two before and the key-generation assist of the last.
SEAL_TARGET inline __m128i expandEven(__m128i prev2, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
  __m128i t = _mm_slli_si128(prev2, 4);
  prev2 = _mm_xor_si128(prev2, t);
  t = _mm_slli_si128(t, 4);
  prev2 = _mm_xor_si128(prev2, t);
  t = _mm_slli_si128(t, 4);
  prev2 = _mm_xor_si128(prev2, t);
  return _mm_xor_si128(prev2, assist);
}

// The next odd round key: SubWord of the even key just made, no rotation.
SEAL_TARGET inline __m128i expandOdd(__m128i even, __m128i prev2) {
  const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa);
  __m128i t = _mm_slli_si128(prev2, 4);
  prev2 = _mm_xor_si128(prev2, t);
  t = _mm_slli_si128(t, 4);
  prev2 = _mm_xor_si128(prev2, t);
  t = _mm_slli_si128(t, 4);
  prev2 = _mm_xor_si128(prev2, t);
  return _mm_xor_si128(prev2, assist);
}

SEAL_TARGET void expandKey(const uint8_t* key, __m128i* rk) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
#define SEAL_EXPAND(i, rcon)                                                    \
  rk[i] = expandEven(rk[i - 2], _mm_aeskeygenassist_si128(rk[i - 1], rcon)); \
  if (i + 1 < 15) rk[i + 1] = expandOdd(rk[i], rk[i - 1]);
  SEAL_EXPAND(2, 0x01)
  SEAL_EXPAND(4, 0x02)
  SEAL_EXPAND(6, 0x04)
  SEAL_EXPAND(8, 0x08)
  SEAL_EXPAND(10, 0x10)
  SEAL_EXPAND(12, 0x20)
  rk[14] = expandEven(rk[12], _mm_aeskeygenassist_si128(rk[13], 0x40));
#undef SEAL_EXPAND
}

SEAL_TARGET inline __m128i encryptBlock(__m128i x, const __m128i* rk) {
  x = _mm_xor_si128(x, rk[0]);
  for (int i = 1; i < 14; ++i) x = _mm_aesenc_si128(x, rk[i]);
  return _mm_aesenclast_si128(x, rk[14]);
}

// SHA-1's state in the registers the SHA instructions work on: a, b, c, d in
// one (a in the top lane), e in the top lane of the other.
struct shaState {
  __m128i abcd;
  __m128i e;
};

SEAL_TARGET inline shaState loadState(const std::array<uint32_t, 5>& h) {
  shaState s;
  s.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data())), 0x1b);
  s.e = _mm_set_epi32(int(h[4]), 0, 0, 0);
  return s;
}

SEAL_TARGET inline void storeState(const shaState& s, std::array<uint32_t, 5>& h) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data()), _mm_shuffle_epi32(s.abcd, 0x1b));
  h[4] = uint32_t(_mm_extract_epi32(s.e, 3));
}

template <int F>
SEAL_TARGET inline __m128i rounds(__m128i abcd, __m128i e) {
  return _mm_sha1rnds4_epu32(abcd, e, F);
}

// The compression function over one 64-byte block.
SEAL_TARGET inline void compress(shaState& s, const uint8_t* block) {
  const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i w[4];
  for (int i = 0; i < 4; ++i)
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), order);
  const __m128i abcd0 = s.abcd, e0 = s.e;
  __m128i abcd = s.abcd;
  __m128i before = abcd;  // a, b, c, d before the last four rounds, for the next e
  __m128i e = _mm_add_epi32(s.e, w[0]);
  abcd = rounds<0>(abcd, e);
  for (int g = 1; g < 20; ++g) {
    // The message words of group g: loaded for the first four, else from the
    // four groups before (w[i] = rol1(w[i-3] ^ w[i-8] ^ w[i-14] ^ w[i-16])).
    if (g >= 4) {
      w[g & 3] = _mm_sha1msg2_epu32(
          _mm_xor_si128(_mm_sha1msg1_epu32(w[g & 3], w[(g + 1) & 3]), w[(g + 2) & 3]), w[(g + 3) & 3]);
    }
    e = _mm_sha1nexte_epu32(before, w[g & 3]);
    before = abcd;
    switch (g / 5) {
      case 0: abcd = rounds<0>(abcd, e); break;
      case 1: abcd = rounds<1>(abcd, e); break;
      case 2: abcd = rounds<2>(abcd, e); break;
      default: abcd = rounds<3>(abcd, e); break;
    }
  }
  s.e = _mm_sha1nexte_epu32(before, e0);
  s.abcd = _mm_add_epi32(abcd, abcd0);
}

// Hashes the last bytes of a message (fewer than 64) and its length (in
// bytes, the whole message's) into the state.
SEAL_TARGET void finish(shaState& s, const uint8_t* rest, size_t n, uint64_t total) {
  alignas(16) uint8_t block[128] = {};
  std::memcpy(block, rest, n);
  block[n] = 0x80;
  const size_t blocks = n + 9 > 64 ? 2 : 1;
  const uint64_t bits = total * 8;
  for (int i = 0; i < 8; ++i) block[blocks * 64 - 1 - i] = uint8_t(bits >> (8 * i));
  compress(s, block);
  if (blocks == 2) compress(s, block + 64);
}

SEAL_TARGET void digestBytes(const shaState& s, uint8_t* out) {
  std::array<uint32_t, 5> h;
  storeState(s, h);
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = uint8_t(h[i] >> 24);
    out[4 * i + 1] = uint8_t(h[i] >> 16);
    out[4 * i + 2] = uint8_t(h[i] >> 8);
    out[4 * i + 3] = uint8_t(h[i]);
  }
}

SEAL_TARGET void padState(std::span<const uint8_t> macKey, uint8_t pad, std::array<uint32_t, 5>& h) {
  alignas(16) uint8_t block[64];
  std::memset(block, pad, sizeof block);
  for (size_t i = 0; i < macKey.size(); ++i) block[i] = uint8_t(macKey[i] ^ pad);
  h = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
  shaState s = loadState(h);
  compress(s, block);
  storeState(s, h);
  OPENSSL_cleanse(block, sizeof block);
}

SEAL_TARGET void seal(const __m128i* rk, const std::array<uint32_t, 5>& inner, const std::array<uint32_t, 5>& outer,
                      uint8_t* data, size_t textLength, uint8_t* mac) {
  // data: the IV, then the text; the MAC covers all of it.
  const size_t total = 16 + textLength;
  shaState s = loadState(inner);
  __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  size_t encrypted = 16;  // bytes of data final so far: the IV, then each ciphertext block
  size_t hashed = 0;
  while (encrypted < total) {
    __m128i* at = reinterpret_cast<__m128i*>(data + encrypted);
    chain = encryptBlock(_mm_xor_si128(_mm_loadu_si128(at), chain), rk);
    _mm_storeu_si128(at, chain);
    encrypted += 16;
    // A block of the hash each time one is ready: independent of the cipher's
    // chain, it runs while the cipher waits on its latency.
    if (hashed + 64 <= encrypted) {
      compress(s, data + hashed);
      hashed += 64;
    }
  }
  while (hashed + 64 <= total) {
    compress(s, data + hashed);
    hashed += 64;
  }
  // The 64-byte key block counts toward the hashed length.
  finish(s, data + hashed, total - hashed, 64 + total);
  uint8_t innerDigest[20];
  digestBytes(s, innerDigest);
  shaState o = loadState(outer);
  finish(o, innerDigest, sizeof innerDigest, 64 + sizeof innerDigest);
  digestBytes(o, mac);
}

}  // namespace

bool cbcSha1Sealer::Supported() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0, aes = (c & (1u << 25)) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && aes && sha;
}

std::unique_ptr<cbcSha1Sealer> cbcSha1Sealer::New(std::span<const uint8_t> key, std::span<const uint8_t> macKey) {
  if (key.size() != 32 || macKey.size() > 64 || !Supported()) return nullptr;
  std::unique_ptr<cbcSha1Sealer> out(new cbcSha1Sealer());
  expandKey(key.data(), reinterpret_cast<__m128i*>(out->roundKeys_.data()));
  padState(macKey, 0x36, out->inner_);
  padState(macKey, 0x5c, out->outer_);
  return out;
}

void cbcSha1Sealer::Seal(uint8_t* ivAndText, size_t textLength, uint8_t* mac) const {
  seal(reinterpret_cast<const __m128i*>(roundKeys_.data()), inner_, outer_, ivAndText, textLength, mac);
}

#else

bool cbcSha1Sealer::Supported() { return false; }

std::unique_ptr<cbcSha1Sealer> cbcSha1Sealer::New(std::span<const uint8_t>, std::span<const uint8_t>) {
  return nullptr;
}

void cbcSha1Sealer::Seal(uint8_t*, size_t, uint8_t*) const {}

#endif

cbcSha1Sealer::~cbcSha1Sealer() {
  OPENSSL_cleanse(roundKeys_.data(), roundKeys_.size());
  OPENSSL_cleanse(inner_.data(), sizeof inner_);
  OPENSSL_cleanse(outer_.data(), sizeof outer_);
}

}  // namespace ovcore::datachannel
