// Fuzz target: the regions service's JSON body. DecodeRegions must never
// throw or crash; it fails exactly when the body is not JSON, nests too
// deeply, or holds a value of the wrong type, and otherwise agrees with an
// independent decoder (keys without regard to case, the last matching one in
// the document winning, null and absent alike).
// What it returns, written back as JSON (with keys in another letter case),
// decodes to the same entries, and each entry maps to a "vpn" region with the
// primary endpoint over UDP, then the fallback over TCP.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "checker/probes/regions.hpp"
#include "oracle.hpp"

using namespace checker;
using Json = nlohmann::json;

// Every member of every object in document order, repeated keys included.
struct Member;
struct Value {
  nlohmann::json scalar;        // when neither an object nor an array
  bool isObject = false, isArray = false;
  std::vector<Member> members;  // isObject
  std::vector<Value> items;     // isArray
};
struct Member {
  std::string key;
  Value value;
};

// Builds Values from the parser's events.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Value root;
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value v;
    v.isObject = true;
    return open(std::move(v));
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Value v;
    v.isArray = true;
    return open(std::move(v));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Where the next value goes: the root, an array's end, or the member named by the last key.
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& top = *stack_.back();
    if (top.isArray) {
      top.items.push_back(std::move(v));
      return &top.items.back();
    }
    top.members.push_back(Member{key_, std::move(v)});
    return &top.members.back().value;
  }
  bool put(nlohmann::json scalar) {
    Value v;
    v.scalar = std::move(scalar);
    place(std::move(v));
    return true;
  }
  bool open(Value v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Value*> stack_;
  std::string key_;
};

namespace {

using fuzzoracle::check;

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsNull(const Value* v) { return v == nullptr || (!v->isObject && !v->isArray && v->scalar.is_null()); }

// The last member whose key matches without regard to case, or none; a type
// error in any matching member counts, since each one is decoded in turn.
const Value* Find(const Value& obj, std::string_view key, std::vector<const Value*>* all = nullptr) {
  const Value* found = nullptr;
  for (const auto& m : obj.members) {
    if (Lower(m.key) != key) continue;
    found = &m.value;
    if (all) all->push_back(found);
  }
  return found;
}

// The independent decoder: nullopt for a type error.
bool TextOK(const Value* v) { return IsNull(v) || (!v->isObject && !v->isArray && v->scalar.is_string()); }
bool IntOK(const Value* v) {
  if (IsNull(v)) return true;
  if (v->isObject || v->isArray) return false;
  if (v->scalar.is_number_unsigned()) return v->scalar.get<uint64_t>() <= uint64_t(INT64_MAX);
  return v->scalar.is_number_integer();
}
std::string TextOf(const Value* v) { return v->scalar.get<std::string>(); }
int64_t IntOf(const Value* v) {
  if (v->scalar.is_number_unsigned()) return int64_t(v->scalar.get<uint64_t>());
  return v->scalar.get<int64_t>();
}

// Every matching member must decode; each one that is not null overwrites (a
// null leaves what was there), so the last such one's value is the result.
template <class Ok, class Apply>
bool Each(const Value& obj, std::string_view key, Ok ok, Apply apply) {
  std::vector<const Value*> all;
  Find(obj, key, &all);
  for (const Value* v : all) {
    if (!ok(v)) return false;
    if (!IsNull(v)) apply(v);
  }
  return true;
}

bool DecodeEndpointRef(const Value* v, Endpoint& e) {
  if (IsNull(v)) return true;
  if (!v->isObject) return false;
  return Each(*v, "host", TextOK, [&](const Value* x) { e.Host = TextOf(x); }) &&
         Each(*v, "port", IntOK, [&](const Value* x) { e.Port = IntOf(x); });
}

std::optional<std::vector<RegionEntry>> DecodeRef(const Value& doc) {
  std::vector<RegionEntry> out;
  if (IsNull(&doc)) return out;
  if (!doc.isObject) return std::nullopt;
  std::vector<const Value*> lists;
  Find(doc, "regions", &lists);
  for (const Value* regions : lists) {
    // Each "regions" member replaces what an earlier one gave.
    if (IsNull(regions)) continue;
    if (!regions->isArray) return std::nullopt;
    std::vector<RegionEntry> entries;
    for (const auto& r : regions->items) {
      RegionEntry e;
      if (!IsNull(&r)) {
        if (!r.isObject) return std::nullopt;
        // Members in document order, each decoded into the entry.
        for (const auto& m : r.members) {
          const std::string k = Lower(m.key);
          if (k == "fallback" && !DecodeEndpointRef(&m.value, e.Fallback)) return std::nullopt;
          if (k == "primary" && !DecodeEndpointRef(&m.value, e.Primary)) return std::nullopt;
          if (k == "name") {
            if (!TextOK(&m.value)) return std::nullopt;
            if (!IsNull(&m.value)) e.Name = TextOf(&m.value);
          }
        }
      }
      entries.push_back(std::move(e));
    }
    out = std::move(entries);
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

  // Against the independent decoder.
  const bool tooDeep = !api && api.error().Text() == "json: exceeded max depth of 512";
  if (!tooDeep) {
    Builder builder;
    check(Json::sax_parse(body, &builder));
    auto want = DecodeRef(builder.root);
    check(want.has_value() == api.has_value());
    if (want) check(*want == api->Regions);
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
