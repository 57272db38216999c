#pragma once
// The text forms of certificate fields shown by the HTTPS probe.
#include <openssl/x509.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checker/report/report_model.hpp"

namespace checker {

// The subject's common name (the last one when there are several), or "".
std::string CommonName(X509* cert);

// A name as a distinguished-name string: most specific first, recognised
// attributes in the order SERIALNUMBER, CN, OU, O, POSTALCODE, STREET, L, ST, C
// (several values of one type joined by "+"), then the others as
// "<dotted oid>=#<hex DER of the value>"; values escaped with backslashes.
std::string DistinguishedName(const X509_NAME* name);

// The end of validity in RFC 850 form (RFC850 in checker/report/time_text.hpp),
// e.g. "Thursday, 31-Dec-26 23:59:59 UTC", or "" when the time cannot be read.
std::string ExpiryRFC850(const X509* cert);

// The authority key identifier as upper-case hex, or "" when absent.
std::string AuthorityKeyId(X509* cert);

// "Common Name: ", "Issuer: ", "Expiry: ", "Authority Key Id: " lines for `leaf`.
std::vector<std::string> CertificateDetails(X509* leaf);

// The end of validity in whole seconds (UTC), or nothing when it cannot be
// read. Read as a calendar date and time, so that every date a certificate can
// carry (years 1950 to 9999, RFC 5280's 99991231235959Z included) comes out
// right, whatever the system's time_t and clocks can hold.
std::optional<std::chrono::sys_seconds> NotAfter(const X509* cert);
// The start of the validity, the same way.
std::optional<std::chrono::sys_seconds> NotBefore(const X509* cert);

// The DNS names and IP addresses of the subject alternative names, in order
// (other kinds of name are left out).
std::vector<std::string> SubjectAltNames(X509* cert);

// Subject, common name, issuer, expiry, authority key id and alternative names.
CertificateFacts CertificateFactsOf(X509* cert);

// The SHA-256 of the certificate's DER form as 64 lower-case hex digits ("" if
// it cannot be computed).
std::string SHA256Fingerprint(const X509* cert);

// The SHA-256 fingerprints of the certificates in a PEM text, in order.
std::vector<std::string> PemFingerprints(std::string_view pem);

// Subject, issuer and fingerprint of the last certificate of a chain. When the
// chain was `verified` up to it, which root it is: one of `cloudRoots`
// (fingerprints), a public root, or another; otherwise RootKind::Unknown. A
// root is public when the build's list has it, when this system's
// distribution ships it (a root newer than the build; Windows: the roots it
// installed from Microsoft's program), or when the system's public root
// program vouches for it (`systemProgram`: Windows fetched it on demand for a
// chain its own verification accepted).
ChainEnd ChainEndOf(X509* cert, bool verified, const std::vector<std::string>& cloudRoots, bool systemProgram = false);

}  // namespace checker
