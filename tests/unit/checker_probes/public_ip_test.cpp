/*
 * Runs the public address lookup against a local HTTPS service and checks the quote trimming on
 * its own. The URL prefix in each fetch case selects the service's behaviour, so a single server
 * covers plain bodies, a redirect and bad statuses. The client trusts that server only through the
 * CA file put into HttpOptions.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "checker/probes/public_ip.hpp"
#include "test_pki.hpp"
#include "test_servers.hpp"

namespace checker {
namespace {

using checkertest::HttpResponse;

// Only quotes at the very ends go. In a body ending in quote and newline, the leading quote is
// dropped but the other stays, because the newline is the last character. A body made of quotes
// alone shrinks to an empty string.
TEST(PublicIp, TrimsEveryQuoteAtBothEndsAndNothingElse) {
  const std::map<std::string, std::string> cases = {
      {"\"203.0.113.7\"", "203.0.113.7"},
      {"203.0.113.7", "203.0.113.7"},
      {"\"\"\"203.0.113.7\"", "203.0.113.7"},
      {"\"203.0.113.7\"\n", "203.0.113.7\"\n"},
      {"203.0.113.7\n", "203.0.113.7\n"},
      {" \"203.0.113.7\" ", " \"203.0.113.7\" "},
      {"\"2001:db8::1\"", "2001:db8::1"},
      {"\"a\"b\"", "a\"b"},
      {"\"\"\"\"", ""},
      {"\"", ""},
      {"", ""},
  };
  for (const auto& [body, address] : cases) EXPECT_EQ(TrimQuotes(body), address) << body;
}

TEST(PublicIp, AgainstLocalService) {
  checkertest::TestCA ca;
  checkertest::Leaf leaf = ca.Issue({});
  checkertest::TempFile caFile(ca.PEM());
  const std::map<std::string, std::string> bodies = {
      {"/quoted", "\"203.0.113.7\""}, {"/plain", "203.0.113.7"}, {"/newline", "203.0.113.7\n"},
      {"/empty", ""},                 {"/quotes", "\"\""},
  };
  // The handler runs on the server's thread and refers to bodies, so bodies is declared first and
  // outlives the server.
  checkertest::TlsServer server(leaf, [&](const std::string& head) {
    std::string target = checkertest::RequestTarget(head);
    const std::string suffix = "/svc/core/api/v1/organizations/myIp";
    if (target.ends_with(suffix)) {
      auto it = bodies.find(target.substr(0, target.size() - suffix.size()));
      if (it != bodies.end()) return HttpResponse(200, "OK", it->second);
      if (target == "/broken" + suffix) return HttpResponse(500, "Internal Server Error", "");
      // The Location is a bare path, so the client has to resolve it against the same host and
      // port; it then receives the /quoted body.
      if (target == "/moved" + suffix) return HttpResponse(308, "Permanent Redirect", "", "Location: /quoted" + suffix + "\r\n");
    }
    return HttpResponse(404, "Not Found", "");
  });
  HttpOptions http;
  http.caFile = caFile.path();
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());

  struct Case {
    std::string prefix;
    std::string address;
    std::string error;
  };
  // An empty address counts as success here. Keep /quoted first: the check after the loop reads
  // the earliest recorded request.
  const std::vector<Case> cases = {
      {"/quoted", "203.0.113.7", ""},
      {"/plain", "203.0.113.7", ""},
      {"/newline", "203.0.113.7\n", ""},
      {"/empty", "", ""},
      {"/quotes", "", ""},
      {"/moved", "203.0.113.7", ""},
      {"/broken", "", "http status code not valid: 500 Internal Server Error"},
      {"/unknown", "", "http status code not valid: 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto address = getPublicIp(base + c.prefix, http);
    if (c.error.empty()) {
      ASSERT_TRUE(address.has_value()) << c.prefix << ": " << address.error().Text();
      EXPECT_EQ(*address, c.address) << c.prefix;
    } else {
      ASSERT_FALSE(address.has_value()) << c.prefix;
      EXPECT_EQ(address.error().Text(), c.error);
    }
  }
  // The request carries no query.
  EXPECT_TRUE(server.Requests().front().starts_with("GET /quoted/svc/core/api/v1/organizations/myIp HTTP/1.1\r\n"));
}

TEST(PublicIp, TransportErrorIsReturned) {
  HttpOptions http;
  // Nothing listens on this port, so the connection itself fails before any HTTP status exists.
  auto address = getPublicIp("https://127.0.0.1:" + std::to_string(checkertest::ClosedPort()), http);
  ASSERT_FALSE(address.has_value());
  EXPECT_TRUE(address.error().Text().starts_with("Get \"https://127.0.0.1:")) << address.error().Text();
}

}  // namespace
}  // namespace checker
