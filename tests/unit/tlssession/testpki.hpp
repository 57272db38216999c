/*
 * Builds certificate chains from the top down: a root signs itself, and its key then signs further
 * authorities or server leaves. One builder makes them all and chooses the extensions by whether
 * the spec describes a CA. Keys and certificates sit in owning pointers, while issuers are passed
 * as raw pointers that are only borrowed for the call. The PEM and byte helpers turn the results
 * into the form the client options take.
 */
#pragma once
// A small PKI made at test time with OpenSSL: P-256 keys, CA, intermediate and
// leaf certificates, and PEM texts of them.
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ovcore/internal/tlssession/certconfig.hpp"

namespace tlstest {

using ovcore::tlssession::pkeyPtr;
using ovcore::tlssession::x509Ptr;

inline pkeyPtr newKey() { return pkeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

struct certSpec {
  std::string commonName;
  bool isCA = false;
  std::vector<std::string> dnsNames;
};

// A certificate for `key`, signed by `issuerKey` under `issuer` (self-signed
// when issuer is null), valid from an hour ago for a day.
inline x509Ptr makeCert(const certSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  // Shared by all callers in the program, so two certificates from one issuer do not get the same
  // serial number.
  static long serial = 1;
  x509Ptr cert(X509_new(), X509_free);
  X509* x = cert.get();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Both offsets are seconds from now, so the whole window is 25 hours: 3600 back and 86400 ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.commonName.c_str()),
                             -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer, so the CN entry has to be in place
  // before this.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" key identifier is computed from the subject certificate given here, so the public
  // key must already be set on it.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // X509_add_ext stores a copy, which is why the extension is freed right after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_subject_key_identifier, "hash");
  if (spec.isCA) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_ext_key_usage, "serverAuth");
    std::string san;
    // Names "a" and "b" give "DNS:a,DNS:b"; with no names the extension is left out.
    for (const auto& d : spec.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    if (!san.empty()) add(NID_subject_alt_name, san);
  }
  // The signature covers all the fields above, so it has to come last.
  X509_sign(x, issuerKey, EVP_sha256());
  return cert;
}

inline std::string toPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  // p points into the BIO's own memory; the string must copy it before BIO_free.
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string keyToPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A CA with its key.
struct authority {
  pkeyPtr key;
  x509Ptr cert;
  static authority root(const std::string& cn) {
    authority a{newKey(), nullptr};
    a.cert = makeCert({cn, true, {}}, a.key.get(), nullptr, a.key.get());
    return a;
  }
  // The new certificate is a CA too, so calls can be chained to build longer paths.
  authority issue(const std::string& cn) const {
    authority a{newKey(), nullptr};
    a.cert = makeCert({cn, true, {}}, a.key.get(), cert.get(), key.get());
    return a;
  }
};

// A server identity: key, leaf and the certificates presented after the leaf.
struct serverIdentity {
  pkeyPtr key;
  x509Ptr leaf;
  std::vector<x509Ptr> extra;
};

// The extra list stays empty: a test whose leaf comes from an intermediate has to add that
// certificate itself.
inline serverIdentity leafFrom(const authority& ca, const certSpec& spec) {
  serverIdentity id{newKey(), nullptr, {}};
  id.leaf = makeCert(spec, id.key.get(), ca.cert.get(), ca.key.get());
  return id;
}

}  // namespace tlstest
