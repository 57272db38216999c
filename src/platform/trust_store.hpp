#pragma once
// The operating system's trusted root certificates.
#include <openssl/x509_vfy.h>

namespace platform {

// Adds the operating system's trusted roots to `store`. Returns false when the
// system's roots cannot be obtained; `store` then holds what it held before.
bool LoadSystemRoots(X509_STORE* store);

}  // namespace platform
