// The regions: the fixed catalogue, and the regions service's request and its JSON body.
#include "checker/probes/regions.hpp"

#include <curl/curl.h>

#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace checker {

namespace {

// An object's members in document order, every one of them: a key that occurs
// again is a further member, not a replacement of the first (ordered_json would
// keep the first one's place for the last one's value). So walking the members
// in order and letting each match overwrite, the last matching key of the
// document wins, whatever the letter case of the keys between.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct allMembers : nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
  using nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>::ordered_map;
  // The parser adds every member through this.
  T& operator[](const Key& key) {
    // This appends without searching, so {"port":1,"PORT":2,"port":3} keeps three members and the
    // decoders end on 3. With the map's own operator[], the 3 would land in the first member's
    // place and the 2 after it would win.
    this->emplace_back(key, T{});
    return this->back().second;
  }
};
using Json = nlohmann::basic_json<allMembers>;

// Folds only the ASCII letters, whatever the locale; other bytes, those of UTF-8 letters included,
// must be equal as they are.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only words the error texts. Null would fall to the default, but the decoders return on null
// before they report anything.
std::string_view JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

// A number is quoted with its value, other kinds by name only: a port of 1.5 in the first entry
// reads "json: cannot decode number 1.5 into regions[0].primary.port of type integer".
base::Error TypeError(const Json& v, const std::string& path, std::string_view want) {
  std::string kind(JsonKind(v));
  if (v.is_number()) kind = "number " + v.dump();
  return base::Error::New(fmt::format("json: cannot decode {} into {} of type {}", kind, path, want));
}

// Null leaves `out` as it was, not emptied: after "name":"a", a later "name":null still yields
// "a".
base::Status DecodeString(const Json& v, const std::string& path, std::string& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return TypeError(v, path, "string");
  out = v.get<std::string>();
  return base::Ok();
}

base::Status DecodeInt(const Json& v, const std::string& path, std::int64_t& out) {
  if (v.is_null()) return base::Ok();
  // The parser stores integers without a minus sign as unsigned, and is_number_integer() is true
  // for both kinds, so the unsigned ones are left to the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return base::Ok();
  }
  // Compared before the cast, as 9223372036854775808 would otherwise turn negative; it ends as a
  // type error instead. A value written 443.0 is a float to the parser and fails too.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return base::Ok();
  }
  return TypeError(v, path, "integer");
}

// Calls field(key, value) for every member of an object, in document order.
template <class Fn>
base::Status ForEachMember(const Json& v, const std::string& path, std::string_view want, Fn&& field) {
  // Null counts as an object without members, so the caller's fields keep what they held.
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return TypeError(v, path, want);
  for (const auto& [key, value] : v.items()) {
    // The first error ends the walk. Members decoded before it stay written in the caller's
    // object, which the callers up to DecodeRegions then drop.
    if (auto st = field(key, value); !st) return st;
  }
  return base::Ok();
}

// Writes into `out` in place, so a repeated endpoint merges with the earlier one:
// "primary":{"host":"a"} followed by "Primary":{"port":1} gives host "a" with port 1.
base::Status DecodeEndpoint(const Json& v, const std::string& path, Endpoint& out) {
  return ForEachMember(v, path, "endpoint", [&](std::string_view key, const Json& value) -> base::Status {
    if (EqualFold(key, "host")) return DecodeString(value, path + ".host", out.Host);
    if (EqualFold(key, "port")) return DecodeInt(value, path + ".port", out.Port);
    return base::Ok();
  });
}

// The path grows with each level and serves only the error texts.
base::Status DecodeEntry(const Json& v, const std::string& path, RegionEntry& out) {
  return ForEachMember(v, path, "region", [&](std::string_view key, const Json& value) -> base::Status {
    if (EqualFold(key, "fallback")) return DecodeEndpoint(value, path + ".fallback", out.Fallback);
    if (EqualFold(key, "name")) return DecodeString(value, path + ".name", out.Name);
    if (EqualFold(key, "primary")) return DecodeEndpoint(value, path + ".primary", out.Primary);
    return base::Ok();
  });
}

// Unlike an endpoint, a repeated list replaces the earlier one whole, because the entries are
// gathered aside and moved in at the end. A null list leaves the earlier one, and so does an
// error.
base::Status DecodeRegionList(const Json& v, std::vector<RegionEntry>& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return TypeError(v, "regions", "list");
  std::vector<RegionEntry> entries;
  for (size_t i = 0; i < v.size(); ++i) {
    // A fresh entry for each element, so nothing carries over from the one before; a null element
    // becomes an entry with empty texts and zero ports.
    RegionEntry entry;
    if (auto st = DecodeEntry(v[i], fmt::format("regions[{}]", i), entry); !st) return st;
    entries.push_back(std::move(entry));
  }
  out = std::move(entries);
  return base::Ok();
}

// Deepest nesting of arrays and objects accepted. The JSON library recurses on
// nesting, so a hostile body of a few hundred kilobytes of '[' would exhaust
// the stack; the regions body needs four levels.
constexpr int kMaxDepth = 512;

// Counts brackets before the parser sees the body, skipping those inside strings. It does not
// check that they match: malformed text is left for the parser to reject.
bool NestedTooDeeply(std::string_view body) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : body) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // 512 open levels pass and the 513th is refused.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::vector<Region> FixedRegions(std::string_view domain, std::string_view webHostA, std::string_view webHostB) {
  const std::string d(domain);
  // The last field is the test's type, by which DispatchTest picks the check; the "tcp" before it
  // is the protocol.
  auto https = [](std::string host) { return ConnectivityTest{std::move(host), "tcp", 443, "https"}; };
  Region web{"https", "",
             {https("pairing." + d), https("remote2.pairing." + d), https("api.platform." + d),
              https(std::string(webHostA)), https(std::string(webHostB))}};
  // One broker host, tried on two ports; the type "tcp" leads to the plain connection check.
  Region iot{"iot", "", {{"broker." + d, "tcp", 443, "tcp"}, {"broker." + d, "tcp", 8883, "tcp"}}};
  return {std::move(web), std::move(iot)};
}

Region RegionFromEntry(const RegionEntry& entry) {
  // Both tests are made even when the entry lacked an endpoint; that test then has an empty host
  // and port 0.
  return Region{entry.Name,
                "vpn",
                {{entry.Primary.Host, "udp", entry.Primary.Port, "openvpn"},
                 {entry.Fallback.Host, "tcp", entry.Fallback.Port, "openvpn"}}};
}

base::Result<GetRegionsAPI> DecodeRegions(std::string_view body) {
  // Has to come before the parse, which is what the depth limit protects.
  if (NestedTooDeeply(body)) return base::Error::New(fmt::format("json: exceeded max depth of {}", kMaxDepth));
  Json doc;
  try {
    // Throws on an empty body and on text after the document; the catch turns that into an error
    // result.
    doc = Json::parse(body.begin(), body.end());
  } catch (const Json::exception& e) {
    return base::Error::New(fmt::format("json: {}", e.what()));
  }
  GetRegionsAPI api;
  // A body of null gives an empty list without an error, whereas a body of [] fails as an array
  // where an object is wanted.
  auto st = ForEachMember(doc, "body", "object", [&](std::string_view key, const Json& value) -> base::Status {
    if (EqualFold(key, "regions")) return DecodeRegionList(value, api.Regions);
    return base::Ok();
  });
  if (!st) return st.error();
  return api;
}

std::string ServiceBaseURL(std::string_view domain) { return "https://" + CloudServiceHost(domain); }

base::Result<std::vector<RegionEntry>> getRegions(std::string_view baseUrl, const HttpOptions& http,
                                                  HttpTrace* trace) {
  // Join the base with the path, parse it as a URL and add the encoded query.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Error::New("parse url: out of memory");
  // The path brings its own slash, so the base is expected without one at its end.
  const std::string joined = std::string(baseUrl) + "/svc/vpn2/api/v1/regions";
  // With no flags set, curl refuses a base that has no scheme instead of guessing one.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, joined.c_str(), 0); rc != CURLUE_OK)
    return base::Error::New(fmt::format("parse \"{}\": {}", joined, curl_url_strerror(rc)));
  // In append mode curl leaves the first '=' unencoded; URL encoding alone would send
  // details%3Dtrue.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_QUERY, "details=true", CURLU_APPENDQUERY | CURLU_URLENCODE);
      rc != CURLUE_OK)
    return base::Error::New(fmt::format("parse \"{}\": {}", joined, curl_url_strerror(rc)));
  char* raw = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK)
    return base::Error::New(fmt::format("parse \"{}\": {}", joined, curl_url_strerror(rc)));
  // curl allocated the text, so it is copied and then released with curl_free; the handle frees
  // itself.
  std::string url(raw);
  curl_free(raw);

  auto response = HttpGet(url, http, trace);
  if (!response) return response.error();
  // Checked before decoding, so an error page is reported by its status and not as bad JSON.
  if (auto st = CheckStatus(*response); !st) return st.error();
  auto api = DecodeRegions(response->body);
  // Only a decoding error is marked BadAnswer here; transport and status errors are returned as
  // they came.
  if (!api) return WithFailure(api.error(), FailureCode::BadAnswer);
  return std::move(api->Regions);
}

}  // namespace checker
