// Fuzz target: the regions service's JSON body. DecodeRegions must never
// throw or crash; it fails exactly when the body is not JSON, nests too
// deeply, or holds a value of the wrong type, and otherwise agrees with an
// independent decoder (keys without regard to case, null and absent alike).
// What it returns, written back as JSON (with keys in another letter case),
// decodes to the same entries, and each entry maps to a "vpn" region with the
// primary endpoint over UDP, then the fallback over TCP.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "checker/regions.hpp"

using namespace checker;
using Json = nlohmann::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether some object holds two keys that differ only in letter case (then
// which one wins depends on document order, which this decoder does not keep).
bool HasCaseTwins(const Json& v, int depth = 0) {
  if (depth > 8) return true;  // deeper than the body's shape: not compared
  if (v.is_object()) {
    std::set<std::string> seen;
    for (const auto& [k, x] : v.items()) {
      if (!seen.insert(Lower(k)).second) return true;
      if (HasCaseTwins(x, depth + 1)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& x : v)
      if (HasCaseTwins(x, depth + 1)) return true;
  }
  return false;
}

const Json* Member(const Json& obj, std::string_view key) {
  for (const auto& [k, x] : obj.items())
    if (Lower(k) == key) return &x;
  return nullptr;
}

// The independent decoder: nullopt for a type error.
std::optional<std::string> Text(const Json* v) {
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
std::optional<int64_t> Int(const Json* v) {
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(v->get<uint64_t>());
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}
std::optional<Endpoint> DecodeEndpointRef(const Json* v) {
  Endpoint e;
  if (v == nullptr || v->is_null()) return e;
  if (!v->is_object()) return std::nullopt;
  auto host = Text(Member(*v, "host"));
  auto port = Int(Member(*v, "port"));
  if (!host || !port) return std::nullopt;
  e.Host = *host;
  e.Port = *port;
  return e;
}
std::optional<std::vector<RegionEntry>> DecodeRef(const Json& doc) {
  std::vector<RegionEntry> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  const Json* regions = Member(doc, "regions");
  if (regions == nullptr || regions->is_null()) return out;
  if (!regions->is_array()) return std::nullopt;
  for (const auto& r : *regions) {
    RegionEntry e;
    if (!r.is_null()) {
      if (!r.is_object()) return std::nullopt;
      auto fb = DecodeEndpointRef(Member(r, "fallback"));
      auto name = Text(Member(r, "name"));
      auto pr = DecodeEndpointRef(Member(r, "primary"));
      if (!fb || !name || !pr) return std::nullopt;
      e = RegionEntry{*fb, *name, *pr};
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string Encode(const std::vector<RegionEntry>& entries, bool capitals) {
  auto key = [&](std::string k) {
    if (capitals) k[0] = char(std::toupper(static_cast<unsigned char>(k[0])));
    return k;
  };
  Json list = Json::array();
  for (const auto& e : entries) {
    list.push_back({{key("fallback"), {{key("host"), e.Fallback.Host}, {key("port"), e.Fallback.Port}}},
                    {key("name"), e.Name},
                    {key("primary"), {{key("host"), e.Primary.Host}, {key("port"), e.Primary.Port}}}});
  }
  return Json{{capitals ? "REGIONS" : "regions", list}}.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto api = DecodeRegions(body);
  const bool isJSON = Json::accept(body);
  if (!api) {
    check(api.error().Text().starts_with("json: "));
    if (!isJSON) return 0;
  } else {
    check(isJSON);
  }

  // Against the independent decoder, where document order cannot matter.
  const bool tooDeep = !api && api.error().Text() == "json: exceeded max depth of 512";
  if (!tooDeep) {
    const Json doc = Json::parse(body);
    if (!HasCaseTwins(doc)) {
      auto want = DecodeRef(doc);
      check(want.has_value() == api.has_value());
      if (want) check(*want == api->Regions);
    }
  }
  if (!api) return 0;

  for (bool capitals : {false, true}) {
    auto again = DecodeRegions(Encode(api->Regions, capitals));
    check(again.has_value() && again->Regions == api->Regions);
  }
  for (const auto& e : api->Regions) {
    const Region r = RegionFromEntry(e);
    check(r.Name == e.Name && r.Subname == "vpn" && r.Tests.size() == 2);
    check(r.Tests[0].Host == e.Primary.Host && r.Tests[0].Port == e.Primary.Port && r.Tests[0].Proto == "udp" &&
          r.Tests[0].Type == "openvpn");
    check(r.Tests[1].Host == e.Fallback.Host && r.Tests[1].Port == e.Fallback.Port && r.Tests[1].Proto == "tcp" &&
          r.Tests[1].Type == "openvpn");
  }
  return 0;
}
