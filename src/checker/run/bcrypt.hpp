#pragma once
// bcrypt password hashes (Provos and Mazières, 1999), as web servers' basic-auth files keep them:
// "$2b$10$" + 22 characters of salt + 31 of hash. The three prefixes in use, $2a$, $2b$ and $2y$,
// hash the same for every password up to 72 bytes; a longer password counts with its first 72.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace checker {

struct BcryptHash {
  std::string prefix;  // "2a", "2b" or "2y"
  int cost = 0;        // 4 to 31: 2^cost rounds of the key schedule
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 23> hash{};
};

// The parts of a hash in its text form; nothing for any other text (another prefix, a cost
// outside 04..31, characters outside bcrypt's alphabet, a wrong length).
std::optional<BcryptHash> ParseBcrypt(std::string_view text);

// The 23 bytes that bcrypt derives from `password` with this cost and salt.
std::array<std::uint8_t, 23> BcryptDigest(std::string_view password, int cost, const std::array<std::uint8_t, 16>& salt);

// The text form of a hash.
std::string FormatBcrypt(const BcryptHash& hash);

// True when `password` gives `hash`; the comparison takes the same time whatever the bytes.
bool BcryptVerify(std::string_view password, const BcryptHash& hash);

}  // namespace checker
