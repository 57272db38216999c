#pragma once
// The HTTPS probe: a verified TLS handshake with host:port, and the server certificate's details.
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "checker/build_constants.hpp"
#include "checker/report/check_result.hpp"
#include "checker/report/report_model.hpp"

namespace checker {

struct HttpsProbeOptions {
  // PEM text of the root trusted beside the system's roots (the cloud's root).
  std::string_view embeddedRoot = build::kCloudRootCA;
  // Whether the system's trusted roots join the pool.
  bool systemRoots = true;
  // Bounds resolution, connection and handshake together.
  std::chrono::milliseconds timeout{10000};
  // After a handshake that stalled once connected: the segment size of the
  // one retry (TCP_MAXSEG, set before the connect) and its own bound.
  int smallSegmentSize = 1200;
  std::chrono::milliseconds smallSegmentTimeout{5000};
  // Bounds the fetch of a leaf's issuer from its "CA Issuers" address (http
  // only) after a chain that reached no trusted root; within `timeout`.
  std::chrono::milliseconds issuerFetchTimeout{3000};
  // Ends the probe early, failed, once requested (Ctrl+C).
  std::stop_token stop;
};

// A new trust pool: the system's roots (none when they cannot be obtained)
// plus every certificate of `rootPEM`. Stops the program with "failed to parse
// root certificate" when `rootPEM` holds no certificate: it is a constant of
// the build, so that is a defective build, never bad input.
X509_STORE* NewTrustPool(std::string_view rootPEM, bool systemRoots);

// Opens a TLS connection (TLS 1.2 or 1.3) over IPv4 to host:port, verifies the
// chain against the trust pool and the certificate against `host` (SNI sent
// unless host is an IP literal), closes it, and on success returns the four
// detail lines of the leaf: "Common Name: ", "Issuer: ", "Expiry: ",
// "Authority Key Id: ". Errors: the dial error ("dial tcp4 ..."), "tls: i/o
// timeout", "tls: failed to verify certificate: <reason>" (e.g. "hostname
// mismatch"), "tls: <reason>" for other handshake failures.
CheckResult checkHTTPS(const std::string& host, std::int64_t port, const HttpsProbeOptions& options = {});

// The same, with where a failure happened (Resolve, Connect, TLSHandshake or
// Certificate), the address dialled, the session's version and cipher, and the
// server's certificate (also when its verification failed). A handshake that
// ran out of time once connected is tried once more with small TCP segments
// (options.smallSegmentSize, within options.smallSegmentTimeout); the outcome
// stays the first try's, and its smallSegments say how the retry went (not
// supported where the system cannot set the segment size: no retry then).
ProbeOutcome ProbeHTTPS(const std::string& host, std::int64_t port, const HttpsProbeOptions& options = {});

}  // namespace checker
