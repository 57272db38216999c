#include "platform/error_text.hpp"

#include "platform/socket_errors.hpp"

#include <asio/error.hpp>

#include <cerrno>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>

#include <array>
#include <tuple>
#endif

namespace platform {

namespace {

// The conditions every system reports through Asio's portable values. Codes
// of the C++ library's system category (errno, or Windows' last error, as
// libcurl and OpenSSL leave them) hold the numbers of Asio's own.
NetCondition PortableCondition(const std::error_code& code) {
  namespace e = asio::error;
  const std::error_code ec =
      code.category() == std::system_category() ? std::error_code(code.value(), e::get_system_category()) : code;
  // Every form of these three that a system reports (socket_errors.hpp).
  if (IsConnectionRefused(ec)) return NetCondition::Refused;
  if (IsConnectionReset(ec)) return NetCondition::Reset;
  if (IsOperationAborted(ec)) return NetCondition::Aborted;
  if (ec == e::connection_refused) return NetCondition::Refused;
  if (ec == e::connection_reset || ec == e::connection_aborted || ec == e::broken_pipe) return NetCondition::Reset;
  if (ec == e::timed_out) return NetCondition::TimedOut;
  if (ec == e::network_unreachable || ec == e::host_unreachable || ec == e::network_down) return NetCondition::Unreachable;
  // A local firewall rule that drops what this computer sends fails the
  // connect or the send itself (netfilter's output hook: EPERM).
  if (ec == e::access_denied || ec == e::no_permission || ec == std::errc::permission_denied ||
      ec == std::errc::operation_not_permitted)
    return NetCondition::Blocked;
  if (ec == e::eof) return NetCondition::EndOfStream;
  if (ec == e::host_not_found || ec == e::no_data) return NetCondition::NoSuchHost;
  if (ec == e::host_not_found_try_again) return NetCondition::LookupUnanswered;
  if (ec == e::operation_aborted || ec == e::bad_descriptor) return NetCondition::Aborted;
  return NetCondition::Other;
}

}  // namespace

std::string_view ConditionName(NetCondition condition) {
  switch (condition) {
    case NetCondition::Other: return "other";
    case NetCondition::Refused: return "refused";
    case NetCondition::Reset: return "reset";
    case NetCondition::TimedOut: return "timed_out";
    case NetCondition::Unreachable: return "unreachable";
    case NetCondition::Blocked: return "blocked";
    case NetCondition::EndOfStream: return "end_of_stream";
    case NetCondition::NoSuchHost: return "no_such_host";
    case NetCondition::LookupUnanswered: return "lookup_unanswered";
    case NetCondition::Aborted: return "aborted";
  }
  return "other";
}

#if defined(_WIN32)

namespace {

using C = NetCondition;

// Winsock's and Windows' codes for the conditions a network check meets, with
// what they mean and the texts POSIX systems (and Asio's resolver categories)
// give them.
constexpr std::array<std::tuple<int, NetCondition, const char*>, 24> kPortable{{
    {WSAECONNREFUSED, C::Refused, "Connection refused"},
    {ERROR_CONNECTION_REFUSED, C::Refused, "Connection refused"},
    {ERROR_PORT_UNREACHABLE, C::Refused, "Connection refused"},
    {WSAECONNRESET, C::Reset, "Connection reset by peer"},
    {ERROR_NETNAME_DELETED, C::Reset, "Connection reset by peer"},
    {WSAECONNABORTED, C::Reset, "Software caused connection abort"},
    {WSAENETUNREACH, C::Unreachable, "Network is unreachable"},
    {ERROR_NETWORK_UNREACHABLE, C::Unreachable, "Network is unreachable"},
    {WSAEHOSTUNREACH, C::Unreachable, "No route to host"},
    {ERROR_HOST_UNREACHABLE, C::Unreachable, "No route to host"},
    {WSAETIMEDOUT, C::TimedOut, "Connection timed out"},
    {ERROR_SEM_TIMEOUT, C::TimedOut, "Connection timed out"},
    {WSAENETDOWN, C::Unreachable, "Network is down"},
    {WSAEADDRNOTAVAIL, C::Other, "Cannot assign requested address"},
    {WSAEADDRINUSE, C::Other, "Address already in use"},
    {WSAEACCES, C::Blocked, "Permission denied"},
    {WSAEMSGSIZE, C::Other, "Message too long"},
    {WSAENOTCONN, C::Other, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, C::Other, "Cannot send after transport endpoint shutdown"},
    {ERROR_OPERATION_ABORTED, C::Aborted, "Operation canceled"},
    {WSAHOST_NOT_FOUND, C::NoSuchHost, "Host not found (authoritative)"},
    {WSATRY_AGAIN, C::LookupUnanswered, "Host not found (non-authoritative), try again later"},
    {WSANO_RECOVERY, C::Other, "A non-recoverable error occurred during database lookup"},
    {WSANO_DATA, C::NoSuchHost, "The query is valid, but it does not have associated data"},
}};

// Asio reports Windows' codes in a category of its own, the C++ library in
// the standard one; both hold the same numbers.
bool SystemCategory(const std::error_code& ec) {
  // The numbers in kPortable mean something only in these two categories. Asio's eof, for
  // instance, is 2 in another category, while 2 as a Windows code is a missing file.
  return ec.category() == asio::error::get_system_category() || ec.category() == std::system_category();
}

// Asks for US English, so the text does not follow the user's display language. Returns an empty
// string when the system has no such text; ErrorText then falls back to ec.message().
std::string SystemMessage(int code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer
  // argument, hence the cast of &text. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed for them.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                 reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string message;
  if (n != 0 && text != nullptr) message.assign(text, n);
  if (text != nullptr) LocalFree(text);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
  // is denied", which fits inside a longer line.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.'))
    message.pop_back();
  return message;
}

}  // namespace

std::string ErrorText(const std::error_code& ec) {
  if (!SystemCategory(ec)) return ec.message();
  for (const auto& [code, condition, text] : kPortable)
    if (ec.value() == code) return text;
  std::string message = SystemMessage(ec.value());
  return message.empty() ? ec.message() : message;
}

std::error_code LastSocketError() { return {WSAGetLastError(), std::system_category()}; }

// A row marked Other is final and returns here. A code without a row can still be recognised
// below: WSAEBADF is not in the table, but IsOperationAborted knows it, so the result is Aborted.
NetCondition ConditionOf(const std::error_code& ec) {
  if (SystemCategory(ec))
    for (const auto& [code, condition, text] : kPortable)
      if (ec.value() == code) return condition;
  return PortableCondition(ec);
}

#else

std::string ErrorText(const std::error_code& ec) { return ec.message(); }

std::error_code LastSocketError() { return {errno, std::system_category()}; }

NetCondition ConditionOf(const std::error_code& ec) { return PortableCondition(ec); }

#endif

}  // namespace platform
