#pragma once
// The system resolver's own waits, where the system keeps them in a file that
// c-ares does not read: on Linux the "options timeout:N attempts:N" of
// resolv.conf (c-ares 1.18 reads only the BSD "retrans:" and "retry:").
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct ResolverOptions {
  std::optional<std::chrono::seconds> timeout;  // per server and round, 1 to 30 s
  std::optional<int> attempts;                  // rounds, 1 to 5
};

// The options of a resolv.conf text, as glibc reads them: every "options"
// line, the last value of each kind counting, timeout capped at 30 s and
// attempts at 5 (values below 1 count as 1); what does not parse is ignored.
ResolverOptions ParseResolvConfOptions(std::string_view text);

// The options of `resolvConf` (empty: the system's file, /etc/resolv.conf on
// Linux); nothing on systems that keep no such file (Windows) or when it
// cannot be read.
ResolverOptions ReadResolverOptions(const std::string& resolvConf = {});

}  // namespace platform
