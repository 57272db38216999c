// bcrypt: the expensive key schedule of Blowfish (EksBlowfishSetup), then "OrpheanBeholderScryDoubt"
// encrypted 64 times.
#include "checker/run/bcrypt.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace checker {

namespace {

constexpr std::uint32_t kPi[18 + 4 * 256] = {
#include "checker/run/blowfish_tables.inc"
};

constexpr std::string_view kAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct Blowfish {
  std::uint32_t p[18];
  std::uint32_t s[4][256];

  Blowfish() {
    std::memcpy(p, kPi, sizeof p);
    std::memcpy(s, kPi + 18, sizeof s);
  }

  std::uint32_t F(std::uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  void Encrypt(std::uint32_t& l, std::uint32_t& r) const {
    for (int i = 0; i < 16; i += 2) {
      l ^= p[i];
      r ^= F(l);
      r ^= p[i + 1];
      l ^= F(r);
    }
    l ^= p[16];
    r ^= p[17];
    std::swap(l, r);
  }

  // The key schedule with a salt: the key XORed into P, then P and the S-boxes replaced by
  // encryptions of the running block, each first XORed with the next two words of the salt
  // (none when `salt` is null).
  void Expand(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* salt) {
    std::size_t k = 0;
    for (auto& word : p) {
      std::uint32_t w = 0;
      for (int i = 0; i < 4; ++i) {
        w = (w << 8) | key[k];
        k = (k + 1) % keyLength;
      }
      word ^= w;
    }
    std::size_t at = 0;  // the next salt word, of four
    const auto saltWord = [&] {
      if (salt == nullptr) return std::uint32_t{0};
      const std::uint8_t* b = salt + 4 * at;
      at = (at + 1) % 4;
      return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    };
    std::uint32_t l = 0, r = 0;
    const auto next = [&](std::uint32_t& a, std::uint32_t& b) {
      l ^= saltWord();
      r ^= saltWord();
      Encrypt(l, r);
      a = l;
      b = r;
    };
    for (int i = 0; i < 18; i += 2) next(p[i], p[i + 1]);
    for (auto& box : s)
      for (int i = 0; i < 256; i += 2) next(box[i], box[i + 1]);
  }
};

// bcrypt's base 64: its own alphabet, no padding. False for a character outside it. The last
// character's unused low bits are ignored, as bcrypt itself ignores them (a salt that a tool
// drew character by character may set them).
bool Decode(std::string_view text, std::uint8_t* out, std::size_t bytes) {
  std::uint32_t bits = 0;
  int have = 0;
  std::size_t n = 0;
  for (const char c : text) {
    const auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      if (n < bytes) out[n++] = static_cast<std::uint8_t>(bits >> have);
      bits &= (1u << have) - 1;
    }
  }
  return n == bytes;
}

std::string Encode(const std::uint8_t* data, std::size_t bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int have = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    bits = (bits << 8) | data[i];
    have += 8;
    while (have >= 6) {
      have -= 6;
      out += kAlphabet[(bits >> have) & 0x3f];
    }
  }
  if (have > 0) out += kAlphabet[(bits << (6 - have)) & 0x3f];
  return out;
}

}  // namespace

std::optional<BcryptHash> ParseBcrypt(std::string_view text) {
  // $2b$10$ then 22 + 31 characters.
  if (text.size() != 60 || text[0] != '$' || text[1] != '2' || text[3] != '$' || text[6] != '$') return std::nullopt;
  BcryptHash h;
  h.prefix = std::string(text.substr(1, 2));
  if (h.prefix != "2a" && h.prefix != "2b" && h.prefix != "2y") return std::nullopt;
  if (text[4] < '0' || text[4] > '9' || text[5] < '0' || text[5] > '9') return std::nullopt;
  h.cost = (text[4] - '0') * 10 + (text[5] - '0');
  if (h.cost < 4 || h.cost > 31) return std::nullopt;
  if (!Decode(text.substr(7, 22), h.salt.data(), h.salt.size())) return std::nullopt;
  if (!Decode(text.substr(29, 31), h.hash.data(), h.hash.size())) return std::nullopt;
  return h;
}

std::array<std::uint8_t, 23> BcryptDigest(std::string_view password, int cost,
                                          const std::array<std::uint8_t, 16>& salt) {
  // The key: the password's bytes and its terminating zero, at most 72 bytes.
  std::uint8_t key[72];
  const std::size_t keyLength = std::min<std::size_t>(password.size() + 1, sizeof key);
  std::memcpy(key, password.data(), std::min(password.size(), sizeof key));
  if (password.size() < sizeof key) key[password.size()] = 0;

  Blowfish bf;
  bf.Expand(key, keyLength, salt.data());
  const std::uint64_t rounds = std::uint64_t{1} << cost;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    bf.Expand(key, keyLength, nullptr);
    bf.Expand(salt.data(), salt.size(), nullptr);
  }
  static constexpr char kText[] = "OrpheanBeholderScryDoubt";
  std::uint32_t block[6];
  for (int i = 0; i < 6; ++i)
    block[i] = (std::uint32_t{static_cast<std::uint8_t>(kText[4 * i])} << 24) |
               (std::uint32_t{static_cast<std::uint8_t>(kText[4 * i + 1])} << 16) |
               (std::uint32_t{static_cast<std::uint8_t>(kText[4 * i + 2])} << 8) |
               static_cast<std::uint8_t>(kText[4 * i + 3]);
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 6; j += 2) bf.Encrypt(block[j], block[j + 1]);
  std::array<std::uint8_t, 23> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(block[i / 4] >> (24 - 8 * (i % 4)));
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(&bf, sizeof bf);
  return out;
}

std::string FormatBcrypt(const BcryptHash& hash) {
  std::string cost = std::to_string(hash.cost);
  if (cost.size() < 2) cost = "0" + cost;
  return "$" + hash.prefix + "$" + cost + "$" + Encode(hash.salt.data(), hash.salt.size()) +
         Encode(hash.hash.data(), hash.hash.size());
}

bool BcryptVerify(std::string_view password, const BcryptHash& hash) {
  const auto digest = BcryptDigest(password, hash.cost, hash.salt);
  return CRYPTO_memcmp(digest.data(), hash.hash.data(), digest.size()) == 0;
}

}  // namespace checker
