/*
 * Turns PEM text, from files or from memory, into a CA pool and an optional client key pair backed
 * by OpenSSL objects. Both loaders go through poolFromPEM and then keyPairFromPEM, so the two
 * sources obey the same rules. The CA is handled first, so its error wins when both parts are bad.
 * OpenSSL's per-thread error queue is shared state here: it is cleared around parsing so that a
 * message describes the step that failed.
 */
#include "ovcore/internal/tlssession/certconfig.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "ovcore/internal/tlssession/errors.hpp"

namespace ovcore::tlssession {

using base::Result;

namespace {

struct bioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bioPtr = std::unique_ptr<BIO, bioDeleter>;

// The BIO reads the caller's bytes in place without copying them, so they must outlive it.
bioPtr memBio(std::span<const uint8_t> b) {
  return bioPtr(BIO_new_mem_buf(b.data(), static_cast<int>(b.size())));
}

// The whole file, or the platform's error ("open <path>: <reason>").
Result<std::vector<uint8_t>> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.insert(out.end(), buf, buf + n);
    // A short read means end of file or an error; ferror below tells which. A 5000-byte file takes
    // two rounds, 4096 and then 904 bytes.
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return base::Error::New(fmt::format("read {}: {}", path, std::strerror(err)));
  return out;
}

// Takes the newest queued error and empties the queue, so a later call cannot report it again. The
// fallback serves when the queue is empty or the code has no text.
std::string opensslErrorText(std::string_view fallback) {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

Result<std::shared_ptr<const certPool>> poolFromPEM(std::span<const uint8_t> ca) {
  auto pool = std::make_shared<certPool>();
  pool->certs = parseCertificatesPEM(ca);
  // Unparsable blocks are tolerated as long as one certificate is left; an empty pool could vouch
  // for no server.
  if (pool->certs.empty()) return base::Wrap(ErrBadCAConf, "cannot parse ca cert");
  return std::shared_ptr<const certPool>(std::move(pool));
}

Result<std::shared_ptr<const keyPair>> keyPairFromPEM(std::span<const uint8_t> cert, std::span<const uint8_t> key) {
  auto pair = std::make_shared<keyPair>();
  pair->chain = parseCertificatesPEM(cert);
  if (pair->chain.empty()) return base::Wrap(ErrBadKeypairConf, "failed to find any PEM certificate in certificate input");
  // Drops errors left by earlier OpenSSL calls, which opensslErrorText might otherwise report as
  // the reason.
  ERR_clear_error();
  auto kb = memBio(key);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (pkey == nullptr)
    return base::Wrap(ErrBadKeypairConf, "failed to parse private key: " + opensslErrorText("no private key found"));
  // From here the pair owns the key, so the mismatch return below frees it along with the chain.
  pair->key = pkeyPtr(pkey, EVP_PKEY_free);
  // Compares the key with the first certificate, so the leaf must come first in the input.
  if (X509_check_private_key(pair->chain.front().get(), pkey) != 1) {
    ERR_clear_error();
    return base::Wrap(ErrBadKeypairConf, "private key does not match public key");
  }
  return std::shared_ptr<const keyPair>(std::move(pair));
}

}  // namespace

std::vector<x509Ptr> parseCertificatesPEM(std::span<const uint8_t> pem) {
  std::vector<x509Ptr> out;
  auto bio = memBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Yields one block per round, whatever its type. The end of the text or a malformed block ends
    // the loop, and certificates gathered until then are kept.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, PEM_STRING_X509) == 0) {
      // d2i_X509 advances the pointer it is given; the copy keeps data at the start of the
      // allocation for the free below.
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      if (x != nullptr) out.emplace_back(x, X509_free);
    }
    // PEM_read_bio allocates all three for each block, so they are freed every round, also for
    // skipped blocks.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text leaves a "no start line" error behind
  return out;
}

Result<std::shared_ptr<certConfig>> newCertConfigFromOptions(const config::OpenVPNOptions& options) {
  if (options.ShouldLoadCertsFromPath())
    return loadCertAndCAFromPath(options.CertPath, options.KeyPath, options.CAPath);
  return loadCertAndCAFromBytes(options.Cert, options.Key, options.CA);
}

Result<std::shared_ptr<certConfig>> loadCertAndCAFromPath(const std::string& certPath, const std::string& keyPath,
                                                          const std::string& caPath) {
  auto caBytes = readFile(caPath);
  if (!caBytes) return base::Wrap(ErrBadCAConf, caBytes.error().Text());
  auto pool = poolFromPEM(*caBytes);
  if (!pool) return pool.error();
  // Without both paths there is no client pair: cert() is then null, and neither file is opened.
  if (certPath.empty() || keyPath.empty()) return std::make_shared<certConfig>(*pool, nullptr);
  auto certBytes = readFile(certPath);
  if (!certBytes) return base::Wrap(ErrBadKeypairConf, certBytes.error().Text());
  auto keyBytes = readFile(keyPath);
  if (!keyBytes) return base::Wrap(ErrBadKeypairConf, keyBytes.error().Text());
  auto pair = keyPairFromPEM(*certBytes, *keyBytes);
  if (!pair) return pair.error();
  return std::make_shared<certConfig>(*pool, *pair);
}

Result<std::shared_ptr<certConfig>> loadCertAndCAFromBytes(std::span<const uint8_t> cert, std::span<const uint8_t> key,
                                                           std::span<const uint8_t> ca) {
  auto pool = poolFromPEM(ca);
  if (!pool) return pool.error();
  // Same rule as for paths: if either part is empty, the other is not looked at.
  if (cert.empty() || key.empty()) return std::make_shared<certConfig>(*pool, nullptr);
  auto pair = keyPairFromPEM(cert, key);
  if (!pair) return pair.error();
  return std::make_shared<certConfig>(*pool, *pair);
}

}  // namespace ovcore::tlssession
