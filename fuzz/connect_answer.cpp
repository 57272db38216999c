// Fuzz target: a proxy's answer to CONNECT. The input is the byte stream from the proxy.
// Read the way the dialers read it (steps of HeadBytesWanted), the parser must give the same
// answer as when handed every byte at once, and never take a byte past the end of the head:
// the head it reports ends at an empty line (LF or CRLF) and holds no earlier one after its
// status line; what it keeps of the network's text is printable; the status has three digits
// and is no interim (1xx) one; and what the answer means follows from its status alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "oracle.hpp"
#include "shared/http_connect.hpp"

using fuzzoracle::check;

namespace {

bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Whether the first `n` bytes end with an empty line.
bool EndsWithEmptyLine(std::string_view s) {
  return s.ends_with("\n\n") || s.ends_with("\n\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> all(data, size);
  auto whole = shared::ParseConnectAnswer(all);

  // Stepwise, as a dialer reads.
  std::size_t taken = 0;
  base::Result<std::optional<shared::ConnectAnswer>> stepped = std::optional<shared::ConnectAnswer>();
  while (taken < size) {
    const std::size_t n = shared::HeadBytesWanted(all.first(taken));
    check(n == 1 || n == 2);
    taken = std::min(size, taken + n);
    stepped = shared::ParseConnectAnswer(all.first(taken));
    if (!stepped || *stepped) break;
  }

  if (stepped && *stepped) {
    const auto& a = **stepped;
    check(a.headLength == taken);  // not one byte further than the head
    check(EndsWithEmptyLine(std::string_view(reinterpret_cast<const char*>(data), a.headLength)));
    check(a.status >= 200 && a.status <= 999);
    check(Printable(a.reason) && a.reason.size() <= 128);
    check(Printable(a.server) && a.server.size() <= 128);
    for (const auto& s : a.authSchemes) check(!s.empty() && Printable(s));
    // All the bytes at once give the same answer.
    check(whole && *whole);
    check((*whole)->status == a.status && (*whole)->reason == a.reason && (*whole)->headLength == a.headLength &&
          (*whole)->authSchemes == a.authSchemes && (*whole)->server == a.server);
    // The meaning follows the status.
    const auto f = shared::FailureOfAnswer(a, false);
    check(f.has_value() == (a.status >= 300));
    if (a.status == 407) check(f == shared::ProxyFailure::AuthRequired);
    if (a.status == 403) check(f == shared::ProxyFailure::Refused);
  } else if (!stepped) {
    check(stepped.error().Is(shared::ErrProxyBadAnswer));
    // What was wrong in the bytes read so far stays wrong with all of them.
    check(!whole);
  } else {
    // Incomplete: every byte was taken and no head ended.
    check(taken == size);
    check(whole && !*whole);
  }
  return 0;
}
