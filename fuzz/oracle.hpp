// What the fuzz targets share: the check that stops a run on a wrong answer, a
// logger that drops everything, and the small independent readers the targets
// compare the engine's parsers with.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "null_logger.hpp"

namespace fuzzoracle {

// Stops the run (libFuzzer keeps the input) when a property does not hold.
inline void check(bool ok) {
  if (!ok) std::abort();
}

// The pieces of `s` between the separators, empty pieces included.
inline std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A signed decimal 64-bit integer: an optional sign and at least one digit,
// nothing else, within range.
inline std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (__int128(1) << 63)) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return int64_t(v);
}

}  // namespace fuzzoracle
