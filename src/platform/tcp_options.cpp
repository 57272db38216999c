#include "platform/tcp_options.hpp"

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace platform {

#if defined(_WIN32)

bool SetMaxSegmentSize(asio::ip::tcp::socket&, int) { return false; }

#else

bool SetMaxSegmentSize(asio::ip::tcp::socket& socket, int bytes) {
  if (!socket.is_open() || bytes <= 0) return false;
  return setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &bytes, sizeof bytes) == 0;
}

#endif

}  // namespace platform
