/*
 * Turns a duration into short text: one unit with a trimmed fraction below a second, hours,
 * minutes and seconds from there on.
 */
#include "ovcore/internal/reliabletransport/constants.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace ovcore::reliabletransport {

namespace {

// "1.500" -> "1.5", "20.000" -> "20".
std::string trimFraction(std::string s) {
  // Without a point the zeros are part of the number: "20" would become "2".
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string FormatDuration(Duration d) {
  using namespace std::chrono;
  // Would otherwise come out as "0ns".
  if (d == Duration::zero()) return "0s";
  std::string sign = d < Duration::zero() ? "-" : "";
  const int64_t ns = d < Duration::zero() ? -d.count() : d.count();
  if (ns < 1'000) return fmt::format("{}{}ns", sign, ns);
  if (ns < 1'000'000) return fmt::format("{}{}µs", sign, trimFraction(fmt::format("{:.3f}", ns / 1e3)));
  if (ns < 1'000'000'000) return fmt::format("{}{}ms", sign, trimFraction(fmt::format("{:.6f}", ns / 1e6)));
  const int64_t hours = ns / 3'600'000'000'000;
  const int64_t minutes = (ns / 60'000'000'000) % 60;
  // 90'500'000'000 ns gives 0 hours, 1 minute and 30'500'000'000 ns here, printed as "1m30.5s".
  const int64_t secNs = ns % 60'000'000'000;
  std::string secs = fmt::format("{}.{:09d}", secNs / 1'000'000'000, secNs % 1'000'000'000);
  std::string out = sign;
  if (hours > 0) out += fmt::format("{}h", hours);
  // Zero minutes are kept after hours: 3600 s prints as "1h0m0s".
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  return out + trimFraction(secs) + "s";
}

}  // namespace ovcore::reliabletransport
