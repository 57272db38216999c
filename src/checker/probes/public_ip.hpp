#pragma once
// The public-address check: which address the cloud sees our traffic from.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "checker/probes/http_client.hpp"

namespace checker {

// `body` without every '"' at its start and its end; nothing else is trimmed.
std::string TrimQuotes(std::string_view body);

// GET <baseUrl>/svc/core/api/v1/organizations/myIp and return the body with
// its surrounding quotes removed ("" for an empty or all-quotes body, without
// an error). Errors: the transport's error, "http status code not valid:
// <code> <reason>" for a non-2xx answer. With a trace, records the address
// the request reached.
base::Result<std::string> getPublicIp(std::string_view baseUrl, const HttpOptions& http = {},
                                      HttpTrace* trace = nullptr);

}  // namespace checker
