/*
 * Builds small X.509 chains in memory with OpenSSL, so TLS tests need no stored keys. A TestCA
 * makes its key and self-signed certificate once, and Issue then fills, signs and returns a leaf
 * together with that leaf's own private key. Clients are made to trust the root through its PEM
 * text. Where a result is checked, a failing OpenSSL call throws instead of handing back a
 * half-made certificate.
 */
#pragma once
// Certificates made at test time: a root CA and leaves it signs.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace checkertest {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
// Name entries in certificate order: {"CN", "Example Root CA"}, {"O", "..."}.
using NameEntries = std::vector<std::pair<std::string, std::string>>;

// Throws because gtest's ASSERT macros cannot be used in constructors or in functions that return
// a value.
inline void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

inline KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Require(key != nullptr, "key");
  return key;
}

// The -1 and 0 append each entry as a separate name component at the end, which keeps the order of
// the list.
inline void SetName(X509_NAME* name, const NameEntries& entries) {
  for (const auto& [field, value] : entries)
    Require(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) == 1,
            "name entry");
}

// The context gives OpenSSL both certificates, as values like "hash" and "keyid:always" are
// computed from their contents. For the root, cert and issuer are the same object.
inline void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Require(ext != nullptr, "extension");
  // The certificate stores its own copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline std::string ToPEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied into the string before the
  // BIO is released.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The defaults suit a server reached as localhost or 127.0.0.1. Emptying both lists produces a
// leaf without a subject alternative name.
struct LeafSpec {
  NameEntries subject = {{"CN", "localhost"}};
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1"};
  bool authorityKeyId = true;
  // ASN.1 time text of the end of validity; empty means ten years from now.
  std::string notAfter;
};

struct Leaf {
  X509Ptr cert{nullptr, X509_free};
  KeyPtr key{nullptr, EVP_PKEY_free};
};

// A self-signed root that signs leaves.
class TestCA {
 public:
  explicit TestCA(const NameEntries& subject = {{"CN", "Reachmark Test Root"}, {"O", "Reachmark Tests"}})
      : key_(NewKey()), cert_(X509_new(), X509_free) {
    X509* c = cert_.get();
    // The version field counts from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 20L * 365 * 24 * 3600);
    SetName(X509_get_subject_name(c), subject);
    X509_set_issuer_name(c, X509_get_subject_name(c));
    // The public key must be in place before the "hash" extension below, which is computed from
    // it.
    X509_set_pubkey(c, key_.get());
    AddExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(c, c, NID_subject_key_identifier, "hash");
    // Signing comes last because any later change to the certificate would invalidate the
    // signature. The call returns the signature's length, hence the test for more than zero.
    Require(X509_sign(c, key_.get(), EVP_sha256()) > 0, "sign root");
  }

  X509* cert() const { return cert_.get(); }
  std::string PEM() const { return ToPEM(cert_.get()); }

  // Each leaf gets a fresh serial: the root holds 1, so the first leaf gets 2. The counter is
  // mutable to keep this method const.
  Leaf Issue(const LeafSpec& spec) const {
    Leaf leaf{X509Ptr(X509_new(), X509_free), NewKey()};
    X509* c = leaf.cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    if (spec.notAfter.empty())
      X509_gmtime_adj(X509_getm_notAfter(c), 10L * 365 * 24 * 3600);
    else
      Require(ASN1_TIME_set_string(X509_getm_notAfter(c), spec.notAfter.c_str()) == 1, "not after");
    SetName(X509_get_subject_name(c), spec.subject);
    X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
    X509_set_pubkey(c, leaf.key.get());
    std::string san;
    for (const auto& d : spec.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : spec.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) AddExtension(c, cert_.get(), NID_subject_alt_name, san);
    AddExtension(c, cert_.get(), NID_ext_key_usage, "serverAuth");
    // Copies the root's subject key identifier, and with "always" the call fails if the root has
    // none, so the constructor must keep adding it.
    if (spec.authorityKeyId) AddExtension(c, cert_.get(), NID_authority_key_identifier, "keyid:always");
    Require(X509_sign(c, key_.get(), EVP_sha256()) > 0, "sign leaf");
    return leaf;
  }

  // The root's subject key identifier as upper-case hex.
  std::string KeyIdHex() const {
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert_.get());
    Require(id != nullptr, "subject key id");
    std::string s;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < ASN1_STRING_length(id); ++i) {
      unsigned char b = ASN1_STRING_get0_data(id)[i];
      // High half first: the byte 0xA7 adds 'A', then '7'.
      s += kDigits[b >> 4];
      s += kDigits[b & 0xf];
    }
    return s;
  }

 private:
  KeyPtr key_;
  X509Ptr cert_;
  mutable long serial_ = 1;
};

}  // namespace checkertest
