#pragma once
// The TLS client of the control channel: its configuration and server
// verification, the ClientHello rebuilt from a fixed byte template, and the
// handshake over a tlsBio.
//
// OpenSSL runs over two memory BIOs; a coroutine drives it (sslStream): after
// every call, everything OpenSSL wrote is flushed down the tlsBio as ONE chunk,
// and when OpenSSL wants more input the next chunk is read up and fed in.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/error.hpp"
#include "ovcore/internal/bytesx/bytesx.hpp"
#include "ovcore/internal/tlssession/certconfig.hpp"
#include "ovcore/internal/tlssession/tlsbio.hpp"

namespace ovcore::tlssession {

// The ClientHello template: one TLS record holding one ClientHello, 281 bytes
// as 562 lower-case hex digits. Random, session id and key-share key are
// placeholders (zeros here): fresh values are sent in their place.
extern const std::string_view clientHelloTemplateHex;

// What the template says, field by field.
struct clientHelloSpec {
  uint16_t recordVersion = 0;
  uint16_t clientVersion = 0;
  size_t sessionIDLength = 0;
  std::vector<uint16_t> cipherSuites;
  std::vector<uint8_t> compressionMethods;
  std::vector<uint16_t> extensionTypes;  // in order
  std::vector<uint8_t> pointFormats;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> signatureAlgorithms;
  std::vector<uint16_t> supportedVersions;
  std::vector<uint8_t> pskModes;
  std::vector<uint16_t> keyShareGroups;
};

// Lower-case or upper-case hex to bytes; "odd length hex string" or
// "invalid byte: U+0067 'g'".
base::Result<bytesx::Bytes> decodeHex(std::string_view hex);

// Walks record, handshake header, suites and extensions; the error text says
// which part is malformed.
base::Result<clientHelloSpec> fingerprintClientHello(std::span<const uint8_t> raw);

// Configures `ctx` so that OpenSSL sends a ClientHello laid out as the template;
// the error text names what OpenSSL cannot reproduce.
base::Status applyClientHelloSpec(SSL_CTX* ctx, const clientHelloSpec& spec);

// How a server chain is checked.
struct verifyOptions {
  std::string dnsName;  // empty: host names are never compared
  int purpose = X509_PURPOSE_SSL_SERVER;
  std::optional<std::time_t> currentTime;  // none: now
};
// No host name, current time, server-authentication usage.
verifyOptions certVerifyOptionsNoCommonNameCheck();

// Called with the DER certificates the server presented, leaf first.
using verifyPeerFn = std::function<base::Status(const std::vector<bytesx::Bytes>& rawCerts)>;

// Accepts a chain from the leaf to a certificate of the pinner's pool, with the
// other presented certificates as untrusted intermediates. Errors:
// "cannot verify chain: nothing to verify" (no or unparsable leaf),
// "cannot verify chain: <verifier text>".
verifyPeerFn customVerifyFactory(std::shared_ptr<const authorityPinner> pinner);

// The TLS client configuration.
struct tlsConfig {
  verifyPeerFn verifyPeerCertificate;  // replaces the library's own verification
  uint16_t minVersion = 0x0303;        // sessions below are refused before any key exchange
  uint16_t maxVersion = 0x0304;
};

// Verification by customVerifyFactory over `cfg`, TLS 1.2 to 1.3, no server
// name, no session cache. A null `cfg` is a programming error. Never fails.
base::Result<tlsConfig> initTLS(std::shared_ptr<certConfig> cfg);

// A connection that can run its handshake; reads and writes carry the TLS
// session's application data.
class handshaker {
 public:
  virtual ~handshaker() = default;
  // Errors: "handshake failure: <reason>" (wrapping ErrHandshakeFailure and,
  // for a refused chain or version, ErrVerifyChain or ErrVersionTooOld).
  virtual asio::awaitable<base::Status> Handshake() = 0;
  // What one TLS read returns (at most one record's data).
  virtual asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // The whole of `data`, flushed down as one chunk.
  virtual asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) = 0;
  virtual void Close() = 0;
  // The negotiated protocol version (0x0303 for TLS 1.2), 0 before the handshake.
  virtual int Version() const = 0;
  // The negotiated version's name ("TLSv1.2") and the cipher suite's standard
  // name ("TLS_AES_256_GCM_SHA384"); "" before the handshake or when unknown.
  virtual std::string VersionName() const { return {}; }
  virtual std::string CipherName() const { return {}; }
};

// OpenSSL over memory BIOs, moved through a tlsBio by the calling coroutine.
// Used by the client below and, in tests, by an in-process server.
class sslStream {
 public:
  // Takes ownership of `ssl` and gives it two memory BIOs.
  sslStream(SSL* ssl, std::shared_ptr<tlsBio> bio);
  ~sslStream();
  sslStream(const sslStream&) = delete;
  sslStream& operator=(const sslStream&) = delete;

  SSL* ssl() const { return ssl_; }
  tlsBio& bio() const { return *bio_; }
  // Errors carry OpenSSL's reason, the transport's error, or the failure set
  // with setFailure during the call.
  asio::awaitable<base::Status> Handshake();
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf);
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data);
  // A callback's own reason for aborting the handshake; replaces OpenSSL's text.
  void setFailure(base::Error err) { failure_ = std::move(err); }

 private:
  base::Error errorFor(int sslError);
  asio::awaitable<base::Status> flush();
  asio::awaitable<base::Status> fill();

  SSL* ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
  std::shared_ptr<tlsBio> bio_;
  std::optional<base::Error> failure_;
};

// The client with the template's ClientHello over `bio`. Errors:
// "cannot parrot: cannot decode raw fingerprint: ...",
// "cannot parrot: fingerprinting failed: ...", "cannot parrot: cannot apply spec: ...".
base::Result<std::unique_ptr<handshaker>> parrotTLSFactory(std::shared_ptr<tlsBio> bio, const tlsConfig& cfg);
// The same with another template (hex text).
base::Result<std::unique_ptr<handshaker>> newParrotClient(std::string_view templateHex, std::shared_ptr<tlsBio> bio,
                                                          const tlsConfig& cfg);

// A client from tlsFactoryHook (its error unchanged), then its handshake
// ("handshake failure: ..."). No time limit: closing the tlsBio ends it.
asio::awaitable<base::Result<std::unique_ptr<handshaker>>> tlsHandshake(std::shared_ptr<tlsBio> bio, tlsConfig cfg);

// Replaceable steps (tests substitute them as a whole).
using verifyOptionsFn = std::function<verifyOptions()>;
using initTLSFn = std::function<base::Result<tlsConfig>(std::shared_ptr<certConfig>)>;
using tlsFactoryFn =
    std::function<base::Result<std::unique_ptr<handshaker>>(std::shared_ptr<tlsBio>, const tlsConfig&)>;
using tlsHandshakeFn =
    std::function<asio::awaitable<base::Result<std::unique_ptr<handshaker>>>(std::shared_ptr<tlsBio>, tlsConfig)>;
verifyOptionsFn& verifyOptionsHook();
initTLSFn& initTLSHook();
tlsFactoryFn& tlsFactoryHook();
tlsHandshakeFn& tlsHandshakeHook();

}  // namespace ovcore::tlssession
