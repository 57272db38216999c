// The HTTPS probe: OpenSSL over a socket of our own, driven with the deadline.
#include "checker/probes/https_probe.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include <fmt/format.h>

#include "checker/probes/cert_details.hpp"
#include "checker/probes/dial.hpp"
#include "checker/probes/failure_codes.hpp"
#include "checker/probes/trust_fallback.hpp"
#include "checker/probes/http_client.hpp"
#include "checker/probes/sink.hpp"
#include "platform/error_text.hpp"
#include "platform/tcp_options.hpp"
#include "platform/trust_store.hpp"
#include "shared/panic.hpp"

namespace checker {

namespace {

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string OpenSSLReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "handshake failure";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fmt::format("error {:#x}", code);
}

// Waits until the socket is ready for `what`, the deadline passes or `stop` is requested.
bool WaitReady(asio::io_context& io, asio::ip::tcp::socket& socket, asio::socket_base::wait_type what,
               Deadline deadline, std::stop_token stop) {
  bool done = false;
  socket.async_wait(what, [&](std::error_code) { done = true; });
  if (RunUntil(io, done, deadline, stop)) return true;
  socket.cancel();
  io.restart();
  io.run();  // runs the cancelled handler while `done` still exists
  return false;
}

}  // namespace

X509_STORE* NewTrustPool(std::string_view rootPEM, bool systemRoots) {
  X509_STORE* store = X509_STORE_new();
  shared::PanicIfTrue(store == nullptr, "out of memory");
  if (systemRoots) platform::LoadSystemRoots(store);

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(rootPEM.data(), static_cast<int>(rootPEM.size())),
                                                BIO_free);
  int added = 0;
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  if (added == 0) {
    X509_STORE_free(store);
    shared::Panic()("failed to parse root certificate");
    return nullptr;
  }
  return store;
}

namespace {

// Keeps the server's leaf certificate as the handshake verifies it, so that a
// report can show it even when the verification fails.
int KeepLeaf(int preverifyOk, X509_STORE_CTX* ctx) {
  if (X509_STORE_CTX_get_error_depth(ctx) == 0) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* leaf = ssl != nullptr ? static_cast<X509Ptr*>(SSL_get_app_data(ssl)) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    if (leaf != nullptr && !*leaf && cert != nullptr && X509_up_ref(cert) == 1) leaf->reset(cert);
  }
  return preverifyOk;
}

TLSFacts TLSFactsOf(const SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  const char* name = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : nullptr;
  return TLSFacts{SSL_get_version(ssl), name != nullptr ? name : ""};
}

// How a handshake that SSL_connect ended (not for want of data) failed: the
// certificate's verification, an OpenSSL error (an alert, no common version),
// or the connection's end (a reset, a close).
struct HandshakeFailure {
  Stage stage = Stage::TLSHandshake;
  FailureCode code = FailureCode::Other;
  std::string reason;  // after "tls: "
};

HandshakeFailure ClassifyHandshakeFailure(SSL* ssl, int sslError) {
  HandshakeFailure f;
  if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    f.reason = fmt::format("failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    f.stage = Stage::Certificate;
    f.code = FailureOfVerifyResult(verify);
  } else if (sslError == SSL_ERROR_SSL) {
    f.code = FailureOfSslError(ERR_peek_last_error());
    f.reason = OpenSSLReason();
  } else {
    // The socket's own error, when the peer reset the connection; none when it just closed it.
    const std::error_code last = platform::LastSocketError();
    f.code = last ? FailureOfErrorCode(last) : FailureCode::Eof;
    if (f.code == FailureCode::Other) f.code = FailureCode::Eof;
    f.reason = "connection closed during handshake";
  }
  ERR_clear_error();
  return f;
}

// The http URLs of the leaf's "CA Issuers" (authority information access).
std::vector<std::string> CaIssuersUrls(X509* leaf) {
  std::vector<std::string> urls;
  auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(leaf, NID_info_access, nullptr, nullptr));
  if (aia == nullptr) return urls;
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
    const ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(aia, i);
    if (OBJ_obj2nid(d->method) != NID_ad_ca_issuers || d->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = d->location->d.uniformResourceIdentifier;
    std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri));
    if (url.starts_with("http://")) urls.push_back(std::move(url));
  }
  AUTHORITY_INFO_ACCESS_free(aia);
  return urls;
}

// A certificate in DER or PEM form.
X509Ptr ParseCertificate(const std::string& body) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(body.size())), X509_free);
  if (!cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())), BIO_free);
    if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  ERR_clear_error();
  return cert;
}

// When the server's chain reached no trusted root: the root the leaf reaches
// with its issuer fetched from its own "CA Issuers" address (the server left
// its intermediate out). Nothing when there is no such address, the fetch
// fails, or the chain still reaches no trusted root.
std::optional<RootKind> MissingIntermediateRoot(X509* leaf, X509_STORE* store, const std::vector<std::string>& cloudRoots,
                                                const HttpsProbeOptions& options, Deadline deadline) {
  for (const auto& url : CaIssuersUrls(leaf)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    HttpOptions http;
    http.timeout = std::min(left, options.issuerFetchTimeout);
    http.maxBody = 64 * 1024;  // one certificate
    http.stop = options.stop;
    auto response = HttpGet(url, http);
    if (!response || !CheckStatus(*response)) continue;
    X509Ptr issuer = ParseCertificate(response->body);
    if (!issuer) continue;
    auto freeStack = [](STACK_OF(X509)* st) { sk_X509_free(st); };
    std::unique_ptr<STACK_OF(X509), decltype(freeStack)> untrusted(sk_X509_new_null(), freeStack);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!untrusted || !verify || sk_X509_push(untrusted.get(), issuer.get()) == 0) return std::nullopt;
    if (X509_STORE_CTX_init(verify.get(), store, leaf, untrusted.get()) != 1) return std::nullopt;
    const bool ok = X509_verify_cert(verify.get()) == 1;
    STACK_OF(X509)* chain = ok ? X509_STORE_CTX_get0_chain(verify.get()) : nullptr;
    const int n = chain != nullptr ? sk_X509_num(chain) : 0;
    std::optional<RootKind> root;
    if (n > 0) root = ChainEndOf(sk_X509_value(chain, n - 1), true, cloudRoots).root;
    ERR_clear_error();
    if (root) return root;
  }
  return std::nullopt;
}

// A client context: TLS 1.2 or 1.3, the trust pool, the peer verified (the
// leaf kept as it is verified).
base::Result<SslCtxPtr> NewClientContext(const HttpsProbeOptions& options) {
  X509_STORE* store = NewTrustPool(options.embeddedRoot, options.systemRoots);
  if (store == nullptr) return base::Error::New("failed to parse root certificate");
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    X509_STORE_free(store);
    return base::Error::New("tls: " + OpenSSLReason());
  }
  SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns the store now
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, KeepLeaf);
  return ctx;
}

// The root a chain the server sent reaches in `store` when it is built
// without the host's name and the dates, which a handshake's verification
// stops at before it says which root the chain has: nothing when the chain
// reaches no root the store holds.
std::optional<ChainEnd> RootOfSentChain(SSL* ssl, X509* leaf, X509_STORE* store,
                                        const std::vector<std::string>& cloudRoots) {
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
  if (leaf == nullptr || store == nullptr) return std::nullopt;
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, sent) != 1) return std::nullopt;
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_NO_CHECK_TIME);
  std::optional<ChainEnd> end;
  if (X509_verify_cert(ctx.get()) == 1) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    const int n = chain != nullptr ? sk_X509_num(chain) : 0;
    if (n > 0) end = ChainEndOf(sk_X509_value(chain, n - 1), true, cloudRoots);
  }
  ERR_clear_error();
  return end;
}

// One connection and TLS handshake with host:port.
struct Attempt {
  ProbeOutcome outcome;
  bool stalled = false;        // connected, then the handshake ran out of time
  bool cutEarly = false;       // connected, then reset or closed before the server's first answer
  bool segmentUnsupported = false;  // the segment size asked for could not be set
  std::optional<int> segmentSize;   // the connection's segment size, when the system told it
};

Attempt HandshakeOnce(SSL_CTX* ctx, const std::string& host, std::int64_t port, std::optional<int> maxSegment,
                      Deadline deadline, const HttpsProbeOptions& options, const std::vector<std::string>& cloudRoots,
                      const TrustFallback& trust) {
  const std::stop_token stop = options.stop;
  Attempt attempt;
  ProbeOutcome& outcome = attempt.outcome;
  HttpsFacts facts;
  auto fail = [&](Stage stage, base::Error err, std::optional<FailureCode> code = std::nullopt) {
    outcome.failure = code ? *code : FailureOf(err);
    outcome.result = CheckResult::Failure(std::move(err));
    outcome.stage = stage;
    outcome.facts = facts;
    return attempt;
  };

  asio::io_context io;
  DialTrace trace;
  auto socket = maxSegment ? DialTCP4WithSegmentSize(io, host, port, *maxSegment, deadline, &trace, stop)
                           : DialTCP4(io, host, port, deadline, &trace, stop);
  outcome.remoteAddress = trace.remoteAddress;
  if (!socket) {
    attempt.segmentUnsupported = base::Is(socket.error(), ErrSegmentSizeUnsupported);
    return fail(trace.failedAt.value_or(Stage::Connect), socket.error());
  }

  SslPtr ssl(SSL_new(ctx), SSL_free);
  if (!ssl) return fail(Stage::TLSHandshake, base::Error::New("tls: " + OpenSSLReason()));
  X509Ptr leaf(nullptr, X509_free);
  SSL_set_app_data(ssl.get(), &leaf);
  const bool ipLiteral = IsIPLiteral(host);
  if (ipLiteral) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  attempt.segmentSize = platform::MaxSegmentSize(*socket);
  std::error_code ec;
  socket->non_blocking(true, ec);
  SSL_set_fd(ssl.get(), static_cast<int>(socket->native_handle()));

  // From here on the connection is closed on every way out.
  auto close = [&](bool established) {
    // close_notify only on an established session; the result does not matter.
    if (established) SSL_shutdown(ssl.get());
    ERR_clear_error();
    std::error_code ignored;
    socket->close(ignored);
  };
  // What the server showed: its leaf, whether that is for the host asked for,
  // and where its chain ended (the root it was verified up to, or else the
  // last certificate it sent).
  auto seen = [&] {
    if (leaf) {
      facts.certificate = CertificateFactsOf(leaf.get());
      facts.certificateMatchesHost = (ipLiteral ? X509_check_ip_asc(leaf.get(), host.c_str(), 0)
                                                : X509_check_host(leaf.get(), host.data(), host.size(), 0, nullptr)) == 1;
    }
    const bool verified = SSL_get_verify_result(ssl.get()) == X509_V_OK;
    if (verified && trust.decidedBy) facts.trustStore = trust.decidedBy;
    if (verified && trust.decidedBy == TrustStore::Windows && !trust.verifierRoot.empty()) {
      // The root the system verified the chain up to, which OpenSSL's pool (all of the system's
      // own store) does not hold: one Windows fetched on demand from its public root program.
      const unsigned char* der = trust.verifierRoot.data();
      X509Ptr root(d2i_X509(nullptr, &der, static_cast<long>(trust.verifierRoot.size())), X509_free);
      if (root) {
        facts.chainEnd = ChainEndOf(root.get(), facts.tls.has_value(), cloudRoots, true);
        return;
      }
    }
    if (!verified) {
      // Which root the chain has decides who is at fault, whatever stopped the verification (the name, a date).
      if (auto end = RootOfSentChain(ssl.get(), leaf.get(), SSL_CTX_get_cert_store(ctx), cloudRoots)) {
        facts.chainEnd = std::move(end);
        return;
      }
    }
    STACK_OF(X509)* chain = verified ? SSL_get0_verified_chain(ssl.get()) : SSL_get_peer_cert_chain(ssl.get());
    const int n = chain != nullptr ? sk_X509_num(chain) : 0;
    if (n > 0) facts.chainEnd = ChainEndOf(sk_X509_value(chain, n - 1), verified && facts.tls, cloudRoots);
  };

  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto what = err == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
      if (WaitReady(io, *socket, what, deadline, stop)) continue;
      close(false);
      seen();
      if (stop.stop_requested())
        return fail(Stage::TLSHandshake, base::Error::New("tls: context canceled"), FailureCode::Other);
      attempt.stalled = true;
      return fail(Stage::TLSHandshake, base::Error::New("tls: i/o timeout"), FailureCode::Timeout);
    }
    const HandshakeFailure failure = ClassifyHandshakeFailure(ssl.get(), err);
    seen();
    close(false);
    // Cut before the server's first answer: nothing came back (no certificate, no alert).
    attempt.cutEarly = (failure.code == FailureCode::ConnectionReset || failure.code == FailureCode::Eof) &&
                       !leaf && SSL_get0_peer_certificate(ssl.get()) == nullptr;
    if (failure.code == FailureCode::TlsUnknownAuthority && leaf)
      facts.missingIntermediateRoot =
          MissingIntermediateRoot(leaf.get(), SSL_CTX_get_cert_store(ctx), cloudRoots, options, deadline);
    return fail(failure.stage, base::Error::New("tls: " + failure.reason), failure.code);
  }

  facts.tls = TLSFactsOf(ssl.get());
  if (!leaf) leaf.reset(SSL_get1_peer_certificate(ssl.get()));
  seen();
  if (!leaf) {
    close(true);
    return fail(Stage::Certificate, base::Error::New("tls: server presented no certificate"));
  }
  if (!facts.certificateMatchesHost.value_or(false)) {
    close(true);
    return fail(Stage::Certificate, base::Error::New(fmt::format("tls: certificate is not valid for {}", host)),
                FailureCode::TlsNameMismatch);
  }
  auto details = CertificateDetails(leaf.get());
  close(true);
  outcome.result = CheckResult::Success(std::move(details));
  outcome.facts = facts;
  return attempt;
}

}  // namespace

ProbeOutcome ProbeHTTPS(const std::string& host, std::int64_t port, const HttpsProbeOptions& options) {
  auto ctx = NewClientContext(options);
  if (!ctx) {
    ProbeOutcome outcome;
    outcome.result = CheckResult::Failure(ctx.error());
    outcome.stage = Stage::TLSHandshake;
    outcome.failure = FailureCode::Other;
    outcome.facts = HttpsFacts{};
    return outcome;
  }
  // OpenSSL's verification first; on Windows the system's chain engine for a root OpenSSL lacks.
  TrustFallback trust{options.fallbackVerifier, host, std::nullopt, {}};
  InstallTrustFallback(ctx->get(), &trust);
  const std::vector<std::string> cloudRoots = PemFingerprints(options.embeddedRoot);
  // The bound covers the network only: building the trust pool is local work
  // whose time depends on the size of the system's store.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + options.timeout;
  Attempt first = HandshakeOnce(ctx->get(), host, port, std::nullopt, deadline, options, cloudRoots, trust);
  if (options.stop.stop_requested()) return std::move(first.outcome);
  if (first.cutEarly) {
    // Cut before the server said anything: once more within the budget tells a one-off from a rule that cuts every
    // such connection. The verdict stays the first try's.
    const Attempt again = HandshakeOnce(ctx->get(), host, port, std::nullopt, deadline, options, cloudRoots, trust);
    first.outcome.secondTry = SecondTry{again.outcome.result.ok, again.outcome.Failure(), again.outcome.stage};
    return std::move(first.outcome);
  }
  if (!first.stalled) return std::move(first.outcome);

  // Connected, then silence: the server's first flight (its certificates,
  // the largest packets of the handshake) may be dropped on the way for its
  // size. Once more with small segments, and once more at the normal size,
  // tell: when the first passes and the second stalls again, the size
  // decides, and the path drops large packets. The verdict stays the first
  // try's: a device with the usual segment size fails here.
  SmallSegmentRetry retry;
  retry.segmentSize = options.smallSegmentSize;
  retry.normalSegmentSize = first.segmentSize;
  const Attempt small =
      HandshakeOnce(ctx->get(), host, port, options.smallSegmentSize,
                    std::chrono::steady_clock::now() + options.smallSegmentTimeout, options, cloudRoots, trust);
  retry.supported = !small.segmentUnsupported;
  // The server's flight came through: the handshake completed, or got as far as its certificate.
  retry.succeeded = small.outcome.result.ok || small.outcome.stage == Stage::Certificate;
  if (!options.stop.stop_requested()) {
    const Attempt normal =
        HandshakeOnce(ctx->get(), host, port, std::nullopt,
                      std::chrono::steady_clock::now() + options.smallSegmentTimeout, options, cloudRoots, trust);
    if (!options.stop.stop_requested()) retry.normalSizeStalledAgain = normal.stalled;
  }
  first.outcome.smallSegments = retry;
  return std::move(first.outcome);
}

CheckResult checkHTTPS(const std::string& host, std::int64_t port, const HttpsProbeOptions& options) {
  return ProbeHTTPS(host, port, options).result;
}

}  // namespace checker
