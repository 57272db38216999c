#pragma once
// What a socket error means, whichever system reported it and however.
//
// Windows reports one condition under several codes, depending on the call
// and on the layer that failed: Winsock's own (WSAECONNREFUSED), a system
// error of the completion port (ERROR_CONNECTION_REFUSED,
// ERROR_PORT_UNREACHABLE), and Asio maps only some of them to its portable
// values. Wine, which runs the Windows program on Linux, completes a receive
// that an ICMP "port unreachable" ended with ERROR_CONNECTION_REFUSED, which
// Asio leaves as it is. These predicates know every form.
#include <system_error>

namespace platform {

// The peer refused: a connection refused, or on a connected datagram socket an
// ICMP "port unreachable" that answered an earlier datagram. POSIX:
// ECONNREFUSED. Windows: WSAECONNREFUSED, ERROR_CONNECTION_REFUSED,
// ERROR_PORT_UNREACHABLE. (Windows also reports a datagram's refusal as a
// reset: see IsConnectionReset.)
bool IsConnectionRefused(const std::error_code& ec);

// The peer reset the connection. POSIX: ECONNRESET. Windows: WSAECONNRESET,
// ERROR_NETNAME_DELETED. On a datagram socket Windows reports an ICMP "port
// unreachable" this way.
bool IsConnectionReset(const std::error_code& ec);

// The operation ended because this side closed the socket or cancelled the
// operation. POSIX: ECANCELED, EBADF. Windows: ERROR_OPERATION_ABORTED,
// WSA_OPERATION_ABORTED, WSAEBADF, WSAENOTSOCK.
bool IsOperationAborted(const std::error_code& ec);

// Makes `ec` the error of the last socket call of this thread (errno, or
// Winsock's last error), for a library that reads it there after a socket
// function of ours returned -1 (c-ares' socket functions).
void SetLastSocketError(const std::error_code& ec);

}  // namespace platform
