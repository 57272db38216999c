// Joining a host and a port into the text that dialers and reports show.
#include "shared/host_port.hpp"

#include <fmt/format.h>

namespace shared {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace shared
