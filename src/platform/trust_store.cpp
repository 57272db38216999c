/*
 * Hands the system's trusted roots to OpenSSL and libcurl, copying them one by one from the
 * Windows ROOT store or using OpenSSL's default paths elsewhere.
 */
#include "platform/trust_store.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <wincrypt.h>
#endif

#include <openssl/err.h>
#include <openssl/x509.h>

namespace platform {

#if defined(_WIN32)

bool LoadSystemRoots(X509_STORE* store) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) return false;
  bool any = false;
  PCCERT_CONTEXT ctx = nullptr;
  // Each call frees the context passed in, so a loop that runs to null leaves none to release.
  while ((ctx = CertEnumCertificatesInStore(system, ctx)) != nullptr) {
    const unsigned char* der = ctx->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(ctx->cbCertEncoded));
    // One unreadable certificate does not cost the others.
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(store, cert) == 1) any = true;
    // The store holds its own reference.
    X509_free(cert);
  }
  CertCloseStore(system, 0);
  // Errors left in this thread's queue could be blamed on a later TLS call.
  ERR_clear_error();
  return any;
}

void UseSystemRootsForHttp(CURL* handle) { curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)); }

#else

// OpenSSL's default locations are the system's bundle and hashed directory
// (on Debian /etc/ssl/certs, through /usr/lib/ssl); SSL_CERT_FILE and
// SSL_CERT_DIR override them.
bool LoadSystemRoots(X509_STORE* store) {
  bool ok = X509_STORE_set_default_paths(store) == 1;
  ERR_clear_error();
  return ok;
}

void UseSystemRootsForHttp(CURL*) {}

#endif

}  // namespace platform
