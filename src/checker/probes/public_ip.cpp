// The public-address request and the trimming of its answer.
#include "checker/probes/public_ip.hpp"

namespace checker {

// Both loops test for an empty view first, so a body of nothing but quotes is used up by the first
// loop and the second does nothing.
std::string TrimQuotes(std::string_view body) {
  while (!body.empty() && body.front() == '"') body.remove_prefix(1);
  while (!body.empty() && body.back() == '"') body.remove_suffix(1);
  // Copied because getPublicIp passes in a response body that is destroyed when it returns.
  return std::string(body);
}

base::Result<std::string> getPublicIp(std::string_view baseUrl, const HttpOptions& http, HttpTrace* trace) {
  auto response = HttpGet(std::string(baseUrl) + "/svc/core/api/v1/organizations/myIp", http, trace);
  if (!response) return response.error();
  if (auto st = CheckStatus(*response); !st) return st.error();
  return TrimQuotes(response->body);
}

}  // namespace checker
