#include "platform/socket_errors.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include <asio/error.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

namespace platform {

#if defined(_WIN32)

namespace {

// Asio reports the system's codes in its own system category, the C++
// library in the standard one; both hold the same numbers.
bool systemCode(const std::error_code& ec, std::initializer_list<int> codes) {
  // A number from another category, such as Asio's own end of file, must not match a system code
  // by chance.
  if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category()) return false;
  return std::find(codes.begin(), codes.end(), ec.value()) != codes.end();
}

}  // namespace

bool IsConnectionRefused(const std::error_code& ec) {
  return systemCode(ec, {WSAECONNREFUSED, ERROR_CONNECTION_REFUSED, ERROR_PORT_UNREACHABLE});
}

bool IsConnectionReset(const std::error_code& ec) { return systemCode(ec, {WSAECONNRESET, ERROR_NETNAME_DELETED}); }

bool IsOperationAborted(const std::error_code& ec) {
  return ec == asio::error::operation_aborted ||
         systemCode(ec, {ERROR_OPERATION_ABORTED, WSA_OPERATION_ABORTED, WSAEBADF, WSAENOTSOCK});
}

#else

bool IsConnectionRefused(const std::error_code& ec) {
  // The std::errc comparison goes by meaning, not category, so it also catches an errno held in
  // the standard system category, which does not equal Asio's value.
  return ec == asio::error::connection_refused || ec == std::errc::connection_refused;
}

bool IsConnectionReset(const std::error_code& ec) {
  return ec == asio::error::connection_reset || ec == std::errc::connection_reset;
}

bool IsOperationAborted(const std::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == std::errc::operation_canceled || ec == std::errc::bad_file_descriptor;
}

#endif

void SetLastSocketError(const std::error_code& ec) {
#if defined(_WIN32)
  WSASetLastError(ec.value());
#else
  errno = ec.value();
#endif
}

}  // namespace platform
