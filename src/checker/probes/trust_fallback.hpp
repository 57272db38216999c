#pragma once
// A second opinion on a server's chain when OpenSSL finds no trusted root for it: on Windows the
// system's own verification, which fetches a root that Windows installs only when a chain first
// needs it (automatic root update), so that a public host trusted by the browser is trusted here.
#include <openssl/ssl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checker/report/report_model.hpp"

namespace checker {

using Der = std::vector<unsigned char>;

// Says whether a chain as a server sent it (DER certificates, its own first) is trusted for a
// TLS server named `host` (a name or an IP address): the DER of the root it was verified up to
// when it is, nothing when it is not.
using ChainVerifier = std::function<std::optional<Der>(const std::vector<Der>& chain, const std::string& host)>;

// The system's verifier where the system has its own trust decision beside OpenSSL's store
// (Windows: CryptoAPI's chain engine and its SSL policy); empty elsewhere.
ChainVerifier SystemChainVerifier();

// True for the verification errors that mean only that no trusted root was found for the chain:
// an issuer missing locally, a self-signed certificate or root not in the store.
bool LacksTrustedRoot(long verifyError);

// The verification of one TLS connection: OpenSSL's, then, when that fails for want of a
// trusted root and there is a verifier, the verifier's, whose yes is taken for OpenSSL's.
struct TrustFallback {
  ChainVerifier verifier;
  std::string host;
  // Which store accepted the chain last verified, nothing when none did.
  std::optional<TrustStore> decidedBy;
  // The root the verifier chained to, when it decided.
  Der verifierRoot;
  // What OpenSSL's verification of the chain last verified found (X509_V_OK when a store accepted it).
  long verifyError = 0;
};

// One verification through `fallback`, of the chain `store` was set up with (X509_STORE_CTX_init,
// with its host name in the store's parameters): true when it is accepted, by OpenSSL or by the
// verifier, whose yes sets the store's error to X509_V_OK.
bool VerifyThroughFallback(X509_STORE_CTX* store, TrustFallback& fallback);

// Makes every handshake of `ctx` verify through `fallback` (which must outlive them): OpenSSL's
// verification with all its settings (the verify callback, the host name) as before, the
// verifier asked only when that found no trusted root. An accepted chain leaves the handshake
// with the verification result X509_V_OK.
void InstallTrustFallback(SSL_CTX* ctx, TrustFallback* fallback);

}  // namespace checker
