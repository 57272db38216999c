// The report model's few rules: names of stages and tests, and the clock's tolerance.
#include "checker/report/report_model.hpp"

#include <fmt/format.h>

#include "shared/host_port.hpp"

namespace checker {

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of a UTF-8 character pass
// through unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string SocketAddress::Text() const { return shared::JoinHostPort(address.to_string(), std::to_string(port)); }

// Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:1194" gives the
// host "::1" and the port 1194.
std::optional<SocketAddress> ParseSocketAddress(std::string_view text) {
  const auto colon = text.rfind(':');
  // An empty port has to be refused here: the digit loop would not run for it and would leave the
  // port at 0.
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return std::nullopt;  // an IPv6 address needs its brackets
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the value never grows past 655359 before it is refused and
    // cannot wrap, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  std::error_code ec;
  // Takes address literals only and looks no name up; with the error code passed in, a bad host
  // gives nothing instead of an exception.
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return SocketAddress{address, static_cast<std::uint16_t>(value)};
}

const ProbeOutcome& RegionRecord::Outcome(std::size_t t) const {
  // Static because the caller gets a reference, which must outlive the call.
  static const ProbeOutcome kNotKnown;
  return t < outcomes.size() && outcomes[t] ? *outcomes[t] : kNotKnown;
}

std::string RegionHeader(const Region& region) {
  // With an empty Subname the joined text starts with a blank (" https:"), which the trimming
  // below removes.
  std::string header = region.Subname + " " + region.Name + ":";
  size_t first = header.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  size_t last = header.find_last_not_of(' ');
  return header.substr(first, last - first + 1);
}

std::string EndpointLabel(const ConnectivityTest& test) {
  return fmt::format("{} {}/{}", test.Host, test.Port, Upper(test.Proto));
}

std::string CloudServiceHost(std::string_view domain) { return "app." + std::string(domain); }

std::string CheckLabel(const Region& region, const ConnectivityTest& test) {
  std::string header = RegionHeader(region);
  if (!header.empty() && header.back() == ':') header.pop_back();
  return header + " " + EndpointLabel(test);
}

std::string_view StageName(Stage stage) {
  switch (stage) {
    case Stage::Resolve: return "resolve";
    case Stage::Connect: return "connect";
    case Stage::OpenVPNReset: return "openvpn_reset";
    case Stage::TLSHandshake: return "tls_handshake";
    case Stage::Certificate: return "certificate";
    case Stage::KeyExchange: return "key_exchange";
    case Stage::PushReply: return "push_reply";
    case Stage::DataKeys: return "data_keys";
  }
  return "unknown";
}

bool ClockOutOfTolerance(std::chrono::nanoseconds offset) {
  // Shifted by 300 s and read unsigned, both ends of -300 s .. +300 s become
  // one comparison with 600 s.
  std::uint64_t shifted = static_cast<std::uint64_t>(offset.count()) + 300'000'000'000ULL;
  // Worked through: +300 s becomes exactly 600 s and passes, while -301 s becomes -1 s, which
  // wraps to a huge unsigned number and fails.
  return shifted > 600'000'000'000ULL;
}

// Because the fraction is dropped, an offset of 300.4 s is out of tolerance yet shows as 300.
std::int64_t OffsetSeconds(std::chrono::nanoseconds offset) {
  return std::chrono::duration_cast<std::chrono::seconds>(offset).count();
}

std::string_view TrustStoreName(TrustStore store) { return store == TrustStore::Windows ? "windows" : "openssl"; }

std::string_view RootKindName(RootKind kind) {
  switch (kind) {
    case RootKind::Cloud: return "cloud";
    case RootKind::Public: return "public";
    case RootKind::Other: return "other";
    case RootKind::Unknown: return "unknown";
  }
  return "unknown";
}

bool IcmpReport::AdministrativelyProhibited() const {
  // The two protocols number their types differently, so the family must be known before type and
  // code mean anything.
  if (v6) return type == 1 && code == 1;
  return type == 3 && (code == 9 || code == 10 || code == 13);
}

std::optional<FailureCode> ProbeOutcome::Failure() const {
  if (result.ok) return std::nullopt;
  if (failure) return failure;
  return result.error ? FailureOf(*result.error) : FailureCode::Other;
}

std::optional<FailureCode> PublicIpRecord::Failure() const {
  if (Ok()) return std::nullopt;
  // Not Ok() with an address present means the answer was empty; error() is read only when there
  // is no address.
  return address ? FailureCode::BadAnswer : FailureOf(address.error());
}

std::optional<FailureCode> ClockRecord::Failure() const {
  if (offset) return std::nullopt;
  return FailureOf(offset.error());
}

std::optional<FailureCode> RunRecord::RegionsFailure() const {
  // Also nothing while the request is still running; regionsKnown tells that case from success.
  if (!regionsError) return std::nullopt;
  return FailureOf(*regionsError);
}

}  // namespace checker
