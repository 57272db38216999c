#pragma once
// The operating system's trusted root certificates.
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Adds the operating system's trusted roots to `store`. Returns false when the
// system's roots cannot be obtained; `store` then holds what it held before.
bool LoadSystemRoots(X509_STORE* store);

// Makes the HTTP client's transfers on `handle` trust the operating system's
// roots. POSIX: libcurl's built-in bundle already is the system's, nothing to
// do. Windows: the system's root store (libcurl on OpenSSL knows no bundle
// there).
void UseSystemRootsForHttp(CURL* handle);

// Whether one of the certificates the system's distribution ships as its public roots, the PEM
// files below `folder` as they are now (Debian: /usr/share/ca-certificates/mozilla, the
// ca-certificates package), has the SHA-256 fingerprint `sha256` (64 lower-case hex digits): a
// public root that a system newer than the program's build knows. Roots that the computer's
// administrator or software added live elsewhere (Debian: /usr/local/share/ca-certificates) and
// are not among them. The folder is read once per process, when first asked. Windows: `folder`
// is not used; whether the machine's AuthRoot store holds it, the roots Windows installed from
// Microsoft's root program (a root it fetches during the run for a chain it accepts counts too).
bool DistributionShipsRoot(const std::string& folder, std::string_view sha256);

#if defined(_WIN32)
// Whether the local machine's system certificate store named `store` holds a certificate with
// the SHA-256 fingerprint `sha256` (lower-case hex); false when there is no such store.
bool MachineStoreHolds(const std::wstring& store, std::string_view sha256);
#endif

// How long the system's verification may wait for one certificate it fetches (a root that
// Windows installs on demand).
inline constexpr std::chrono::milliseconds kSystemFetchTimeout{10000};

// Whether the system makes trust decisions of its own beside the roots it hands OpenSSL
// (Windows: yes; elsewhere the roots are all there is).
bool HasSystemChainVerifier();

// Asks the system whether it trusts `chain` (DER certificates as a server sent them, the
// server's own first) for a TLS server named `host` (a name or an IP address). Windows: CryptoAPI
// builds the chain from the server's certificate with the others as extra certificates (an
// in-memory store), fetching a root that Windows installs only when a chain first needs it
// (automatic root update) as the browser's verification does, and checks it with the SSL server
// policy for `host` (name, validity, key usage; no revocation check). Returns the DER of the
// root the chain ends at when the system trusts it, nothing otherwise. Each fetch (a missing
// root or intermediate) may take up to `fetchTimeout`. Elsewhere: nothing.
std::optional<std::vector<unsigned char>> SystemTrustsServerChain(const std::vector<std::vector<unsigned char>>& chain,
                                                                  const std::string& host,
                                                                  std::chrono::milliseconds fetchTimeout = kSystemFetchTimeout);

}  // namespace platform
