// The device's needs, read off the run record in report order.
#include "checker/report/needs.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

namespace checker {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The subname is tested first, so a region named "https" with the subname "vpn" is still Vpn. The
// comparisons are exact, and whatever matches none of them is Other.
Purpose PurposeOf(const Region& region) {
  if (region.Subname == "vpn") return Purpose::Vpn;
  if (region.Subname.empty() && region.Name == "https") return Purpose::Web;
  if (region.Subname.empty() && region.Name == "iot") return Purpose::Broker;
  return Purpose::Other;
}

// Collects the needs, merging the checks of one host, port and transport.
class NeedList {
 public:
  // The first check of a need fixes its spelling of the host, its purpose and its region. Later
  // ones add only their address, result and label, so a test that reaches the cloud's service on
  // 443/tcp stays under CloudApi.
  void Add(const std::string& host, std::int64_t port, const std::string& proto, Purpose purpose,
           const std::string& region, const std::optional<SocketAddress>& remote, bool ok, std::string check) {
    // Only the host is lowered here, so callers must pass `proto` in lower case, or "UDP" and
    // "udp" would become two needs.
    const auto key = std::make_tuple(Lower(host), port, proto);
    // size() is the position the new need is about to take, and an existing key keeps its old one.
    // Positions are stored because pointers into the vector would break when it grows.
    auto [at, fresh] = index_.try_emplace(key, needs_.size());
    // Starts with ok as true, so the && below gives true only if every check passed.
    if (fresh) needs_.push_back(Need{host, port, proto, purpose, region, {}, true, {}});
    Need& need = needs_[at->second];
    if (remote) {
      std::string address = remote->address.to_string();
      if (std::find(need.addresses.begin(), need.addresses.end(), address) == need.addresses.end())
        need.addresses.push_back(std::move(address));
    }
    need.ok = need.ok && ok;
    need.checks.push_back(std::move(check));
  }

  // Leaves index_ pointing at needs that are gone, so the list must not be used afterwards.
  std::vector<Need> Take() { return std::move(needs_); }

 private:
  std::vector<Need> needs_;
  std::map<std::tuple<std::string, std::int64_t, std::string>, size_t> index_;
};

}  // namespace

std::string_view PurposeName(Purpose purpose) {
  switch (purpose) {
    case Purpose::CloudApi: return "cloud_api";
    case Purpose::Time: return "time";
    case Purpose::Web: return "web";
    case Purpose::Broker: return "broker";
    case Purpose::Vpn: return "vpn";
    case Purpose::Other: return "other";
  }
  return "other";
}

std::vector<Need> DeviceNeeds(const RunRecord& run) {
  NeedList list;
  const std::string service = CloudServiceHost(run.domain);
  // This request and the public address share one key and so form one need. If the first passes
  // and the second fails, that need has ok false and the checks "regions" and "public ip".
  if (run.regionsRequest)
    list.Add(service, 443, "tcp", Purpose::CloudApi, "", run.regionsRequest->remoteAddress, !run.regionsError,
             "regions");
  if (run.publicIp)
    list.Add(service, 443, "tcp", Purpose::CloudApi, "", run.publicIp->request.remoteAddress, run.publicIp->Ok(),
             "public ip");
  if (run.clock && !run.clock->server.empty())
    list.Add(run.clock->server, 123, "udp", Purpose::Time, "", std::nullopt, run.clock->offset.has_value(), "date");
  for (const auto& r : run.regions) {
    const Purpose purpose = PurposeOf(r.region);
    const std::string region = purpose == Purpose::Vpn || purpose == Purpose::Other ? r.region.Name : "";
    for (size_t i = 0; i < r.region.Tests.size(); ++i) {
      const ConnectivityTest& t = r.region.Tests[i];
      const ProbeOutcome& o = r.Outcome(i);
      list.Add(t.Host, t.Port, Lower(t.Proto), purpose, region, o.remoteAddress, o.result.ok,
               CheckLabel(r.region, t));
    }
  }
  return list.Take();
}

}  // namespace checker
