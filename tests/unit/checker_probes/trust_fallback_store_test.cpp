// One verification through the fallback, without a connection: a chain, a pool of roots and a
// host name as a handshake hands them to the verification. With a fake verifier everywhere; on
// Windows (under Wine: Wine's CryptoAPI) also with the system's own.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checker/probes/trust_fallback.hpp"
#include "test_pki.hpp"

namespace checker {
namespace {

Der DerOf(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  Der der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// Verifies `leaf` as a server named `host` sent it, against a pool holding `poolRoot` only.
bool Verify(X509* leaf, X509* poolRoot, const std::string& host, TrustFallback& fallback, long* error = nullptr) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> pool(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(pool.get(), poolRoot);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> sent(sk_X509_new_null(),
                                                                  [](STACK_OF(X509)* s) { sk_X509_free(s); });
  sk_X509_push(sent.get(), leaf);
  X509_STORE_CTX_init(ctx.get(), pool.get(), leaf, sent.get());
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host.c_str(), host.size());
  fallback.host = host;
  const bool ok = VerifyThroughFallback(ctx.get(), fallback);
  if (error != nullptr) *error = X509_STORE_CTX_get_error(ctx.get());
  return ok;
}

TEST(VerifyThroughFallback, TheVerifiersYesStandsInForAMissingRoot) {
  checkertest::TestCA pooled{{{"CN", "Pooled Root"}}};
  checkertest::TestCA unpooled{{{"CN", "Unpooled Root"}}};
  checkertest::Leaf known = pooled.Issue({});
  checkertest::Leaf unknown = unpooled.Issue({});
  int asked = 0;
  TrustFallback fallback;
  fallback.verifier = [&](const std::vector<Der>& chain, const std::string& host) -> std::optional<Der> {
    ++asked;
    if (chain.empty() || chain[0] != DerOf(unknown.cert.get()) || host != "localhost") return std::nullopt;
    return DerOf(unpooled.cert());
  };
  long error = 0;
  EXPECT_TRUE(Verify(known.cert.get(), pooled.cert(), "localhost", fallback, &error));
  EXPECT_EQ(fallback.decidedBy, TrustStore::OpenSSL);
  EXPECT_EQ(asked, 0);

  EXPECT_TRUE(Verify(unknown.cert.get(), pooled.cert(), "localhost", fallback, &error));
  EXPECT_EQ(error, X509_V_OK);
  EXPECT_EQ(fallback.decidedBy, TrustStore::Windows);
  EXPECT_EQ(fallback.verifierRoot, DerOf(unpooled.cert()));
  EXPECT_EQ(asked, 1);

  EXPECT_FALSE(Verify(unknown.cert.get(), pooled.cert(), "other.test", fallback, &error));
  EXPECT_EQ(error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(fallback.decidedBy, std::nullopt);
  EXPECT_TRUE(fallback.verifierRoot.empty());
  EXPECT_EQ(asked, 2);

  // A name mismatch under a pooled root is OpenSSL's to refuse: the verifier is not asked.
  EXPECT_FALSE(Verify(known.cert.get(), pooled.cert(), "other.test", fallback, &error));
  EXPECT_EQ(error, X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_EQ(asked, 2);

  // Without a verifier OpenSSL's answer is final.
  fallback.verifier = {};
  EXPECT_FALSE(Verify(unknown.cert.get(), pooled.cert(), "localhost", fallback, &error));
  EXPECT_EQ(fallback.decidedBy, std::nullopt);
}

#if defined(_WIN32)

// Windows' own verification (CryptoAPI; under Wine, Wine's): it refuses what it has no trusted
// root for, whether the server sent that root (an untrusted root) or not (a partial chain), and
// a chain for another name; and through the fallback its no leaves OpenSSL's verdict standing.
// (What it accepts needs a root its store trusts: Wine's chain engine trusts only the roots it
// took from the host's certificates, and no test certificate can chain to those.)
TEST(SystemChainVerifier, RefusesWhatItHasNoTrustedRootFor) {
  checkertest::TestCA root{{{"CN", "Reachmark Test Root Nobody Trusts"}}};
  checkertest::TestCA cloud{{{"CN", "Cloud Root"}}};
  checkertest::Leaf leaf = root.Issue({});
  const Der rootDer = DerOf(root.cert());
  const Der leafDer = DerOf(leaf.cert.get());
  const ChainVerifier system = SystemChainVerifier();
  ASSERT_TRUE(system) << "Windows has a verifier of its own";
  EXPECT_EQ(system({leafDer, rootDer}, "localhost"), std::nullopt) << "an untrusted root";
  EXPECT_EQ(system({leafDer}, "localhost"), std::nullopt) << "a partial chain";
  EXPECT_EQ(system({leafDer, rootDer}, "other.test"), std::nullopt) << "another name";
  EXPECT_EQ(system({}, "localhost"), std::nullopt) << "no chain";
  EXPECT_EQ(system({Der{0x30, 0x03, 0x02, 0x01, 0x00}}, "localhost"), std::nullopt) << "not a certificate";

  TrustFallback fallback;
  fallback.verifier = system;
  long error = 0;
  EXPECT_FALSE(Verify(leaf.cert.get(), cloud.cert(), "localhost", fallback, &error));
  EXPECT_EQ(error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(fallback.decidedBy, std::nullopt);
  // The pool that holds the root decides alone.
  EXPECT_TRUE(Verify(leaf.cert.get(), root.cert(), "localhost", fallback, &error));
  EXPECT_EQ(fallback.decidedBy, TrustStore::OpenSSL);
}

#endif

}  // namespace
}  // namespace checker
