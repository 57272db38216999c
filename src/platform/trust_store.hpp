#pragma once
// The operating system's trusted root certificates.
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

namespace platform {

// Adds the operating system's trusted roots to `store`. Returns false when the
// system's roots cannot be obtained; `store` then holds what it held before.
bool LoadSystemRoots(X509_STORE* store);

// Makes the HTTP client's transfers on `handle` trust the operating system's
// roots. POSIX: libcurl's built-in bundle already is the system's, nothing to
// do. Windows: the system's root store (libcurl on OpenSSL knows no bundle
// there).
void UseSystemRootsForHttp(CURL* handle);

}  // namespace platform
