// The DNS-sink rule shared by every probe.
#include "checker/probes/sink.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "checker/build_constants.hpp"
#include "checker/report/failure.hpp"

namespace checker {

bool IsIPLiteral(std::string_view host) {
  std::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

SinkRule::SinkRule(std::string_view hosts) {
  // Line ends and tabs separate too, so the list may span several lines.
  auto isSeparator = [](char c) { return c == ' ' || c == ',' || c == '\t' || c == '\n'; };
  while (!hosts.empty()) {
    while (!hosts.empty() && isSeparator(hosts.front())) hosts.remove_prefix(1);
    size_t end = 0;
    while (end < hosts.size() && !isSeparator(hosts[end])) ++end;
    std::string_view item = hosts.substr(0, end);
    // Taken off before any `continue` below, so each round shortens the text and the loop ends.
    hosts.remove_prefix(end);
    if (item.empty()) continue;
    unsigned bits = 32;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      std::string_view n = item.substr(slash + 1);
      auto [p, e] = std::from_chars(n.data(), n.data() + n.size(), bits);
      // The whole rest must be a number up to 32: "/", "/24x" and "/33" drop the item.
      if (e != std::errc() || p != n.data() + n.size() || bits > 32) continue;
      item = item.substr(0, slash);
    }
    std::error_code ec;
    const auto a = asio::ip::make_address_v4(std::string(item), ec);
    if (ec) continue;
    hosts_.push_back(Prefix{a.to_uint(), bits});
  }
}

const SinkRule& SinkRule::Default() {
  static const SinkRule rule(build::kLoopbackHosts);
  return rule;
}

bool SinkRule::IsSink(const asio::ip::address& a) const {
  if (a.is_unspecified()) return true;
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.is_loopback()) return true;
    if (!v6.is_v4_mapped()) return false;
    return IsSink(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  }
  const auto v4 = a.to_v4();
  if ((v4.to_uint() >> 24) != 127) return false;
  const unsigned long value = v4.to_uint();
  return std::none_of(hosts_.begin(), hosts_.end(), [&](const Prefix& p) {
    const unsigned long mask = p.bits == 0 ? 0 : (0xffffffffUL << (32 - p.bits)) & 0xffffffffUL;
    return (value & mask) == (p.address & mask);
  });
}

namespace {

bool IsLocalhost(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "localhost" || lower.ends_with(".localhost");
}

}  // namespace

base::Result<std::vector<asio::ip::address>> SinkRule::Dialable(std::string_view host,
                                                                std::vector<asio::ip::address> found) const {
  // An empty answer goes back as it is, without the error for blocked names.
  if (IsIPLiteral(host) || IsLocalhost(host) || found.empty()) return found;
  // Copied now, because the error names it after the list has been emptied.
  const asio::ip::address first = found.front();
  std::erase_if(found, [this](const asio::ip::address& a) { return IsSink(a); });
  if (found.empty())
    return FailureError(fmt::format("lookup {}: blocked, the name resolves to {}", host, first.to_string()),
                        FailureCode::DnsBlocked);
  return found;
}

}  // namespace checker
