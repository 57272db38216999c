#pragma once
// certConfig: the pool of trusted CA certificates and the optional client key
// pair, loaded afresh from the options for every handshake attempt. The pool
// holds only what the options name: the system's roots are never added.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.hpp"
#include "ovcore/config/config.hpp"

namespace ovcore::tlssession {

using x509Ptr = std::shared_ptr<X509>;
using pkeyPtr = std::shared_ptr<EVP_PKEY>;

// Trusted CA certificates (trust anchors).
struct certPool {
  std::vector<x509Ptr> certs;
};

// A client certificate chain (leaf first) and its private key.
struct keyPair {
  std::vector<x509Ptr> chain;
  pkeyPtr key;
};

// Something that names the CA pool a server certificate must chain to.
class authorityPinner {
 public:
  virtual ~authorityPinner() = default;
  virtual std::shared_ptr<const certPool> authority() const = 0;
};

class certConfig final : public authorityPinner {
 public:
  certConfig(std::shared_ptr<const certPool> ca, std::shared_ptr<const keyPair> cert)
      : cert_(std::move(cert)), ca_(std::move(ca)) {}
  std::shared_ptr<const certPool> authority() const override { return ca_; }
  // Empty unless a client key pair was configured.
  const std::shared_ptr<const keyPair>& cert() const { return cert_; }

 private:
  std::shared_ptr<const keyPair> cert_;
  std::shared_ptr<const certPool> ca_;
};

// From the three paths when CA, certificate and key paths are all set, from the
// options' PEM bytes otherwise.
base::Result<std::shared_ptr<certConfig>> newCertConfigFromOptions(const config::OpenVPNOptions& options);

// Reads the CA file ("bad ca conf: <read error>"), adds every PEM certificate
// ("bad ca conf: cannot parse ca cert" when none), then loads the key pair when
// both paths are set ("bad keypair conf: <error>").
base::Result<std::shared_ptr<certConfig>> loadCertAndCAFromPath(const std::string& certPath,
                                                                const std::string& keyPath,
                                                                const std::string& caPath);

// The same from PEM bytes; the pair is parsed only when certificate and key
// bytes are both present.
base::Result<std::shared_ptr<certConfig>> loadCertAndCAFromBytes(std::span<const uint8_t> cert,
                                                                 std::span<const uint8_t> key,
                                                                 std::span<const uint8_t> ca);

// Every CERTIFICATE block of the PEM text that parses; others are skipped.
std::vector<x509Ptr> parseCertificatesPEM(std::span<const uint8_t> pem);

}  // namespace ovcore::tlssession
