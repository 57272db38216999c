#pragma once
// The regions of a run: two fixed ones built from the domain, one per VPN region the regions service lists.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "checker/probes/http_client.hpp"
#include "checker/report/report_model.hpp"

namespace checker {

// The regions service's JSON body.
struct Endpoint {
  std::string Host;
  std::int64_t Port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
struct RegionEntry {
  Endpoint Fallback;
  std::string Name;
  Endpoint Primary;
  friend bool operator==(const RegionEntry&, const RegionEntry&) = default;
};
struct GetRegionsAPI {
  std::vector<RegionEntry> Regions;
};

// The "https" region (three hosts of `domain` and the two fixed web hosts, all
// TLS on 443) then the "iot" region (the broker on 443 and 8883, plain TCP).
std::vector<Region> FixedRegions(std::string_view domain, std::string_view webHostA, std::string_view webHostB);

// A fetched entry as a region: "vpn" <name>, the primary endpoint over UDP,
// then the fallback endpoint over TCP, both OpenVPN tests.
Region RegionFromEntry(const RegionEntry& entry);

// Decodes the service's body. Keys match without regard to case (the last
// matching key wins), unknown keys are ignored, absent or null values leave
// empty texts and zero ports. Errors: malformed JSON (an empty body included)
// and values of the wrong JSON type, e.g. a port given as a string or a number
// that is not an integer.
base::Result<GetRegionsAPI> DecodeRegions(std::string_view body);

// "https://app." + domain: the base of the cloud's service URLs.
std::string ServiceBaseURL(std::string_view domain);

// GET <baseUrl>/svc/vpn2/api/v1/regions?details=true and decode it. Errors:
// a malformed URL or the transport's error unchanged, "http status code not
// valid: <code> <reason>" for a non-2xx answer, a decoding error. With a
// trace, records the address the request reached.
base::Result<std::vector<RegionEntry>> getRegions(std::string_view baseUrl, const HttpOptions& http = {},
                                                  HttpTrace* trace = nullptr);

}  // namespace checker
