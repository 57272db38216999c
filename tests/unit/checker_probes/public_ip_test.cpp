/*
 * Checks how the public address is fetched over HTTPS from a local TlsServer and stripped of its
 * quotes. The tests pass getPublicIp a base URL, the call appends the service path, and where a
 * handler is given it chooses the reply from the request target. The client learns of the test CA
 * through a temporary PEM file, which has to exist while the requests run. Failures are compared
 * as status text, as the start of a transport error or as a FailureCode, and the last test follows
 * a redirect through HttpTrace.
 */
#include <gtest/gtest.h>

#include <map>

#include <openssl/ssl.h>
#include <string>

#include "checker/probes/public_ip.hpp"
#include "test_pki.hpp"
#include "test_servers.hpp"

namespace checker {
namespace {

using checkertest::HttpResponse;

// Quotes are taken from each end until another character stands there, so three leading quotes go
// as one does. A space or line end shields the quote behind it: a quoted address followed by a
// newline loses only its first quote. Quotes between other characters stay, and a body of nothing
// but quotes becomes empty.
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
  // The handler runs on the server's thread and holds bodies by reference. That works because
  // bodies is declared before the server, so it is destroyed after the server has joined its
  // thread.
  checkertest::TlsServer server(leaf, [&](const std::string& head) {
    std::string target = checkertest::RequestTarget(head);
    const std::string suffix = "/svc/core/api/v1/organizations/myIp";
    // Cutting the suffix off leaves the test's prefix: /quoted/svc/core/api/v1/organizations/myIp
    // gives /quoted, the key into bodies. A prefix with no entry, such as /unknown, falls through
    // to the 404.
    if (target.ends_with(suffix)) {
      auto it = bodies.find(target.substr(0, target.size() - suffix.size()));
      if (it != bodies.end()) return HttpResponse(200, "OK", it->second);
      if (target == "/broken" + suffix) return HttpResponse(500, "Internal Server Error", "");
      // The Location has no host, so the client must resolve it against the server it is talking
      // to. The header brings its own line end, because HttpResponse inserts it unchanged.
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
  // An empty error marks a row that must succeed. /empty and /quotes succeed with an empty
  // address, so a present value does not yet mean that an address was found. /newline keeps its
  // line end, since only quotes are trimmed.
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
  // No answer ever arrives, so there is no status to report; the text begins with the method and
  // the URL instead.
  auto address = getPublicIp("https://127.0.0.1:" + std::to_string(checkertest::ClosedPort()), http);
  ASSERT_FALSE(address.has_value());
  EXPECT_TRUE(address.error().Text().starts_with("Get \"https://127.0.0.1:")) << address.error().Text();
}

// How a request's TLS failed, told as the HTTPS probe tells it: the verification's result (the
// name, a date, the root), and an alert the server ended the handshake with.
TEST(PublicIp, TlsFailuresSayHowTheyFailed) {
  checkertest::TestCA ca;
  checkertest::TempFile caFile(ca.PEM());
  checkertest::TestCA stranger;
  checkertest::TlsServer misnamed(ca.Issue({.subject = {{"CN", "other.test"}},
                                           .dnsNames = {"other.test"},
                                           .ips = {},
                                           .authorityKeyId = true,
                                           .notAfter = ""}));
  checkertest::TlsServer expired(ca.Issue({.subject = {{"CN", "localhost"}},
                                          .dnsNames = {"localhost"},
                                          .ips = {"127.0.0.1"},
                                          .authorityKeyId = true,
                                          .notAfter = "20200101000000Z"}));
  checkertest::TlsServer unknownRoot(stranger.Issue({}));
  checkertest::TlsServerOptions pskOnly;  // TLS 1.2 with ciphers this client does not offer: an alert
  // The cap is needed because cipherList governs TLS 1.2 and older only. With TLS 1.3 allowed,
  // both sides would agree on one of its own suites and the handshake would succeed.
  pskOnly.maxVersion = TLS1_2_VERSION;
  pskOnly.cipherList = "PSK-AES128-CBC-SHA";
  checkertest::TlsServer noSharedCipher(ca.Issue({}), pskOnly);
  HttpOptions http;
  http.caFile = caFile.path();
  struct Case {
    const char* name;
    std::uint16_t port;
    FailureCode failure;
  };
  const Case cases[] = {
      {"a certificate for another name", misnamed.port(), FailureCode::TlsNameMismatch},
      {"an expired certificate", expired.port(), FailureCode::TlsExpired},
      {"a root nobody trusts", unknownRoot.port(), FailureCode::TlsUnknownAuthority},
      {"an alert: no shared cipher", noSharedCipher.port(), FailureCode::TlsAlert},
  };
  for (const auto& c : cases) {
    auto address = getPublicIp("https://localhost:" + std::to_string(c.port), http);
    ASSERT_FALSE(address.has_value()) << c.name;
    EXPECT_EQ(FailureOf(address.error()), c.failure) << c.name << ": " << address.error().Text();
  }
}

// A redirect to another host says whether a verified server sent it: over https, the cloud's own
// answer, which nothing in the path can give.
TEST(PublicIp, ARedirectToAnotherHostSaysItCameFromAVerifiedServer) {
  checkertest::TestCA ca;
  checkertest::TempFile caFile(ca.PEM());
  const std::string path = "/svc/core/api/v1/organizations/myIp";
  // Only known once the server listens, but the handler is needed to build the server. It
  // therefore captures this variable by reference and reads it when a request comes, which is
  // after the assignment below; sent earlier, the Location would name port 0.
  std::uint16_t port = 0;
  checkertest::TlsServer server(ca.Issue({}), [&](const std::string& head) {
    if (checkertest::RequestTarget(head) == "/elsewhere" + path)
      return checkertest::HttpResponse(302, "Found", "",
                                       "Location: https://localhost:" + std::to_string(port) + path + "\r\n");
    return checkertest::HttpResponse(200, "OK", "\"203.0.113.7\"");
  });
  port = server.port();
  HttpOptions http;
  http.caFile = caFile.path();
  HttpTrace trace;
  auto address = getPublicIp("https://127.0.0.1:" + std::to_string(port) + "/elsewhere", http, &trace);
  ASSERT_TRUE(address.has_value()) << address.error().Text();
  EXPECT_EQ(trace.redirectHost, "localhost");
  EXPECT_TRUE(trace.redirectFromVerifiedServer);
}

}  // namespace
}  // namespace checker
