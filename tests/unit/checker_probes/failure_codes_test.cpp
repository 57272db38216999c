// Failure codes read from error values: socket and resolver codes (Winsock's
// too, on Windows), certificate verification results, OpenSSL reasons,
// libcurl results and the engine's sentinels; never from texts.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <curl/curl.h>

#include <asio/error.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

#include "base/context.hpp"
#include "checker/probes/failure_codes.hpp"
#include "ovcore/tunnel/tunnel.hpp"
#include "shared/lookup.hpp"

namespace checker {
namespace {

struct CodeCase {
  std::error_code ec;
  FailureCode want;
};

// FailureOfErrorCode has to judge a value together with its category, as the number alone is
// ambiguous: on Linux, asio's host_not_found is 1 in the resolver category and EPERM is 1 in the
// system category, yet the first means that the host does not exist and the second that the
// traffic was blocked locally.
TEST(FailureCodes, FromSocketAndResolverCodes) {
  // The asio rows run on every platform; the rows behind the #if add raw system values of the
  // platform built for. A cancelled operation and an error code that holds no error say nothing
  // about the network, so both give Other.
  const CodeCase cases[] = {
      {asio::error::connection_refused, FailureCode::ConnectionRefused},
      {asio::error::connection_reset, FailureCode::ConnectionReset},
      {asio::error::timed_out, FailureCode::Timeout},
      {asio::error::eof, FailureCode::Eof},
      {asio::error::host_not_found, FailureCode::DnsNoSuchHost},
      {asio::error::host_not_found_try_again, FailureCode::DnsTimeout},
      {asio::error::network_unreachable, FailureCode::Unreachable},
      {asio::error::host_unreachable, FailureCode::Unreachable},
      {asio::error::access_denied, FailureCode::BlockedLocally},
      {asio::error::no_permission, FailureCode::BlockedLocally},
      {asio::error::operation_aborted, FailureCode::Other},
      {std::error_code(), FailureCode::Other},
#if defined(_WIN32)
      // What Winsock and the completion port report for the same conditions.
      {std::error_code(WSAECONNREFUSED, std::system_category()), FailureCode::ConnectionRefused},
      {std::error_code(ERROR_CONNECTION_REFUSED, std::system_category()), FailureCode::ConnectionRefused},
      {std::error_code(WSAECONNRESET, std::system_category()), FailureCode::ConnectionReset},
      {std::error_code(ERROR_NETNAME_DELETED, std::system_category()), FailureCode::ConnectionReset},
      {std::error_code(WSAETIMEDOUT, std::system_category()), FailureCode::Timeout},
      {std::error_code(ERROR_SEM_TIMEOUT, std::system_category()), FailureCode::Timeout},
      {std::error_code(WSAHOST_NOT_FOUND, std::system_category()), FailureCode::DnsNoSuchHost},
      {std::error_code(WSATRY_AGAIN, std::system_category()), FailureCode::DnsTimeout},
      {std::error_code(WSAEACCES, std::system_category()), FailureCode::BlockedLocally},
      {std::error_code(WSAEHOSTUNREACH, std::system_category()), FailureCode::Unreachable},
      {std::error_code(WSAENETUNREACH, std::system_category()), FailureCode::Unreachable},
      {std::error_code(ERROR_HOST_UNREACHABLE, std::system_category()), FailureCode::Unreachable},
#else
      {std::error_code(ECONNREFUSED, std::system_category()), FailureCode::ConnectionRefused},
      {std::error_code(ECONNRESET, std::system_category()), FailureCode::ConnectionReset},
      {std::error_code(ETIMEDOUT, std::system_category()), FailureCode::Timeout},
      // A local firewall's drop fails the connect or the send (netfilter's output hook).
      {std::error_code(EPERM, std::system_category()), FailureCode::BlockedLocally},
      {std::error_code(EACCES, std::system_category()), FailureCode::BlockedLocally},
      // What an ICMP host, network or administrative unreachable becomes.
      {std::error_code(EHOSTUNREACH, std::system_category()), FailureCode::Unreachable},
      {std::error_code(ENETUNREACH, std::system_category()), FailureCode::Unreachable},
#endif
  };
  // Names are compared rather than enum values, so a failed check prints words; the message adds
  // the error's own text.
  for (const auto& c : cases)
    EXPECT_EQ(FailureName(FailureOfErrorCode(c.ec)), FailureName(c.want)) << c.ec.message();
}

TEST(FailureCodes, FromVerifyResultsAndOpenSSLReasons) {
  // Three ways for a chain to end without a known issuer share one code. A certificate that is not
  // valid yet counts as expired, since in both cases the clock lies outside its validity. A
  // verification that ran out of memory says nothing about the certificate and gives Other.
  const std::pair<long, FailureCode> verify[] = {
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, FailureCode::TlsUnknownAuthority},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, FailureCode::TlsUnknownAuthority},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, FailureCode::TlsUnknownAuthority},
      {X509_V_ERR_CERT_HAS_EXPIRED, FailureCode::TlsExpired},
      {X509_V_ERR_CERT_NOT_YET_VALID, FailureCode::TlsExpired},
      {X509_V_ERR_HOSTNAME_MISMATCH, FailureCode::TlsNameMismatch},
      {X509_V_ERR_OUT_OF_MEM, FailureCode::Other},
  };
  for (const auto& [result, want] : verify)
    EXPECT_EQ(FailureName(FailureOfVerifyResult(result)), FailureName(want)) << result;

  // OpenSSL packs library and reason into one number, and reason numbers repeat between libraries,
  // so the SSL reason under ERR_LIB_X509 must give Other. An alert from the peer appears as
  // SSL_AD_REASON_OFFSET plus its description, 1000 + 70 for protocol_version. A version refused
  // by the peer and one refused on this side thus arrive as different reasons but share a code. A
  // wrong version number typically means bytes that are not TLS at all.
  const std::pair<unsigned long, FailureCode> ssl[] = {
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_AD_REASON_OFFSET + SSL_AD_HANDSHAKE_FAILURE), FailureCode::TlsAlert},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_AD_REASON_OFFSET + SSL_AD_PROTOCOL_VERSION), FailureCode::TlsProtocolVersion},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNSUPPORTED_PROTOCOL), FailureCode::TlsProtocolVersion},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING), FailureCode::Eof},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER), FailureCode::Other},
      {ERR_PACK(ERR_LIB_X509, 0, SSL_R_UNSUPPORTED_PROTOCOL), FailureCode::Other},
      {0, FailureCode::Other},
  };
  for (const auto& [error, want] : ssl) EXPECT_EQ(FailureName(FailureOfSslError(error)), FailureName(want)) << error;

  // An alert the peer sent, by its description (as a handshake's info callback sees it).
  const std::pair<int, FailureCode> alerts[] = {
      {SSL_AD_PROTOCOL_VERSION, FailureCode::TlsProtocolVersion},
      {SSL_AD_HANDSHAKE_FAILURE, FailureCode::TlsAlert},
      {SSL_AD_ACCESS_DENIED, FailureCode::TlsAlert},
      {SSL_AD_UNRECOGNIZED_NAME, FailureCode::TlsAlert},
  };
  // Here the description comes without the offset, 70 and not 1070. Apart from protocol_version
  // the alerts listed become TlsAlert, even unrecognized_name, which is not counted as a name
  // mismatch.
  for (const auto& [alert, want] : alerts) EXPECT_EQ(FailureName(FailureOfAlert(alert)), FailureName(want)) << alert;
}

// A libcurl result alone is often too coarse, so FailureOfCurl also takes the certificate
// verification result and the system's error number.
TEST(FailureCodes, FromLibcurlResults) {
  struct Case {
    CURLcode rc;
    // An X509_V_ERR value, or 0 (X509_V_OK) when the chain itself was accepted.
    long verify;
    // An errno value, or a Winsock code on Windows; 0 when there is none.
    long osErrno;
    FailureCode want;
  };
  // CURLE_COULDNT_CONNECT covers a refusal, a local block and an unreachable host alike; the
  // system error picks among them, and without one the result is Other. A failed peer verification
  // with X509_V_OK means that the chain was accepted and the host name was not, hence the name
  // mismatch.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, 0, FailureCode::DnsNoSuchHost},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, FailureCode::Timeout},
      {CURLE_GOT_NOTHING, 0, 0, FailureCode::Eof},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0,
       FailureCode::TlsUnknownAuthority},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_OK, 0, FailureCode::TlsNameMismatch},
#if defined(_WIN32)
      {CURLE_COULDNT_CONNECT, 0, WSAECONNREFUSED, FailureCode::ConnectionRefused},
      {CURLE_RECV_ERROR, 0, WSAECONNRESET, FailureCode::ConnectionReset},
      {CURLE_COULDNT_CONNECT, 0, WSAEACCES, FailureCode::BlockedLocally},
#else
      {CURLE_COULDNT_CONNECT, 0, ECONNREFUSED, FailureCode::ConnectionRefused},
      {CURLE_RECV_ERROR, 0, ECONNRESET, FailureCode::ConnectionReset},
      {CURLE_COULDNT_CONNECT, 0, EPERM, FailureCode::BlockedLocally},
      {CURLE_COULDNT_CONNECT, 0, EHOSTUNREACH, FailureCode::Unreachable},
#endif
      {CURLE_COULDNT_CONNECT, 0, 0, FailureCode::Other},
      {CURLE_SSL_CONNECT_ERROR, 0, 0, FailureCode::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FailureName(FailureOfCurl(c.rc, c.verify, c.osErrno)), FailureName(c.want)) << c.rc;
}

TEST(FailureCodes, FromTheEnginesAndTheLookupsSentinels) {
  namespace t = ovcore::tunnel;
  // The sentinel goes second among the causes, behind an unrelated error, so it is found only when
  // the search goes past the first cause.
  auto wrapped = [](const base::Error& sentinel) {
    // The same text for every case: only the identities in the chain differ.
    return base::Error::Wrapping("openvpn handshake error: something", {base::Error::New("x"), sentinel});
  };
  // The incomplete push reply carries two sentinels, its own and the deadline's, and the more
  // specific one must win: PushIncomplete, not Timeout. Testing for the deadline first would lose
  // it.
  const std::pair<base::Error, FailureCode> cases[] = {
      {wrapped(t::ErrConnectionRefused), FailureCode::ConnectionRefused},
      {wrapped(t::ErrConnectionReset), FailureCode::ConnectionReset},
      {wrapped(t::ErrEOF), FailureCode::Eof},
      {wrapped(t::ErrUnexpectedEOF), FailureCode::Eof},
      {wrapped(t::ErrVerifyChain), FailureCode::TlsUnknownAuthority},
      {wrapped(t::ErrVersionTooOld), FailureCode::TlsProtocolVersion},
      {wrapped(base::ErrDeadlineExceeded), FailureCode::Timeout},
      {wrapped(t::ErrTLSTimeout), FailureCode::Timeout},  // the engine's own handshake timer
      {wrapped(t::ErrUnreachable), FailureCode::Unreachable},
      {wrapped(t::ErrNotPermitted), FailureCode::BlockedLocally},
      {base::Error::Wrapping("openvpn handshake error: incomplete push reply (1 of more parts received): context "
                             "deadline exceeded",
                             {t::ErrIncompletePushReply, base::ErrDeadlineExceeded}),
       FailureCode::PushIncomplete},
      {wrapped(shared::ErrNoSuchHost), FailureCode::DnsNoSuchHost},
      {wrapped(shared::ErrLookupUnanswered), FailureCode::DnsTimeout},
      {wrapped(base::Error::New("connection refused")), FailureCode::Other},  // a text is not an identity
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(FailureName(FailureOfTunnelError(err)), FailureName(want));
}

// WithFailure attaches a code without changing what the error says or is: the text stays the same
// and base::Is still finds the cause in it.
TEST(FailureCodes, CarriedInsideAnErrorWithItsTextKept) {
  const base::Error cause = base::Error::New("dial tcp4 1.2.3.4:443: connect: Connection refused");
  const base::Error carried = WithFailure(cause, FailureCode::ConnectionRefused);
  EXPECT_EQ(carried.Text(), cause.Text());
  EXPECT_TRUE(base::Is(carried, cause));
  EXPECT_EQ(FailureOf(carried), FailureCode::ConnectionRefused);
  // The cause's text speaks of a refused connection, but with no code attached FailureOf falls
  // back to Other. CarriedFailure returns an optional, so a caller can tell an absent code from a
  // carried Other.
  EXPECT_EQ(FailureOf(cause), FailureCode::Other);
  EXPECT_FALSE(CarriedFailure(cause).has_value());
  // Each code in kFailureCodes must come back unchanged from an error made with it; a code left
  // out of that list is not covered here.
  for (FailureCode code : kFailureCodes) EXPECT_EQ(FailureOf(FailureError("x", code)), code) << FailureName(code);
}

}  // namespace
}  // namespace checker
