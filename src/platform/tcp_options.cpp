#include "platform/tcp_options.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace platform {

#if defined(_WIN32)

bool SetMaxSegmentSize(asio::ip::tcp::socket&, int) { return false; }

std::optional<int> MaxSegmentSize(asio::ip::tcp::socket& socket) {
#if defined(TCP_MAXSEG)
  // Windows 10 reads it (TCP_MAXSEG in ws2ipdef.h); a system that does not answers with an error.
  DWORD bytes = 0;
  int len = sizeof bytes;
  if (!socket.is_open() ||
      getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, reinterpret_cast<char*>(&bytes), &len) != 0 ||
      bytes == 0)
    return std::nullopt;
  return static_cast<int>(bytes);
#else
  (void)socket;
  return std::nullopt;
#endif
}

#else

bool SetMaxSegmentSize(asio::ip::tcp::socket& socket, int bytes) {
  if (!socket.is_open() || bytes <= 0) return false;
  return setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &bytes, sizeof bytes) == 0;
}

std::optional<int> MaxSegmentSize(asio::ip::tcp::socket& socket) {
  int bytes = 0;
  socklen_t len = sizeof bytes;
  if (!socket.is_open() || getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &bytes, &len) != 0 || bytes <= 0)
    return std::nullopt;
  return bytes;
}

#endif

}  // namespace platform
