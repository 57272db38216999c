/*
 * Checks the region lists the probes work from: the built-in catalogue, the conversion of one
 * fetched entry into tests, the JSON decoder, and the complete fetch over HTTPS. The decoder is
 * first exercised on bare strings, where exact error texts pin down the path of the offending
 * value. The fixture then serves similar bodies from a local TLS server, adding what only a
 * transfer can show: redirects, statuses, certificate checks and the size limit. Each fixture test
 * gets its own server, so the recorded requests belong to that test alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checker/probes/regions.hpp"
#include "test_pki.hpp"
#include "test_servers.hpp"

namespace checker {
namespace {

using checkertest::HttpResponse;
using checkertest::RequestTarget;


// The first argument is a domain that gets service names put in front, such as
// pairing.example.test; the other two are complete host names and appear unchanged.
TEST(Regions, FixedCatalogue) {
  auto regions = FixedRegions("example.test", "www.web-a.test", "eu.web-b.test");
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].Name, "https");
  EXPECT_EQ(regions[1].Name, "iot");
  // Flattening every test into one line lets a single comparison cover host, protocol, port, type
  // and order at once.
  std::vector<std::string> lines;
  for (const auto& r : regions) {
    EXPECT_EQ(r.Subname, "");
    for (const auto& t : r.Tests)
      lines.push_back(r.Name + " " + t.Host + " " + t.Proto + " " + std::to_string(t.Port) + " " + t.Type);
  }
  const std::vector<std::string> expected = {
      "https pairing.example.test tcp 443 https",       "https remote2.pairing.example.test tcp 443 https",
      "https api.platform.example.test tcp 443 https",  "https www.web-a.test tcp 443 https",
      "https eu.web-b.test tcp 443 https",              "iot broker.example.test tcp 443 tcp",
      "iot broker.example.test tcp 8883 tcp",
  };
  EXPECT_EQ(lines, expected);
}

// The entry's fields are initialised in the order fallback, name, primary, so f.test comes first
// in the braces yet ends up second in Tests. Primary becomes UDP and fallback TCP by position
// alone, as the entry carries no protocol.
TEST(Regions, FetchedEntryBecomesPrimaryUdpThenFallbackTcp) {
  Region r = RegionFromEntry(RegionEntry{{"f.test", 443}, "eu", {"p.test", 1194}});
  EXPECT_EQ(r.Name, "eu");
  EXPECT_EQ(r.Subname, "vpn");
  ASSERT_EQ(r.Tests.size(), 2u);
  EXPECT_EQ(r.Tests[0].Host, "p.test");
  EXPECT_EQ(r.Tests[0].Proto, "udp");
  EXPECT_EQ(r.Tests[0].Port, 1194);
  EXPECT_EQ(r.Tests[0].Type, "openvpn");
  EXPECT_EQ(r.Tests[1].Host, "f.test");
  EXPECT_EQ(r.Tests[1].Proto, "tcp");
  EXPECT_EQ(r.Tests[1].Port, 443);
  EXPECT_EQ(r.Tests[1].Type, "openvpn");
}

// Shows how lenient the decoder is: key names match in any letter case, unknown keys are skipped,
// and missing or null values leave the defaults of an empty string and port 0. A null list and a
// null document both give no regions, while a null inside the list still counts as one empty
// entry.
TEST(Regions, DecodeAcceptedBodies) {
  struct Case {
    std::string body;
    std::vector<RegionEntry> entries;
  };
  // 500 arrays inside the outer object make 501 levels, just under the limit of 512 that the
  // rejection test names. The value sits under an ignored key, so skipping must cope with deep
  // nesting too.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  const std::vector<Case> cases = {
      {R"({"regions":[{"name":"eu","primary":{"host":"p","port":1194},"fallback":{"host":"f","port":443}}]})",
       {{{"f", 443}, "eu", {"p", 1194}}}},
      {"{}", {}},
      {R"({"regions":[]})", {}},
      {R"({"regions":null})", {}},
      {"null", {}},
      {R"({"regions":[{"name":"eu","primary":{"host":"p","port":1194}}]})", {{{"", 0}, "eu", {"p", 1194}}}},
      {R"({"REGIONS":[{"Name":"eu","Primary":{"HOST":"p","Port":1},"FallBack":{"hOsT":"f","PORT":2}}]})",
       {{{"f", 2}, "eu", {"p", 1}}}},
      {R"({"regions":[{"name":"a","NAME":"b"}]})", {{{"", 0}, "b", {"", 0}}}},
      // The last matching key of the document wins, also when it repeats an
      // earlier key with another key of the same name in between.
      {R"({"regions":[{"name":"a","NAME":"b","name":"c"}]})", {{{"", 0}, "c", {"", 0}}}},
      {R"({"regions":[{"name":"x"}],"Regions":[],"regions":[{"name":"y"}]})", {{{"", 0}, "y", {"", 0}}}},
      // A null leaves what an earlier key gave; a second endpoint adds to the first.
      {R"({"regions":[{"name":"a","Name":null,"primary":{"host":"p"},"Primary":{"port":7}}]})",
       {{{"", 0}, "a", {"p", 7}}}},
      {R"({"x":[1,{"y":2}],"regions":[{"extra":{"z":true},"name":"n"}],"tail":"t"})", {{{"", 0}, "n", {"", 0}}}},
      {R"({"regions":[{"name":null,"primary":null,"fallback":{"host":null,"port":null}}]})", {{}}},
      {R"({"regions":[null,{"name":"second"}]})", {{}, {{"", 0}, "second", {"", 0}}}},
      {R"({"regions":[{"primary":{"host":"p","port":-1}}]})", {{{"", 0}, "", {"p", -1}}}},
      {R"({"ignored":)" + deep + R"(,"regions":[]})", {}},
      {R"({"regions":[{"name":"[[[{{{\"]"}]})", {{{"", 0}, "[[[{{{\"]", {"", 0}}}},
  };
  for (const auto& c : cases) {
    auto api = DecodeRegions(c.body);
    // The assertion has to come before the dereference below, and only 80 characters of the body
    // are printed because the nested case is over 1000 long.
    ASSERT_TRUE(api.has_value()) << c.body.substr(0, 80) << ": " << api.error().Text();
    EXPECT_EQ(api->Regions, c.entries) << c.body.substr(0, 80);
  }
}

// Wrongly typed values must fail with the path to the value, counted from zero: a bad port in the
// second entry reads regions[1].fallback.port.
TEST(Regions, DecodeRejectsMalformedOrMistypedBodies) {
  struct Case {
    std::string body;
    std::string error;  // exact text, or empty when only the failure matters
  };
  // The run of 200000 open brackets is also unfinished JSON, yet the expected text names the
  // depth, so the limit has to trip before the end of input is noticed. A port of 1e3 is refused
  // although its value is whole, and 18446744073709551615 is refused because it is too large, not
  // because of its form.
  const std::vector<Case> cases = {
      {"", ""},
      {R"({"regions":[)", ""},
      {R"({"regions":[]} trailing)", ""},
      {std::string(200000, '['), "json: exceeded max depth of 512"},
      {R"({"a":)" + std::string(200000, '[') + std::string(200000, ']') + "}", "json: exceeded max depth of 512"},
      {R"({"regions":[{"primary":{"port":"1194"}}]})",
       "json: cannot decode string into regions[0].primary.port of type integer"},
      {R"({"regions":[{"name":"a"},{"fallback":{"port":1194.5}}]})",
       "json: cannot decode number 1194.5 into regions[1].fallback.port of type integer"},
      {R"({"regions":[{"primary":{"port":1e3}}]})", ""},
      {R"({"regions":[{"primary":{"port":18446744073709551615}}]})", ""},
      {R"({"regions":[{"primary":{"host":5}}]})", "json: cannot decode number 5 into regions[0].primary.host of type string"},
      {R"({"regions":[{"name":["eu"]}]})", "json: cannot decode array into regions[0].name of type string"},
      {R"({"regions":[{"primary":"p:1"}]})", "json: cannot decode string into regions[0].primary of type endpoint"},
      {R"({"regions":{}})", "json: cannot decode object into regions of type list"},
      {R"({"regions":[true]})", "json: cannot decode bool into regions[0] of type region"},
      {"[]", "json: cannot decode array into body of type object"},
      {R"("regions")", "json: cannot decode string into body of type object"},
  };
  for (const auto& c : cases) {
    auto api = DecodeRegions(c.body);
    ASSERT_FALSE(api.has_value()) << c.body.substr(0, 80);
    // Where no exact text is given, the error must still carry the decoder's "json: " prefix.
    if (c.error.empty())
      EXPECT_TRUE(api.error().Text().starts_with("json: ")) << api.error().Text();
    else
      EXPECT_EQ(api.error().Text(), c.error);
  }
}

// A fake regions service over HTTPS with a CA made for the test.
class RegionsService : public ::testing::Test {
 protected:
  // The initialisers depend on each other: the CA signs the leaf, and the server needs the
  // finished leaf. Issue({}) takes the default names, which include 127.0.0.1.
  RegionsService()
      : leaf_(ca_.Issue({})), caFile_(ca_.PEM()), server_(leaf_, [](const std::string& head) { return Answer(head); }) {}

  // Compares the whole request target including the query, so a fetch that lost details=true would
  // fall through to the 404. It is static and uses no fixture state, since it runs on the server's
  // thread.
  static std::string Answer(const std::string& head) {
    const std::string target = RequestTarget(head);
    const std::string path = "/svc/vpn2/api/v1/regions?details=true";
    const std::string body =
        R"({"Regions":[{"Name":"eu","Primary":{"Host":"p.eu","Port":1194},"Fallback":{"Host":"f.eu","Port":443}}]})";
    if (target == "/ok" + path) return HttpResponse(200, "OK", body);
    if (target == "/moved" + path) return HttpResponse(301, "Moved Permanently", "", "Location: /ok" + path + "\r\n");
    // The target of this redirect does not exist, so the caller should report the final 404 and
    // not the 302.
    if (target == "/gone" + path) return HttpResponse(302, "Found", "", "Location: /missing\r\n");
    if (target == "/loop" + path) return HttpResponse(302, "Found", "", "Location: /loop" + path + "\r\n");
    if (target == "/broken" + path) return HttpResponse(500, "Internal Server Error", "oops");
    // Written by hand because HttpResponse adds a Content-Length header to every reply. The status
    // is a success but the body is empty, which makes the JSON decoder fail.
    if (target == "/nocontent" + path) return "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    if (target == "/stringport" + path) return HttpResponse(200, "OK", R"({"regions":[{"primary":{"port":"1194"}}]})");
    if (target == "/empty" + path) return HttpResponse(200, "OK", "{}");
    // Leading spaces are valid JSON, so this 4098-byte body decodes normally and can fail only
    // through the size limit.
    if (target == "/huge" + path) return HttpResponse(200, "OK", std::string(4096, ' ') + "{}");
    return HttpResponse(404, "Not Found", "no such page");
  }

  // The default host must stay an address listed in the leaf certificate, or every fetch would
  // fail on the name check.
  std::string Base(const std::string& prefix, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server_.port()) + prefix;
  }
  HttpOptions Http() const {
    HttpOptions o;
    o.caFile = caFile_.path();
    return o;
  }

  // Members are built in this order and destroyed in reverse. The server therefore stops first,
  // and moving these lines would let the constructor use a CA that does not exist yet.
  checkertest::TestCA ca_;
  checkertest::Leaf leaf_;
  checkertest::TempFile caFile_;
  checkertest::TlsServer server_;
};

TEST_F(RegionsService, AnswersAndErrors) {
  struct Case {
    std::string prefix;
    size_t entries;
    std::string error;  // exact, or a prefix when it ends in '*'
  };
  // The /loop and /nocontent cases check only the start of the message, because the rest is worded
  // by the transport and the JSON parser.
  const std::vector<Case> cases = {
      {"/ok", 1, ""},
      {"/moved", 1, ""},
      {"/empty", 0, ""},
      {"/gone", 0, "http status code not valid: 404 Not Found"},
      {"/broken", 0, "http status code not valid: 500 Internal Server Error"},
      {"/nocontent", 0, "json: *"},
      {"/stringport", 0, "json: cannot decode string into regions[0].primary.port of type integer"},
      {"/loop", 0, "Get \"*"},
  };
  for (const auto& c : cases) {
    auto regions = getRegions(Base(c.prefix), Http());
    if (c.error.empty()) {
      ASSERT_TRUE(regions.has_value()) << c.prefix << ": " << regions.error().Text();
      ASSERT_EQ(regions->size(), c.entries) << c.prefix;
      if (c.entries == 1) {
        EXPECT_EQ((*regions)[0], (RegionEntry{{"f.eu", 443}, "eu", {"p.eu", 1194}}));
      }
    } else {
      ASSERT_FALSE(regions.has_value()) << c.prefix;
      // The star is cut off before comparing, so "json: *" tests for the prefix "json: ". Calling
      // back() is fine here, as the empty error took the other branch.
      if (c.error.back() == '*') {
        EXPECT_TRUE(regions.error().Text().starts_with(c.error.substr(0, c.error.size() - 1))) << regions.error().Text();
      } else {
        EXPECT_EQ(regions.error().Text(), c.error);
      }
    }
  }
}

TEST_F(RegionsService, RequestIsAPlainGetWithTheDetailsQuery) {
  ASSERT_TRUE(getRegions(Base("/ok"), Http()).has_value());
  auto requests = server_.Requests();
  // Exactly one request shows that a plain success involves neither a retry nor a preliminary
  // call.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /ok/svc/vpn2/api/v1/regions?details=true HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:"), std::string::npos);
}

TEST_F(RegionsService, RedirectsStopAfterTen) {
  // /loop redirects to itself, so each hop is recorded by the same server and the limit can be
  // read from the request count.
  auto regions = getRegions(Base("/loop"), Http());
  ASSERT_FALSE(regions.has_value());
  EXPECT_NE(regions.error().Text().find("redirect"), std::string::npos) << regions.error().Text();
  EXPECT_EQ(server_.Requests().size(), 11u);  // the first request and ten redirects
}

// Separates two certificate failures: an unknown issuer with the right name, then a known issuer
// with the wrong name. Both must surface as transport errors that begin with the requested URL.
TEST_F(RegionsService, UntrustedOrMisnamedServerFailsTheFetch) {
  // The system store does not hold the test CA.
  auto untrusted = getRegions(Base("/ok"), HttpOptions{});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().Text().starts_with("Get \"https://127.0.0.1:")) << untrusted.error().Text();

  checkertest::Leaf other = ca_.Issue({.subject = {{"CN", "other.test"}}, .dnsNames = {"other.test"}, .ips = {}, .authorityKeyId = true, .notAfter = ""});
  // The body would decode without error, which leaves the name mismatch as the only reason for the
  // fetch to fail.
  checkertest::TlsServer misnamed(other, [](const std::string&) { return HttpResponse(200, "OK", "{}"); });
  auto wrongName = getRegions("https://127.0.0.1:" + std::to_string(misnamed.port()), Http());
  ASSERT_FALSE(wrongName.has_value());
  EXPECT_TRUE(wrongName.error().Text().starts_with("Get \"https://127.0.0.1:")) << wrongName.error().Text();
}

TEST_F(RegionsService, OversizedBodyAndMalformedUrlFail) {
  HttpOptions small = Http();
  small.maxBody = 1024;
  auto huge = getRegions(Base("/huge"), small);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().Text().find("response body larger than 1024 bytes"), std::string::npos);

  // The space makes the host invalid, so the error comes from parsing the URL. The quoted address
  // already has the service path but not the query.
  auto malformed = getRegions("https://app.exa mple.test", Http());
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().Text().starts_with("parse \"https://app.exa mple.test/svc/vpn2/api/v1/regions\": "))
      << malformed.error().Text();
  // The malformed URL must not cause a request; at most the one for /huge is on record.
  EXPECT_TRUE(server_.Requests().empty() || server_.Requests().size() == 1u);
}

}  // namespace
}  // namespace checker
