#include "platform/error_text.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>

#include <asio/error.hpp>

#include <array>
#include <utility>
#endif

namespace platform {

#if defined(_WIN32)

namespace {

// Winsock's and Windows' codes for the conditions a network check meets, with
// the texts POSIX systems (and Asio's resolver categories) give them.
constexpr std::array<std::pair<int, const char*>, 24> kPortableTexts{{
    {WSAECONNREFUSED, "Connection refused"},
    {ERROR_CONNECTION_REFUSED, "Connection refused"},
    {ERROR_PORT_UNREACHABLE, "Connection refused"},
    {WSAECONNRESET, "Connection reset by peer"},
    {ERROR_NETNAME_DELETED, "Connection reset by peer"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAENETUNREACH, "Network is unreachable"},
    {ERROR_NETWORK_UNREACHABLE, "Network is unreachable"},
    {WSAEHOSTUNREACH, "No route to host"},
    {ERROR_HOST_UNREACHABLE, "No route to host"},
    {WSAETIMEDOUT, "Connection timed out"},
    {ERROR_SEM_TIMEOUT, "Connection timed out"},
    {WSAENETDOWN, "Network is down"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEACCES, "Permission denied"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAENOTCONN, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {ERROR_OPERATION_ABORTED, "Operation canceled"},
    {WSAHOST_NOT_FOUND, "Host not found (authoritative)"},
    {WSATRY_AGAIN, "Host not found (non-authoritative), try again later"},
    {WSANO_RECOVERY, "A non-recoverable error occurred during database lookup"},
    {WSANO_DATA, "The query is valid, but it does not have associated data"},
}};

std::string SystemMessage(int code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                 reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string message;
  if (n != 0 && text != nullptr) message.assign(text, n);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.'))
    message.pop_back();
  return message;
}

}  // namespace

std::string ErrorText(const std::error_code& ec) {
  // Asio reports Windows' codes in a category of its own, the C++ library in
  // the standard one; both hold the same numbers.
  if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category())
    return ec.message();
  for (const auto& [code, text] : kPortableTexts)
    if (ec.value() == code) return text;
  std::string message = SystemMessage(ec.value());
  return message.empty() ? ec.message() : message;
}

#else

std::string ErrorText(const std::error_code& ec) { return ec.message(); }

#endif

}  // namespace platform
