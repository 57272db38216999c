/*
 * Turns bytes into hexadecimal text through a digit table.
 */
#include "shared/hex.hpp"

namespace shared {

std::string Hex(std::span<const std::uint8_t> bytes, HexDigits digits) {
  const char* alphabet = digits == HexDigits::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    // 0xa7 gives index 10, 'a', then index 7, '7'.
    out.push_back(alphabet[b >> 4]);
    out.push_back(alphabet[b & 0x0f]);
  }
  return out;
}

}  // namespace shared
