#pragma once
// The text of an address: a host and a port joined by ":", an IPv6 literal in square brackets.
#include <string>
#include <string_view>

namespace shared {

// "[host]:port" when `host` contains a colon (an IPv6 literal, with or
// without a zone), else "host:port". Nothing is checked: "" and 0 give ":0".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace shared
