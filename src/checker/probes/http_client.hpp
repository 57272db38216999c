#pragma once
// One HTTP GET with the checker's client settings (libcurl, a handle per request).
#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace checker {

struct HttpOptions {
  // Bounds the whole request: name lookups, connection, TLS handshake,
  // redirects and body. A lookup still running at the end is abandoned.
  std::chrono::milliseconds timeout{10000};
  // PEM file of the roots to trust; empty means the system's trust store.
  std::string caFile;
  // Larger bodies fail the request (a guard against hostile servers).
  std::size_t maxBody = 8 * 1024 * 1024;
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
// as a response. Errors: `Get "<url>": <libcurl's text>` for a malformed URL,
// name lookup, connection, TLS, time-out, too many redirects or a body larger
// than maxBody.
base::Result<HttpResponse> HttpGet(const std::string& url, const HttpOptions& options);

// "http status code not valid: <status text>" unless the status is 2xx.
base::Status CheckStatus(const HttpResponse& response);

}  // namespace checker
