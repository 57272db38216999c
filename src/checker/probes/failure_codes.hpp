#pragma once
// The failure code of the values a probe holds when a check fails: a socket's
// or the resolver's error code, a lookup's error, the certificate verifier's
// result, an OpenSSL error. Each is read from its value, never from a text.
#include <chrono>
#include <optional>
#include <system_error>

#include "base/error.hpp"
#include "checker/report/failure.hpp"
#include "platform/error_text.hpp"

namespace checker {

// Refused, reset, timed out, end of stream, unreachable (Unreachable), this
// computer's own refusal (BlockedLocally) and the resolver's answers map to
// their codes; our own cancellation and the rest to Other.
FailureCode FailureOfCondition(platform::NetCondition condition);
FailureCode FailureOfErrorCode(const std::error_code& ec);

// A lookup's error (shared/lookup.hpp): no such host or no address gives
// DnsNoSuchHost; no answer from the name server, or our own time limit, gives
// DnsTimeout; nothing for any other error.
std::optional<FailureCode> FailureOfLookup(const base::Error& err);

// FailureOfLookup, told apart further by what the name server's port said: a
// lookup that no name server answered, whose query a server's port refused
// (an ICMP "port unreachable": the lookup's error wraps
// shared::ErrNameServerPortRefused), gives DnsRefused. The lookup saw it
// itself, so nothing more is sent and `wait` is no longer used.
std::optional<FailureCode> FailureOfLookupAskingTheNameServer(const base::Error& err, std::chrono::milliseconds wait);

// A certificate verification result (X509_V_ERR_*): an issuer that is not
// trusted or cannot be found gives TlsUnknownAuthority, a certificate outside
// its validity TlsExpired, one for another name TlsNameMismatch; X509_V_OK and
// the rest give Other.
FailureCode FailureOfVerifyResult(long result);

// An OpenSSL error (as ERR_peek_last_error returns it) that ended a TLS
// handshake: an alert from the peer gives TlsAlert (TlsProtocolVersion for a
// "protocol version" alert), no common protocol version TlsProtocolVersion,
// the peer's end of stream Eof; the rest, and 0, give Other.
FailureCode FailureOfSslError(unsigned long error);

// A TLS alert's description (the peer's reason for ending the handshake): a
// "protocol version" alert gives TlsProtocolVersion, every other TlsAlert.
FailureCode FailureOfAlert(int description);

// The error of a tunnel start (ovcore::tunnel::Start): a lookup's error as
// FailureOfLookup; a refused, reset or ended connection; a server certificate
// that does not chain to the configured root (TlsUnknownAuthority); a TLS
// version below 1.2 (TlsProtocolVersion); a push reply still coming in parts
// when the handshake ended (PushIncomplete); no route (Unreachable); this
// computer's firewall (BlockedLocally); the caller's deadline or the engine's
// own handshake timer (Timeout).
// Anything else gives Other.
FailureCode FailureOfTunnelError(const base::Error& err);

// A libcurl result (CURLcode) with what the handle knew: the certificate
// verification result (CURLINFO_SSL_VERIFYRESULT) and the socket's last error
// (CURLINFO_OS_ERRNO, 0 when none).
FailureCode FailureOfCurl(int curlCode, long verifyResult, long osErrno);

}  // namespace checker
