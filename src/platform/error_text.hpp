#pragma once
// The words of a system error as reports and logs show them, and what the error means.
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// The message of `ec`. The errors a network check meets (refused, reset,
// unreachable, timed out, host not found, ...) read the same on every system,
// in the words POSIX systems use ("Connection refused"), so that a report from
// a Windows laptop reads like one from anywhere else; every other error keeps
// its system's own message.
std::string ErrorText(const std::error_code& ec);

// What a failed network operation ran into, whichever system reported it and
// under whichever of its codes.
enum class NetCondition {
  Other,             // none of the below
  Refused,           // the peer refused: a closed port, or an ICMP "port unreachable"
  Reset,             // the peer reset an open connection (or aborted it)
  TimedOut,          // the system gave up waiting for the peer
  Unreachable,       // no route: network or host unreachable (an ICMP unreachable other than
                     // "port", an administrative prohibition included), network down
  Blocked,           // this computer refused to send: its own firewall (EPERM, EACCES, WSAEACCES)
  EndOfStream,       // the peer closed the stream
  NoSuchHost,        // the resolver's answer: no such name, or no address for it
  LookupUnanswered,  // the resolver got no answer in time (try again later)
  Aborted,           // this side cancelled the operation or closed the socket
};

// The condition `ec` reports. POSIX codes, Asio's resolver codes (from
// getaddrinfo) and Asio's end of file everywhere; on Windows also Winsock's
// codes and the system errors that a completion port reports for the same
// conditions (ERROR_CONNECTION_REFUSED, ERROR_PORT_UNREACHABLE,
// ERROR_NETNAME_DELETED, ERROR_SEM_TIMEOUT, ...).
NetCondition ConditionOf(const std::error_code& ec);

// The error of the last socket call of this thread that failed (errno, or
// Winsock's last error), for libraries that leave it there (OpenSSL's
// SSL_ERROR_SYSCALL).
std::error_code LastSocketError();

// "refused", "reset", "timed_out", "unreachable", "blocked", "end_of_stream",
// "no_such_host", "lookup_unanswered", "aborted" or "other".
std::string_view ConditionName(NetCondition condition);

}  // namespace platform
