#pragma once
// One HTTP GET with the checker's client settings (libcurl, a handle per request).
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "checker/probes/trust_fallback.hpp"
#include "checker/report/report_model.hpp"

namespace checker {

struct HttpOptions {
  // Bounds the whole request: name lookups, connection, TLS handshake,
  // redirects and body. A lookup still running at the end is abandoned.
  std::chrono::milliseconds timeout{10000};
  // PEM file of the roots to trust; empty means the system's trust store.
  std::string caFile;
  // Larger bodies fail the request (a guard against hostile servers).
  std::size_t maxBody = 8 * 1024 * 1024;
  // Ends the request early, failed, once requested (Ctrl+C).
  std::stop_token stop;
  // Asked when the roots hold none for a server's chain; its yes is taken (Windows: the system's
  // own verification). Empty: the roots' answer is final.
  ChainVerifier fallbackVerifier = SystemChainVerifier();
};

// Where a request went, for the report.
struct HttpTrace {
  // The server reached, or tried, last (after redirects, the last hop's).
  std::optional<SocketAddress> remoteAddress;
  // Which store accepted the chain of the last TLS handshake (nothing when none did or there was
  // no handshake).
  std::optional<TrustStore> trustStore;
  // The host of the first redirect, when it leads to another host than the
  // request's (a portal's login page, say).
  std::optional<std::string> redirectHost;
  // That redirect came over https, so from a server whose certificate verified for the host asked.
  bool redirectFromVerifiedServer = false;
};

struct HttpResponse {
  long statusCode = 0;
  // Code and reason phrase of the final status line, e.g. "404 Not Found".
  std::string statusText;
  std::string body;
};

// Sends GET `url` with no proxy (environment settings ignored), HTTP/1.1, up to
// 10 redirects (http and https only), the server verified against the trust
// roots and its host name, and no headers of our own. Any status is returned
// as a response. Every host name, the redirects' included, is looked up with
// shared::LookupHost (bounded by the time-out and abandoned at its end) and
// libcurl connects to the addresses found: it resolves nothing itself.
// Errors: `Get "<url>": <reason>` for a malformed URL, the lookup's error
// ("lookup <host>: ..."), libcurl's text for connection, TLS, time-out and
// too many redirects, a body larger than maxBody, "context canceled" after a
// stop. With a trace, records the address reached or tried last.
base::Result<HttpResponse> HttpGet(const std::string& url, const HttpOptions& options, HttpTrace* trace = nullptr);

// "http status code not valid: <status text>" unless the status is 2xx,
// carrying HttpStatus.
base::Status CheckStatus(const HttpResponse& response);

}  // namespace checker
