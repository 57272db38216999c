// The escaping of terminal_text.hpp: one pass over the bytes, UTF-8 checked as it goes.
#include "shared/terminal_text.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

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

// The code point of the well-formed sequence of `n` bytes at text[i].
char32_t decode(std::string_view text, size_t i, size_t n) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
  if (n == 2) return char32_t(byte(0) & 0x1f) << 6 | (byte(1) & 0x3f);
  if (n == 3) return char32_t(byte(0) & 0x0f) << 12 | char32_t(byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
  return char32_t(byte(0) & 0x07) << 18 | char32_t(byte(1) & 0x3f) << 12 | char32_t(byte(2) & 0x3f) << 6 |
         (byte(3) & 0x3f);
}

struct Range {
  char32_t first, last;
};

bool within(char32_t c, std::initializer_list<Range> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// The columns of one code point (see TerminalColumns).
size_t columnsOf(char32_t c) {
  // Combining marks, zero-width spaces and joiners, variation selectors.
  if (within(c, {{0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a}, {0x064b, 0x065f},
                 {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200f}, {0x20d0, 0x20ff}, {0xfe00, 0xfe0f},
                 {0xfe20, 0xfe2f}, {0xe0100, 0xe01ef}}))
    return 0;
  // East Asian wide and fullwidth characters, and the emoji that terminals draw wide.
  if (within(c, {{0x1100, 0x115f}, {0x231a, 0x231b}, {0x2329, 0x232a}, {0x23e9, 0x23ec}, {0x25fd, 0x25fe},
                 {0x2614, 0x2615}, {0x2e80, 0x303e}, {0x3041, 0x33ff}, {0x3400, 0x4dbf}, {0x4e00, 0x9fff},
                 {0xa000, 0xa4cf}, {0xa960, 0xa97f}, {0xac00, 0xd7a3}, {0xf900, 0xfaff}, {0xfe10, 0xfe19},
                 {0xfe30, 0xfe6f}, {0xff00, 0xff60}, {0xffe0, 0xffe6}, {0x1f300, 0x1f64f}, {0x1f900, 0x1f9ff},
                 {0x20000, 0x2fffd}, {0x30000, 0x3fffd}}))
    return 2;
  return 1;
}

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

size_t TerminalColumns(std::string_view text) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = static_cast<uint8_t>(text[i]) < 0x80 ? 0 : utf8SequenceLength(text, i);
    columns += n == 0 ? 1 : columnsOf(decode(text, i, n));
    i += n == 0 ? 1 : n;
  }
  return columns;
}

std::string_view FitColumns(std::string_view text, size_t columns) {
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = static_cast<uint8_t>(text[i]) < 0x80 ? 0 : utf8SequenceLength(text, i);
    const size_t width = n == 0 ? 1 : columnsOf(decode(text, i, n));
    // A combining mark stays with its character: a cut comes before a character that takes room.
    if (width > 0 && used + width > columns) return text.substr(0, i);
    used += width;
    i += n == 0 ? 1 : n;
  }
  return text;
}

}  // namespace shared
