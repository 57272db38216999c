// The second opinion on a chain that OpenSSL finds no trusted root for (on Windows the system's
// verification), injected here as a fake verifier: when it is asked, what it is given, and what
// its answer does to the HTTPS probe and to an HTTP request.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

#include "checker/probes/http_client.hpp"
#include "checker/probes/https_probe.hpp"
#include "checker/probes/trust_fallback.hpp"
#include "test_pki.hpp"
#include "test_servers.hpp"

namespace checker {
namespace {

Der DerOf(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  Der der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// A verifier that trusts `root`'s chains for `host` only, and keeps every question it was asked.
struct FakeVerifier {
  FakeVerifier(Der r, std::string h, bool t = true) : root(std::move(r)), host(std::move(h)), trusts(t) {}
  Der root;
  std::string host;
  bool trusts = true;
  std::vector<std::pair<std::vector<Der>, std::string>> asked;

  ChainVerifier Get() {
    return [this](const std::vector<Der>& chain, const std::string& h) -> std::optional<Der> {
      asked.emplace_back(chain, h);
      if (!trusts || h != host) return std::nullopt;
      return root;
    };
  }
};

class TrustFallbackTest : public ::testing::Test {
 protected:
  HttpsProbeOptions Options(ChainVerifier verifier) const {
    HttpsProbeOptions o;
    o.embeddedRoot = cloudPem_;
    o.systemRoots = false;
    o.fallbackVerifier = std::move(verifier);
    return o;
  }
  checkertest::TestCA cloud_{{{"CN", "Cloud Root"}}};
  std::string cloudPem_ = cloud_.PEM();
  // A public root that this computer's store does not hold yet (Windows installs it on demand).
  checkertest::TestCA fetchedRoot_{{{"CN", "Fetched On Demand Root"}}};
  checkertest::Leaf fetchedLeaf_ = fetchedRoot_.Issue({});
};

TEST_F(TrustFallbackTest, AChainWithoutATrustedRootIsAcceptedWhenTheVerifierTrustsIt) {
  checkertest::TlsServer server(fetchedLeaf_);
  FakeVerifier verifier{DerOf(fetchedRoot_.cert()), "localhost"};
  const ProbeOutcome outcome = ProbeHTTPS("localhost", server.port(), Options(verifier.Get()));
  ASSERT_TRUE(outcome.result.ok) << outcome.result.error->Text();
  const auto& facts = std::get<HttpsFacts>(outcome.facts);
  EXPECT_EQ(facts.trustStore, TrustStore::Windows);
  // The chain ends at the root the verifier chained to, not at the last certificate sent.
  ASSERT_TRUE(facts.chainEnd.has_value());
  EXPECT_EQ(facts.chainEnd->subject, "CN=Fetched On Demand Root");
  // Asked once, with the server's certificate first and the host name asked for.
  ASSERT_EQ(verifier.asked.size(), 1u);
  ASSERT_FALSE(verifier.asked[0].first.empty());
  EXPECT_EQ(verifier.asked[0].first[0], DerOf(fetchedLeaf_.cert.get()));
  EXPECT_EQ(verifier.asked[0].second, "localhost");
}

// When the verifier is asked and what the probe then says, case by case.
TEST_F(TrustFallbackTest, TheVerifierDecidesOnlyForWantOfATrustedRoot) {
  checkertest::Leaf cloudLeaf = cloud_.Issue({});
  checkertest::Leaf misnamed = cloud_.Issue({.subject = {{"CN", "other.test"}},
                                             .dnsNames = {"other.test"},
                                             .ips = {},
                                             .authorityKeyId = true,
                                             .notAfter = ""});
  checkertest::TlsServer cloudServer(cloudLeaf);
  checkertest::TlsServer misnamedServer(misnamed);
  checkertest::TlsServer fetchedServer(fetchedLeaf_);
  struct Case {
    const char* name;
    std::uint16_t port;
    bool verifierPresent;
    bool verifierTrusts;
    std::string verifierHost;
    bool ok;
    size_t asked;
    std::optional<TrustStore> store;
    std::string error;  // prefix, when it fails
  };
  const std::vector<Case> cases = {
      {"trusted by OpenSSL: not asked", cloudServer.port(), true, true, "localhost", true, 0, TrustStore::OpenSSL, ""},
      {"wrong name under a trusted root: not asked", misnamedServer.port(), true, true, "localhost", false, 0,
       std::nullopt, "tls: failed to verify certificate: hostname mismatch"},
      {"no trusted root, the verifier says no", fetchedServer.port(), true, false, "localhost", false, 1, std::nullopt,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"no trusted root, the verifier trusts it for another name only", fetchedServer.port(), true, true, "other.test",
       false, 1, std::nullopt, "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"no trusted root, no verifier (Linux)", fetchedServer.port(), false, true, "localhost", false, 0, std::nullopt,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVerifier verifier{DerOf(fetchedRoot_.cert()), c.verifierHost, c.verifierTrusts};
    const ProbeOutcome outcome =
        ProbeHTTPS("localhost", c.port, Options(c.verifierPresent ? verifier.Get() : ChainVerifier()));
    EXPECT_EQ(outcome.result.ok, c.ok) << (outcome.result.error ? outcome.result.error->Text() : "");
    if (!c.ok) {
      ASSERT_TRUE(outcome.result.error.has_value());
      EXPECT_TRUE(outcome.result.error->Text().starts_with(c.error)) << outcome.result.error->Text();
    }
    EXPECT_EQ(verifier.asked.size(), c.asked);
    EXPECT_EQ(std::get<HttpsFacts>(outcome.facts).trustStore, c.store);
  }
}

// The public-address and regions requests (libcurl) take the same second opinion, and the
// trace says which store decided.
TEST_F(TrustFallbackTest, AnHttpRequestTakesTheVerifiersYesToo) {
  checkertest::TlsServer server(fetchedLeaf_, [](const std::string&) {
    return checkertest::HttpResponse(200, "OK", "203.0.113.7");
  });
  const checkertest::TempFile cloudRoots(cloudPem_);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  for (bool trusts : {true, false}) {
    SCOPED_TRACE(trusts ? "the verifier trusts it" : "the verifier says no");
    FakeVerifier verifier{DerOf(fetchedRoot_.cert()), "localhost", trusts};
    HttpOptions http;
    http.caFile = cloudRoots.path();
    http.fallbackVerifier = verifier.Get();
    HttpTrace trace;
    auto response = HttpGet(url, http, &trace);
    EXPECT_EQ(response.has_value(), trusts) << (response ? "" : response.error().Text());
    if (trusts && response) {
      EXPECT_EQ(response->body, "203.0.113.7");
    }
    EXPECT_EQ(trace.trustStore, trusts ? std::optional(TrustStore::Windows) : std::nullopt);
    ASSERT_EQ(verifier.asked.size(), 1u);
    EXPECT_EQ(verifier.asked[0].second, "localhost");
  }
  // A chain the roots trust: OpenSSL decides, the verifier is not asked.
  checkertest::Leaf cloudLeaf = cloud_.Issue({});
  checkertest::TlsServer cloudServer(cloudLeaf, [](const std::string&) {
    return checkertest::HttpResponse(200, "OK", "203.0.113.8");
  });
  FakeVerifier verifier{DerOf(fetchedRoot_.cert()), "localhost"};
  HttpOptions http;
  http.caFile = cloudRoots.path();
  http.fallbackVerifier = verifier.Get();
  HttpTrace trace;
  auto response = HttpGet("https://localhost:" + std::to_string(cloudServer.port()) + "/", http, &trace);
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(trace.trustStore, TrustStore::OpenSSL);
  EXPECT_TRUE(verifier.asked.empty());
}

TEST(LacksTrustedRoot, OnlyAMissingRootOrIssuer) {
  for (int e : {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
                 X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
                 X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE})
    EXPECT_TRUE(LacksTrustedRoot(e)) << X509_verify_cert_error_string(e);
  for (int e : {X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_CERT_SIGNATURE_FAILURE,
                 X509_V_ERR_CERT_REVOKED, X509_V_OK})
    EXPECT_FALSE(LacksTrustedRoot(e)) << X509_verify_cert_error_string(e);
}

}  // namespace
}  // namespace checker
