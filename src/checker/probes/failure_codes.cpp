// Failure codes from error values.
#include "checker/probes/failure_codes.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <curl/curl.h>

#include "base/context.hpp"
#include "ovcore/tunnel/tunnel.hpp"
#include "shared/lookup.hpp"

namespace checker {

// Reduces errors of the system, the resolver, OpenSSL, the tunnel and libcurl to the report's
// failure codes. The functions keep no state and build on each other: FailureOfErrorCode goes
// through FailureOfCondition, FailureOfTunnelError asks FailureOfLookup early on, and
// FailureOfCurl hands over to FailureOfVerifyResult or FailureOfErrorCode. The two lookup
// functions return nothing for an error they do not know, so a caller can go on classifying; the
// others fall back to Other.
FailureCode FailureOfCondition(platform::NetCondition condition) {
  using C = platform::NetCondition;
  switch (condition) {
    case C::Refused: return FailureCode::ConnectionRefused;
    case C::Reset: return FailureCode::ConnectionReset;
    case C::TimedOut: return FailureCode::Timeout;
    case C::EndOfStream: return FailureCode::Eof;
    case C::NoSuchHost: return FailureCode::DnsNoSuchHost;
    case C::LookupUnanswered: return FailureCode::DnsTimeout;
    case C::Unreachable: return FailureCode::Unreachable;
    case C::Blocked: return FailureCode::BlockedLocally;
    case C::Aborted:
    case C::Other: return FailureCode::Other;
  }
  // The switch has no default, so a compiler can warn when a new condition is not handled; this
  // return covers values outside the enumeration.
  return FailureCode::Other;
}

FailureCode FailureOfErrorCode(const std::error_code& ec) { return FailureOfCondition(platform::ConditionOf(ec)); }

std::optional<FailureCode> FailureOfLookup(const base::Error& err) {
  if (base::Is(err, shared::ErrNoSuchHost)) return FailureCode::DnsNoSuchHost;
  if (base::Is(err, shared::ErrLookupUnanswered) || base::Is(err, shared::ErrLookupTimeout))
    return FailureCode::DnsTimeout;
  // Nothing rather than Other: FailureOfTunnelError relies on this to continue with its own tests.
  return std::nullopt;
}

// Refines one case. An unanswered lookup that also wraps ErrNameServerPortRefused becomes
// DnsRefused, but if it wraps ErrLookupTimeout as well it stays DnsTimeout. An error
// FailureOfLookup does not know stays without a code, since an empty optional never equals
// DnsTimeout.
std::optional<FailureCode> FailureOfLookupAskingTheNameServer(const base::Error& err, std::chrono::milliseconds) {
  auto code = FailureOfLookup(err);
  // The lookup itself saw the port refuse its query (an ICMP "port unreachable"
  // answering it); a lookup we stopped waiting for says nothing of the port.
  if (code == FailureCode::DnsTimeout && base::Is(err, shared::ErrNameServerPortRefused) &&
      !base::Is(err, shared::ErrLookupTimeout))
    return FailureCode::DnsRefused;
  return code;
}

FailureCode FailureOfVerifyResult(long result) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      // Covers a missing issuer, a self-signed certificate and a bad signature alike: in each the
      // chain does not lead to a trusted root.
      return FailureCode::TlsUnknownAuthority;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return FailureCode::TlsExpired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return FailureCode::TlsNameMismatch;
    default:
      return FailureCode::Other;
  }
}

FailureCode FailureOfSslError(unsigned long error) {
  // Reason numbers are unique only within one OpenSSL library, so the library is checked before
  // the reason is read.
  if (error == 0 || ERR_GET_LIB(error) != ERR_LIB_SSL) return FailureCode::Other;
  // Alerts are told apart by range before the switch. The offset is 1000, so alert 70, "protocol
  // version", arrives as 1070 and gives TlsProtocolVersion, while alert 40 arrives as 1040 and
  // gives TlsAlert.
  const int reason = ERR_GET_REASON(error);
  // An alert the peer sent is reported as SSL_AD_REASON_OFFSET plus its number.
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
    return reason - SSL_AD_REASON_OFFSET == SSL_AD_PROTOCOL_VERSION ? FailureCode::TlsProtocolVersion
                                                                     : FailureCode::TlsAlert;
  // From here on the reason was raised by the local library, not sent by the peer as an alert.
  switch (reason) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_UNSUPPORTED_SSL_VERSION:
      return FailureCode::TlsProtocolVersion;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return FailureCode::Eof;
    default:
      return FailureCode::Other;
  }
}

// Takes the bare alert number, 70 for "protocol version", without the offset that
// FailureOfSslError removes.
FailureCode FailureOfAlert(int description) {
  return description == SSL_AD_PROTOCOL_VERSION ? FailureCode::TlsProtocolVersion : FailureCode::TlsAlert;
}

// The first match wins, and one error can wrap several of these, so the order of the tests is part
// of the result.
FailureCode FailureOfTunnelError(const base::Error& err) {
  namespace t = ovcore::tunnel;
  // Before the deadline, which an incomplete push reply wraps too.
  if (base::Is(err, t::ErrIncompletePushReply)) return FailureCode::PushIncomplete;
  if (auto lookup = FailureOfLookup(err)) return *lookup;
  if (base::Is(err, t::ErrConnectionRefused)) return FailureCode::ConnectionRefused;
  if (base::Is(err, t::ErrConnectionReset)) return FailureCode::ConnectionReset;
  if (base::Is(err, t::ErrEOF) || base::Is(err, t::ErrUnexpectedEOF)) return FailureCode::Eof;
  if (base::Is(err, t::ErrVerifyChain)) return FailureCode::TlsUnknownAuthority;
  if (base::Is(err, t::ErrVersionTooOld)) return FailureCode::TlsProtocolVersion;
  if (base::Is(err, t::ErrUnreachable)) return FailureCode::Unreachable;
  if (base::Is(err, t::ErrNotPermitted)) return FailureCode::BlockedLocally;
  // Comes last so that a more specific cause wrapped together with the deadline is reported
  // instead of a plain Timeout.
  if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, t::ErrTLSTimeout)) return FailureCode::Timeout;
  return FailureCode::Other;
}

FailureCode FailureOfCurl(int curlCode, long verifyResult, long osErrno) {
  switch (static_cast<CURLcode>(curlCode)) {
    // There is no code for success; callers are expected to ask about failed transfers.
    case CURLE_OK: return FailureCode::Other;
    case CURLE_COULDNT_RESOLVE_HOST: return FailureCode::DnsNoSuchHost;
    case CURLE_OPERATION_TIMEDOUT: return FailureCode::Timeout;
    case CURLE_GOT_NOTHING: return FailureCode::Eof;
    case CURLE_PEER_FAILED_VERIFICATION:
      // libcurl checks the name itself after OpenSSL verified the chain.
      return verifyResult != X509_V_OK ? FailureOfVerifyResult(verifyResult) : FailureCode::TlsNameMismatch;
    // These results tell which step failed but not why, so the cause is taken from the socket's
    // last error: a failed connect whose error is classed as Refused gives ConnectionRefused. With
    // no such error, or one that maps to nothing specific, the answer is Other.
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
      if (osErrno != 0) {
        // The number is a raw operating system error, hence system_category; ConditionOf needs the
        // matching category to interpret it.
        const auto code = FailureOfErrorCode(std::error_code(static_cast<int>(osErrno), std::system_category()));
        if (code != FailureCode::Other) return code;
      }
      return FailureCode::Other;
    default: return FailureCode::Other;
  }
}

}  // namespace checker
