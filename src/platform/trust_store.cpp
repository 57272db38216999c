#include "platform/trust_store.hpp"

#if defined(_WIN32)
// CERT_CHAIN_PARA with the time-out of its fetches (dwUrlRetrievalTimeout).
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <memory>
#endif

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#if !defined(_WIN32)
#include <openssl/pem.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#endif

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

bool HasSystemChainVerifier() { return true; }

namespace {

std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
struct CertFreer {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

}  // namespace

std::optional<std::vector<unsigned char>> SystemTrustsServerChain(const std::vector<std::vector<unsigned char>>& chain,
                                                                  const std::string& host,
                                                                  std::chrono::milliseconds fetchTimeout) {
  if (chain.empty() || host.empty()) return std::nullopt;
  // The certificates the server sent besides its own: where the chain engine looks for
  // intermediates first, before the system's stores and the network.
  std::unique_ptr<void, StoreCloser> sent(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return std::nullopt;
  std::unique_ptr<const CERT_CONTEXT, CertFreer> leaf;
  for (size_t i = 0; i < chain.size(); ++i) {
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, chain[i].data(),
                                          static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_ALWAYS,
                                          i == 0 ? &added : nullptr)) {
      if (i == 0) return std::nullopt;
      continue;
    }
    if (i == 0) leaf.reset(added);
  }

  // For server authentication; no revocation check (it would wait on the network for every
  // certificate, and OpenSSL's own verification makes none either).
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                    const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = static_cast<DWORD>(std::size(usages));
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  para.dwUrlRetrievalTimeout = static_cast<DWORD>(std::max<long long>(fetchTimeout.count(), 1));
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf.get(), nullptr, sent.get(), &para, 0, nullptr, &built) || built == nullptr)
    return std::nullopt;
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer> owned(built);
  // The chain must end at a root the system trusts, every certificate valid now: the policy
  // below says so on Windows, and the chain's own status says it everywhere (Wine's policy lets
  // a chain that ends at an unknown certificate pass). Revocation was not asked for.
  constexpr DWORD kRevocationUnchecked = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  if ((built->TrustStatus.dwErrorStatus & ~kRevocationUnchecked) != CERT_TRUST_NO_ERROR) return std::nullopt;
  if (built->cChain == 0 || built->rgpChain[0]->cElement == 0) return std::nullopt;
  const CERT_SIMPLE_CHAIN* simple = built->rgpChain[0];
  const CERT_CHAIN_ELEMENT* last = simple->rgpElement[simple->cElement - 1];
  if ((last->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) == 0) return std::nullopt;

  std::wstring name = Wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status) || status.dwError != 0)
    return std::nullopt;
  const CERT_CONTEXT* root = last->pCertContext;
  return std::vector<unsigned char>(root->pbCertEncoded, root->pbCertEncoded + root->cbCertEncoded);
}

namespace {

// The SHA-256 of a certificate's DER as lower-case hex; "" when it cannot be computed.
std::string Sha256Hex(const unsigned char* der, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der, size, md, &n, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xf];
  }
  return hex;
}

}  // namespace

bool MachineStoreHolds(const std::wstring& store, std::string_view sha256) {
  // Read anew on every call: Windows adds to its stores while the program runs (a root it
  // fetches on demand for a chain it verifies).
  std::unique_ptr<void, StoreCloser> opened(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
                    store.c_str()));
  if (!opened) return false;
  bool held = false;
  PCCERT_CONTEXT ctx = nullptr;
  while (!held && (ctx = CertEnumCertificatesInStore(opened.get(), ctx)) != nullptr)
    held = Sha256Hex(ctx->pbCertEncoded, ctx->cbCertEncoded) == sha256;
  if (ctx != nullptr) CertFreeCertificateContext(ctx);
  return held;
}

// Microsoft's root program: the roots Windows installed from it (automatic root update) are in
// the machine's "Third-Party Root Certification Authorities" store, AuthRoot; those that an
// administrator or a program such as an antivirus adds go to the Root store.
bool DistributionShipsRoot(const std::string&, std::string_view sha256) {
  return MachineStoreHolds(L"AuthRoot", sha256);
}

#else

bool DistributionShipsRoot(const std::string& folder, std::string_view sha256) {
  static std::mutex mu;
  static std::map<std::string, std::set<std::string, std::less<>>, std::less<>> read;
  std::lock_guard lock(mu);
  auto it = read.find(folder);
  if (it == read.end()) {
    std::set<std::string, std::less<>> prints;
    std::error_code ec;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && entry != std::filesystem::recursive_directory_iterator(); entry.increment(ec)) {
      if (entry->path().extension() != ".crt" || !entry->is_regular_file(ec)) continue;
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(entry->path().c_str(), "r"), BIO_free);
      X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
      if (cert == nullptr) continue;
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      if (X509_digest(cert, EVP_sha256(), md, &n) == 1) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < n; ++i) {
          hex += kHex[md[i] >> 4];
          hex += kHex[md[i] & 0xf];
        }
        prints.insert(std::move(hex));
      }
      X509_free(cert);
    }
    ERR_clear_error();
    it = read.emplace(folder, std::move(prints)).first;
  }
  return it->second.count(sha256) > 0;
}

// OpenSSL's default locations are the system's bundle and hashed directory
// (on Debian /etc/ssl/certs, through /usr/lib/ssl); SSL_CERT_FILE and
// SSL_CERT_DIR override them.
bool LoadSystemRoots(X509_STORE* store) {
  bool ok = X509_STORE_set_default_paths(store) == 1;
  ERR_clear_error();
  return ok;
}

void UseSystemRootsForHttp(CURL*) {}

bool HasSystemChainVerifier() { return false; }

std::optional<std::vector<unsigned char>> SystemTrustsServerChain(const std::vector<std::vector<unsigned char>>&,
                                                                  const std::string&, std::chrono::milliseconds) {
  return std::nullopt;
}

#endif

}  // namespace platform
