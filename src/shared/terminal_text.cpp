// The escaping of terminal_text.hpp: one pass over the bytes, UTF-8 checked as it goes.
#include "shared/terminal_text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace shared {

namespace {

// The length of the well-formed UTF-8 sequence starting at text[i] (2 to 4),
// or 0 when the bytes there do not form one.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
  const auto cont = [&](size_t k) { return i + k < text.size() && (byte(k) & 0xc0) == 0x80; };
  const uint8_t b0 = byte(0);
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(1) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xe0 && byte(1) < 0xa0) return 0;  // overlong
    if (b0 == 0xed && byte(1) > 0x9f) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xf0 && byte(1) < 0x90) return 0;  // overlong
    if (b0 == 0xf4 && byte(1) > 0x8f) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;  // a continuation byte without a lead, 0xc0, 0xc1, 0xf5-0xff
}

bool plainASCII(char c) { return c >= 0x20 && c < 0x7f; }

}  // namespace

std::string EscapeForTerminal(std::string_view text) {
  // Most lines need nothing: printable ASCII only.
  if (std::all_of(text.begin(), text.end(), plainASCII)) return std::string(text);

  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto b = static_cast<uint8_t>(c);
    if (plainASCII(c)) {
      out.push_back(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (b < 0x80) {  // the other C0 controls and DEL
      out += fmt::format("\\x{:02x}", b);
      ++i;
    } else if (size_t n = utf8SequenceLength(text, i); n == 0) {
      out += fmt::format("\\x{:02x}", b);
      ++i;
    } else if (n == 2 && b == 0xc2 && static_cast<uint8_t>(text[i + 1]) < 0xa0) {  // U+0080-U+009F
      out += fmt::format("\\u{:04x}", static_cast<uint8_t>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace shared
