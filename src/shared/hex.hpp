#pragma once
// Bytes as hexadecimal digits: session ids and hashes in logs, fingerprints,
// key identifiers and DER values in certificate details.
#include <cstdint>
#include <span>
#include <string>

namespace shared {

enum class HexDigits { Lower, Upper };

// Two digits a byte, most significant first, no separators: {0x0f, 0xa0} is
// "0fa0" (Upper: "0FA0"); no bytes give "".
std::string Hex(std::span<const std::uint8_t> bytes, HexDigits digits = HexDigits::Lower);

}  // namespace shared
