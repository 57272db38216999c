#pragma once
// The words of a system error as reports and logs show them.
#include <string>
#include <system_error>

namespace platform {

// The message of `ec`. The errors a network check meets (refused, reset,
// unreachable, timed out, host not found, ...) read the same on every system,
// in the words POSIX systems use ("Connection refused"), so that a report from
// a Windows laptop reads like one from anywhere else; every other error keeps
// its system's own message.
std::string ErrorText(const std::error_code& ec);

}  // namespace platform
