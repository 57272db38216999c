// Hexadecimal digits of bytes: two a byte, in order, in either case.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared/hex.hpp"

namespace {

using shared::Hex;
using shared::HexDigits;

// Lower case is the default, which the call without a second argument checks. The bytes 0x00 and
// 0x09 guard the leading zero: without it the digits could not be split into bytes again.
TEST(Hex, TwoDigitsAByteInOrderInEitherCase) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string lower, upper;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{0x00}, "00", "00"},
      {{0x0f, 0xa0, 0xff, 0x09}, "0fa0ff09", "0FA0FF09"},
      {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}, "123456789abcdef0", "123456789ABCDEF0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.bytes), c.lower);
    EXPECT_EQ(Hex(c.bytes, HexDigits::Lower), c.lower);
    EXPECT_EQ(Hex(c.bytes, HexDigits::Upper), c.upper);
  }
}

TEST(Hex, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all(256);
  // The counter is an int because an eight-bit one would wrap at 255 and the loop would not end.
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::string text = Hex(all);
  ASSERT_EQ(text.size(), 512u);
  // Byte i sits at digits 2i and 2i + 1.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(std::stoi(text.substr(2 * i, 2), nullptr, 16), all[i]) << i;
}

}  // namespace
