#pragma once
// How a check failed, beside where (its stage): one code per failure, fixed
// where the probe still holds the error's value.
//
// A probe knows how its check failed while it holds the value that says so: an
// error code of the socket or the resolver, the certificate verifier's result,
// an OpenSSL reason, a libcurl code. Where such an error travels on as a
// base::Error, the code travels inside it: the error wraps the code's sentinel
// (WithFailure) and keeps its text, and FailureOf reads the code back. Nothing
// here looks at an error's text.
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace checker {

enum class FailureCode {
  DnsNoSuchHost,       // the resolver said the name does not exist (or has no address)
  DnsTimeout,          // the resolver did not answer in time, or could ask nobody
  DnsBlocked,          // the name resolved to 0.0.0.0 or ::, the answer of DNS filters
  ConnectionRefused,   // the peer (or a firewall) refused: a TCP RST to the SYN, an ICMP port unreachable
  ConnectionReset,     // an open connection was reset
  Timeout,             // no answer in time: a dropped connection attempt, a silent peer
  Eof,                 // the peer closed the connection before the exchange was done
  TlsUnknownAuthority, // the certificate chains to no trusted root
  TlsNameMismatch,     // the certificate is not for the name asked for
  TlsExpired,          // the certificate has expired or is not yet valid
  TlsAlert,            // the peer ended the TLS handshake with an alert
  TlsProtocolVersion,  // no TLS version both sides accept
  PushIncomplete,      // the server's answer to the push request never came whole
  DnsRefused,          // the name server's port refused the query (nothing serves DNS there)
  Unreachable,         // an ICMP unreachable other than "port": no route, host or network
                       // unreachable, or administratively prohibited (EHOSTUNREACH, ENETUNREACH)
  BlockedLocally,      // this computer refused to send: its own firewall (EPERM, EACCES, WSAEACCES)
  HttpStatus,          // an HTTP answer with a status outside 2xx
  BadAnswer,           // an answer whose body does not decode
  Other,               // anything else
};

// "dns_no_such_host", "dns_timeout", "dns_blocked", "connection_refused",
// "connection_reset", "timeout", "eof", "tls_unknown_authority",
// "tls_name_mismatch", "tls_expired", "tls_alert", "tls_protocol_version",
// "push_incomplete", "dns_refused", "unreachable", "blocked_locally",
// "http_status", "bad_answer", "other".
std::string_view FailureName(FailureCode code);

// Every code, in the order above.
inline constexpr FailureCode kFailureCodes[] = {
    FailureCode::DnsNoSuchHost,       FailureCode::DnsTimeout,      FailureCode::DnsBlocked,
    FailureCode::ConnectionRefused,   FailureCode::ConnectionReset, FailureCode::Timeout,
    FailureCode::Eof,                 FailureCode::TlsUnknownAuthority, FailureCode::TlsNameMismatch,
    FailureCode::TlsExpired,          FailureCode::TlsAlert,        FailureCode::TlsProtocolVersion,
    FailureCode::PushIncomplete,      FailureCode::DnsRefused,      FailureCode::Unreachable,
    FailureCode::BlockedLocally,      FailureCode::HttpStatus,      FailureCode::BadAnswer,
    FailureCode::Other,
};

// The sentinel of `code`, whose text is the code's name.
const base::Error& FailureSentinel(FailureCode code);

// `err` carrying `code`: the same text, wrapping `err` (so every sentinel it
// wraps stays recognisable) and the code's sentinel.
base::Error WithFailure(const base::Error& err, FailureCode code);

// A new error with `text` that carries `code`.
base::Error FailureError(std::string text, FailureCode code);

// The code `err` carries anywhere in its chain (the first in the order of
// kFailureCodes when it carries several; a probe adds one only); nothing when
// it carries none.
std::optional<FailureCode> CarriedFailure(const base::Error& err);

// The code `err` carries, or Other.
FailureCode FailureOf(const base::Error& err);

}  // namespace checker
