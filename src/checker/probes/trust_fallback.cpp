/*
 * Lets OpenSSL verify a server's chain first and asks a second verifier only when no trusted root
 * was found. InstallTrustFallback registers a callback on the SSL_CTX, and each handshake then
 * passes its store and the shared TrustFallback to VerifyThroughFallback. That object carries the
 * verifier and host in and the outcome out. Each verification overwrites the outcome, so it must
 * be read before the next one, and handshakes running at once must not share it.
 */
#include "checker/probes/trust_fallback.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/trust_store.hpp"

namespace checker {

ChainVerifier SystemChainVerifier() {
  // The empty function is what VerifyThroughFallback tests for before it asks.
  if (!platform::HasSystemChainVerifier()) return {};
  return [](const std::vector<Der>& chain, const std::string& host) {
    return platform::SystemTrustsServerChain(chain, host);
  };
}

// Other errors, such as an expired certificate, give false, so the verifier cannot overrule them.
bool LacksTrustedRoot(long verifyError) {
  switch (verifyError) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

namespace {

std::optional<Der> DerOf(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return std::nullopt;
  Der der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  // i2d_X509 moves the pointer it is given past the bytes written, hence the separate `p`.
  if (i2d_X509(cert, &p) != n) return std::nullopt;
  return der;
}

// The chain as the server sent it: its certificate, then the others in their order.
std::vector<Der> SentChain(X509_STORE_CTX* store) {
  std::vector<Der> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return chain;
  if (auto der = DerOf(leaf)) chain.push_back(std::move(*der));
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    // The sent certificates can include the leaf again; skipping it keeps it once, in front.
    if (cert == nullptr || X509_cmp(cert, leaf) == 0) continue;
    if (auto der = DerOf(cert)) chain.push_back(std::move(*der));
  }
  return chain;
}

int VerifyWithFallback(X509_STORE_CTX* store, void* arg) {
  return VerifyThroughFallback(store, *static_cast<TrustFallback*>(arg)) ? 1 : 0;
}

}  // namespace

bool VerifyThroughFallback(X509_STORE_CTX* store, TrustFallback& fallback) {
  // Cleared first, so a failure never shows the previous chain's outcome.
  fallback.decidedBy.reset();
  fallback.verifierRoot.clear();
  fallback.verifyError = X509_V_OK;
  if (X509_verify_cert(store) > 0) {
    fallback.decidedBy = TrustStore::OpenSSL;
    return true;
  }
  fallback.verifyError = X509_STORE_CTX_get_error(store);
  if (!fallback.verifier || !LacksTrustedRoot(X509_STORE_CTX_get_error(store))) return false;
  const std::vector<Der> chain = SentChain(store);
  if (chain.empty()) return false;
  std::optional<Der> root = fallback.verifier(chain, fallback.host);
  if (!root) return false;
  // OpenSSL's error is still in the store and would otherwise become the handshake's verification
  // result.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  fallback.verifyError = X509_V_OK;
  fallback.decidedBy = TrustStore::Windows;
  fallback.verifierRoot = std::move(*root);
  return true;
}

void InstallTrustFallback(SSL_CTX* ctx, TrustFallback* fallback) {
  SSL_CTX_set_cert_verify_callback(ctx, VerifyWithFallback, fallback);
}

}  // namespace checker
