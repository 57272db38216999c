/*
 * Builds an OpenSSL client whose ClientHello follows a hex template, and runs it over a tlsBio.
 * newParrotClient decodes the template, parses it into a clientHelloSpec and translates that into
 * SSL_CTX settings. sslStream then moves bytes between OpenSSL's two memory BIOs and the bio, so
 * OpenSSL itself handles no socket. During the handshake the server's certificates go to the
 * verifier that initTLS placed in the tlsConfig, and a refusal is stored in the stream so that the
 * caller sees its reason.
 */
#include "ovcore/internal/tlssession/tlshandshake.hpp"

#include <algorithm>
#include <array>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "ovcore/internal/runtimex/runtimex.hpp"
#include "ovcore/internal/tlssession/errors.hpp"

namespace ovcore::tlssession {

using base::Result;
using base::Status;

// Record header, handshake header, client version, random, session id, 25
// suites, compression, then ec_point_formats, supported_groups,
// encrypt_then_mac, extended_master_secret, signature_algorithms,
// supported_versions, psk_key_exchange_modes and key_share.
const std::string_view clientHelloTemplateHex =
    "1603010114"
    "010001100303"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "20"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0032"
    "130213031301c02cc030009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c013003300ff"
    "0100"
    "0095"
    "000b000403000102"
    "000a00160014001d0017001e0019001801000101010201030104"
    "00160000"
    "00170000"
    "000d002a0028040305030603080708080809080a080b080408050806040105010601030303010302040205020602"
    "002b0009080304030303020301"
    "002d00020101"
    "003300260024001d0020"
    "0000000000000000000000000000000000000000000000000000000000000000";

namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit; 'c' gives 99 - 97 + 10 = 12. The -1
// must be ruled out before the value is shifted.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A bounds-checked reader over the hello; every read names what it reads.
class cursor {
 public:
  // Holds a view, not a copy: the bytes must outlive the cursor and whatever is cut from it.
  explicit cursor(std::span<const uint8_t> b) : b_(b) {}
  size_t remaining() const { return b_.size() - pos_; }
  // Checks before advancing, so a failed take leaves the position alone. pos_ therefore stays
  // within b_.size(), which keeps the subtraction in remaining from wrapping.
  Result<std::span<const uint8_t>> take(size_t n, std::string_view what) {
    if (remaining() < n) return base::Error::New(fmt::format("truncated {}", what));
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // Big-endian, as TLS writes its integers: bytes 02 10 give 0x02 << 8 | 0x10 = 528. The width
  // must be at most 4, or high bytes are shifted out of the result.
  Result<uint32_t> number(size_t width, std::string_view what) {
    auto s = take(width, what);
    if (!s) return s.error();
    uint32_t v = 0;
    for (uint8_t x : *s) v = (v << 8) | x;
    return v;
  }
  // A vector with a length prefix of `width` bytes.
  Result<cursor> vec(size_t width, std::string_view what) {
    // Prefix and content are both consumed here, and the returned cursor sees the content alone,
    // so nested parsing cannot run past the vector's end.
    auto n = number(width, what);
    if (!n) return n.error();
    auto s = take(*n, what);
    if (!s) return s.error();
    return cursor(*s);
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

template <class T>
Result<std::vector<T>> list(cursor c, size_t width, std::string_view what) {
  std::vector<T> out;
  // Checked up front so that the loop ends exactly on zero: 5 bytes of 2-byte items are refused
  // before one is read. An empty vector gives an empty list, not an error.
  if (c.remaining() % width != 0) return base::Error::New(fmt::format("odd length of {}", what));
  while (c.remaining() > 0) {
    auto v = c.number(width, what);
    if (!v) return v.error();
    out.push_back(static_cast<T>(*v));
  }
  return out;
}

// Reads an extension body that is one vector (length field of `lenWidth`
// bytes) of items of `itemWidth` bytes into `out`.
template <class T>
Status readVectorOf(cursor& body, size_t lenWidth, size_t itemWidth, std::string_view what, std::vector<T>& out) {
  // body is a reference so that parseExtension can see whether bytes follow the vector. out is
  // replaced only once the whole vector has parsed.
  auto v = body.vec(lenWidth, what);
  if (!v) return v.error();
  auto l = list<T>(*v, itemWidth, what);
  if (!l) return l.error();
  out = *l;
  return base::Ok();
}

// Types 22, 23 and 35 fall to the default: applyClientHelloSpec needs to know only that they are
// present, which extensionTypes records.
Status parseExtension(uint16_t type, cursor body, clientHelloSpec& spec) {
  Status read = base::Ok();
  switch (type) {
    case 11:
      read = readVectorOf(body, 1, 1, "ec_point_formats", spec.pointFormats);
      break;
    case 10:
      read = readVectorOf(body, 2, 2, "supported_groups", spec.groups);
      break;
    case 13:
      read = readVectorOf(body, 2, 2, "signature_algorithms", spec.signatureAlgorithms);
      break;
    case 43:
      read = readVectorOf(body, 1, 2, "supported_versions", spec.supportedVersions);
      break;
    case 45:
      read = readVectorOf(body, 1, 1, "psk_key_exchange_modes", spec.pskModes);
      break;
    case 51: {  // key_share: entries of group and key
      auto v = body.vec(2, "key_share");
      if (!v) return v.error();
      // The key bytes are length-checked and dropped, since OpenSSL makes its own key; the group
      // codes are kept in order.
      while (v->remaining() > 0) {
        auto group = v->number(2, "key_share group");
        if (!group) return group.error();
        auto key = v->vec(2, "key_share key");
        if (!key) return key.error();
        spec.keyShareGroups.push_back(static_cast<uint16_t>(*group));
      }
      break;
    }
    default:
      return base::Ok();  // kept as its type only; applying decides
  }
  if (!read) return read.error();
  // A 5-byte body whose 1-byte prefix says 3 leaves 1 byte over and is refused.
  if (body.remaining() != 0) return base::Error::New(fmt::format("trailing bytes in extension {}", type));
  return base::Ok();
}

// OpenSSL's names for the signature algorithms it can offer.
const char* sigalgName(uint16_t code) {
  switch (code) {
    case 0x0403: return "ECDSA+SHA256";
    case 0x0503: return "ECDSA+SHA384";
    case 0x0603: return "ECDSA+SHA512";
    case 0x0807: return "ed25519";
    case 0x0808: return "ed448";
    case 0x0809: return "rsa_pss_pss_sha256";
    case 0x080a: return "rsa_pss_pss_sha384";
    case 0x080b: return "rsa_pss_pss_sha512";
    case 0x0804: return "rsa_pss_rsae_sha256";
    case 0x0805: return "rsa_pss_rsae_sha384";
    case 0x0806: return "rsa_pss_rsae_sha512";
    case 0x0401: return "RSA+SHA256";
    case 0x0501: return "RSA+SHA384";
    case 0x0601: return "RSA+SHA512";
    case 0x0303: return "ECDSA+SHA224";
    case 0x0301: return "RSA+SHA224";
    case 0x0302: return "DSA+SHA224";
    case 0x0402: return "DSA+SHA256";
    case 0x0502: return "DSA+SHA384";
    case 0x0602: return "DSA+SHA512";
    case 0x0201: return "RSA+SHA1";
    case 0x0203: return "ECDSA+SHA1";
    case 0x0202: return "DSA+SHA1";
    default: return nullptr;
  }
}

const char* groupName(uint16_t code) {
  switch (code) {
    case 0x001d: return "x25519";
    case 0x0017: return "P-256";
    case 0x001e: return "x448";
    case 0x0019: return "P-521";
    case 0x0018: return "P-384";
    case 0x0100: return "ffdhe2048";
    case 0x0101: return "ffdhe3072";
    case 0x0102: return "ffdhe4096";
    case 0x0103: return "ffdhe6144";
    case 0x0104: return "ffdhe8192";
    default: return nullptr;
  }
}

// The order in which OpenSSL 3 writes the client extensions it can send here.
constexpr std::array<uint16_t, 9> opensslExtensionOrder = {11, 10, 35, 22, 23, 13, 43, 45, 51};
// A signalling value in the suite list, not a cipher, so it is checked for its position instead of
// being looked up.
constexpr uint16_t renegotiationSCSV = 0x00ff;

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ":")); }

// Takes the oldest queued error, then empties the thread's whole queue so that leftovers are not
// blamed on a later call. The fallback serves when nothing is queued.
std::string sslErrorText(std::string_view fallback) {
  unsigned long e = ERR_peek_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? std::string(reason) : fmt::format("OpenSSL error {:#x}", e);
}

std::string versionName(int v) {
  switch (v) {
    case TLS1_VERSION: return "TLSv1";
    case TLS1_1_VERSION: return "TLSv1.1";
    case TLS1_2_VERSION: return "TLSv1.2";
    case TLS1_3_VERSION: return "TLSv1.3";
    default: return fmt::format("{:#06x}", v);
  }
}

// Lists both errors as wrapped, the general ErrHandshakeFailure and the specific cause.
base::Error handshakeFailure(const base::Error& cause) {
  return base::Error::Wrapping(fmt::format("{}: {}", ErrHandshakeFailure.Text(), cause.Text()),
                               {ErrHandshakeFailure, cause});
}

struct ctxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ctxPtr = std::unique_ptr<SSL_CTX, ctxDeleter>;

// The client: a context configured from the template, one connection, and the
// verification of the configuration.
class parrotConn final : public handshaker {
 public:
  // The context must be configured before SSL_new, which copies settings such as the verify mode
  // into the connection. The callback keeps this as a raw pointer, so the object must stay at one
  // address; newParrotClient creates it on the heap.
  parrotConn(ctxPtr ctx, std::shared_ptr<tlsBio> bio, tlsConfig cfg) : ctx_(std::move(ctx)), cfg_(std::move(cfg)) {
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // Replaces OpenSSL's built-in chain check, so verifyCallback decides whether the certificate
    // is accepted.
    SSL_CTX_set_cert_verify_callback(ctx_.get(), &parrotConn::verifyCallback, this);
    stream_ = std::make_unique<sslStream>(SSL_new(ctx_.get()), std::move(bio));
    SSL_set_connect_state(stream_->ssl());
  }

  asio::awaitable<Status> Handshake() override {
    auto s = co_await stream_->Handshake();
    if (!s) co_return handshakeFailure(s.error());
    // Also checked when the server's certificate arrives, before any key
    // exchange; this catches a session that somehow skipped that step.
    if (auto v = checkVersion(); !v) co_return handshakeFailure(v.error());
    co_return base::Ok();
  }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return stream_->Read(buf); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override { return stream_->Write(data); }
  // Closing the bio wakes a Read or Write suspended in the stream, which then fails with
  // ErrClosedConn. No TLS close alert is written first.
  void Close() override { (void)stream_->bio().Close(); }
  // Stays 0 until the handshake has finished; VersionName and CipherName turn that 0 into an empty
  // string.
  int Version() const override { return SSL_is_init_finished(stream_->ssl()) ? SSL_version(stream_->ssl()) : 0; }
  std::string VersionName() const override {
    const int v = Version();
    return v != 0 ? versionName(v) : std::string();
  }
  std::string CipherName() const override {
    if (Version() == 0) return {};
    const SSL_CIPHER* cipher = SSL_get_current_cipher(stream_->ssl());
    const char* name = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : nullptr;
    return name != nullptr ? name : "";
  }

 private:
  // The template may offer versions below cfg_.minVersion, so the minimum is enforced on the
  // server's choice: TLS 1.1 (0x0302) under a minimum of TLS 1.2 (0x0303) is refused here.
  Status checkVersion() const {
    const int v = SSL_version(stream_->ssl());
    if (v < cfg_.minVersion) return base::Wrap(ErrVersionTooOld, versionName(v));
    return base::Ok();
  }

  // Runs inside SSL_do_handshake and returns 1 to accept, 0 to reject. fail first stores the
  // cause, which errorFor later returns in place of OpenSSL's generic verification error.
  static int verifyCallback(X509_STORE_CTX* sctx, void* arg) {
    auto* self = static_cast<parrotConn*>(arg);
    auto fail = [&](base::Error err) {
      self->stream_->setFailure(std::move(err));
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    };
    if (auto v = self->checkVersion(); !v) return fail(v.error());
    std::vector<bytesx::Bytes> raw;
    auto der = [&](X509* x) {
      // The first call only measures. The second moves the pointer it is given past the output,
      // hence the separate p.
      int n = i2d_X509(x, nullptr);
      if (n <= 0) return;
      bytesx::Bytes b(static_cast<size_t>(n));
      unsigned char* p = b.data();
      i2d_X509(x, &p);
      raw.push_back(std::move(b));
    };
    // The leaf must come first in raw, because the verifier takes the front entry as the leaf and
    // the rest as intermediates. The presented list can hold the leaf too, so it is skipped there
    // by pointer.
    X509* leaf = X509_STORE_CTX_get0_cert(sctx);
    if (leaf != nullptr) der(leaf);
    if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(sctx)) {
      for (int i = 0; i < sk_X509_num(presented); i++) {
        X509* x = sk_X509_value(presented, i);
        if (x != leaf) der(x);
      }
    }
    if (leaf == nullptr) return fail(base::Wrap(ErrVerifyChain, "nothing to verify"));
    if (!self->cfg_.verifyPeerCertificate) return 1;
    if (auto s = self->cfg_.verifyPeerCertificate(raw); !s) return fail(s.error());
    return 1;
  }

  ctxPtr ctx_;
  tlsConfig cfg_;
  std::unique_ptr<sslStream> stream_;
};

}  // namespace

// Returns no partial result: "0a1" decodes 0x0a and then fails for its odd length. A bad character
// is reported ahead of an odd length, so "0g1" names 'g'.
Result<bytesx::Bytes> decodeHex(std::string_view hex) {
  bytesx::Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    for (size_t j = i; j < i + 2; j++)
      if (hexValue(hex[j]) < 0)
        return base::Error::New(fmt::format("invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(hex[j]), hex[j]));
    out.push_back(static_cast<uint8_t>(hexValue(hex[i]) << 4 | hexValue(hex[i + 1])));
  }
  if (hex.size() % 2 != 0) {
    if (hexValue(hex.back()) < 0)
      return base::Error::New(fmt::format("invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(hex.back()), hex.back()));
    return base::Error::New("odd length hex string");
  }
  return out;
}

// Unwraps record, handshake message and hello in turn, each from the cursor of the layer around
// it. The spec owns its data, so raw may go once this returns. The random and the session id bytes
// are not kept, because OpenSSL generates its own.
Result<clientHelloSpec> fingerprintClientHello(std::span<const uint8_t> raw) {
  clientHelloSpec spec;
  cursor rec(raw);
  auto type = rec.number(1, "record header");
  if (!type) return type.error();
  if (*type != 22) return base::Error::New(fmt::format("record type {} is not handshake", *type));
  auto rv = rec.number(2, "record header");
  if (!rv) return rv.error();
  spec.recordVersion = static_cast<uint16_t>(*rv);
  auto frag = rec.vec(2, "record");
  if (!frag) return frag.error();
  if (rec.remaining() != 0) return base::Error::New("trailing bytes after the record");

  auto htype = frag->number(1, "handshake header");
  if (!htype) return htype.error();
  if (*htype != 1) return base::Error::New(fmt::format("handshake type {} is not ClientHello", *htype));
  auto hello = frag->vec(3, "ClientHello");
  if (!hello) return hello.error();
  if (frag->remaining() != 0) return base::Error::New("trailing bytes after the ClientHello");

  auto cv = hello->number(2, "client version");
  if (!cv) return cv.error();
  spec.clientVersion = static_cast<uint16_t>(*cv);
  if (auto r = hello->take(32, "random"); !r) return r.error();
  auto sid = hello->vec(1, "session id");
  if (!sid) return sid.error();
  spec.sessionIDLength = sid->remaining();
  auto suites = hello->vec(2, "cipher suites");
  if (!suites) return suites.error();
  auto sl = list<uint16_t>(*suites, 2, "cipher suites");
  if (!sl) return sl.error();
  spec.cipherSuites = *sl;
  auto comp = hello->vec(1, "compression methods");
  if (!comp) return comp.error();
  auto cl = list<uint8_t>(*comp, 1, "compression methods");
  if (!cl) return cl.error();
  spec.compressionMethods = *cl;
  // A hello may end after the compression methods. The spec then lists no extensions, and
  // applyClientHelloSpec refuses it.
  if (hello->remaining() == 0) return spec;
  auto exts = hello->vec(2, "extensions");
  if (!exts) return exts.error();
  if (hello->remaining() != 0) return base::Error::New("trailing bytes after the extensions");
  while (exts->remaining() > 0) {
    auto et = exts->number(2, "extension type");
    if (!et) return et.error();
    auto body = exts->vec(2, "extension body");
    if (!body) return body.error();
    const auto t = static_cast<uint16_t>(*et);
    // Refusing repeats also protects the fields parseExtension fills: a second key_share would
    // append to keyShareGroups, and other repeated lists would overwrite the first.
    if (std::find(spec.extensionTypes.begin(), spec.extensionTypes.end(), t) != spec.extensionTypes.end())
      return base::Error::New(fmt::format("duplicate extension {}", t));
    spec.extensionTypes.push_back(t);
    if (auto s = parseExtension(t, *body, spec); !s) return s.error();
  }
  return spec;
}

// OpenSSL's names for the codes, in order; a code without a name is an error
// that says which `what` OpenSSL cannot offer.
static Result<std::vector<std::string>> namesOf(const std::vector<uint16_t>& codes, const char* (*name)(uint16_t),
                                                std::string_view what) {
  std::vector<std::string> out;
  for (uint16_t code : codes) {
    const char* n = name(code);
    if (n == nullptr) return base::Error::New(fmt::format("{} {:#06x} not supported", what, code));
    out.emplace_back(n);
  }
  return out;
}

// Settings are made as the checks proceed, so after an error ctx is partly configured and must be
// thrown away, as newParrotClient does.
Status applyClientHelloSpec(SSL_CTX* ctx, const clientHelloSpec& spec) {
  if (spec.clientVersion != TLS1_2_VERSION)
    return base::Error::New(fmt::format("client version {:#06x} is not TLS 1.2", spec.clientVersion));
  if (spec.compressionMethods != std::vector<uint8_t>{0}) return base::Error::New("compression must be null only");

  // Extensions: only those OpenSSL can send, in its own fixed order.
  size_t next = 0;
  auto has = [&](uint16_t t) {
    return std::find(spec.extensionTypes.begin(), spec.extensionTypes.end(), t) != spec.extensionTypes.end();
  };
  // The search starts after the previous match, which enforces the order. For 11, 10, 13 the
  // matches are at 0, 1 and 5, so next is 6; a following 22 sits at 3, is not found from 6 on, and
  // is reported as out of order.
  for (uint16_t t : spec.extensionTypes) {
    auto it = std::find(opensslExtensionOrder.begin() + static_cast<std::ptrdiff_t>(next), opensslExtensionOrder.end(), t);
    if (it == opensslExtensionOrder.end()) {
      if (std::find(opensslExtensionOrder.begin(), opensslExtensionOrder.end(), t) != opensslExtensionOrder.end())
        return base::Error::New(fmt::format("extension {} out of order", t));
      return base::Error::New(fmt::format("extension {} not supported", t));
    }
    next = static_cast<size_t>(it - opensslExtensionOrder.begin()) + 1;
  }
  // The groups, signature algorithms, versions and key share configured or compared below come
  // from these four.
  for (uint16_t t : {uint16_t{10}, uint16_t{13}, uint16_t{43}, uint16_t{51}})
    if (!has(t)) return base::Error::New(fmt::format("extension {} is required", t));
  if (has(11) && spec.pointFormats != std::vector<uint8_t>{0, 1, 2})
    return base::Error::New("ec_point_formats must list uncompressed, ansiX962_compressed_prime and _char2");
  // This makes extension 45 mandatory as well, since pskModes is empty without it.
  if (spec.pskModes != std::vector<uint8_t>{1}) return base::Error::New("psk_key_exchange_modes must be psk_dhe_ke only");
  // The emptiness test must come first, as front() on an empty vector is undefined. With groups
  // 0x001d and 0x0017 the key share must be 0x001d alone.
  if (spec.groups.empty() || spec.keyShareGroups != std::vector<uint16_t>{spec.groups.front()})
    return base::Error::New("key_share must hold one entry for the first supported group");

  uint64_t options = SSL_OP_NO_RENEGOTIATION;
  // OpenSSL may send these three unless told otherwise, so each one the spec lacks is switched
  // off.
  if (!has(35)) options |= SSL_OP_NO_TICKET;
  if (!has(22)) options |= SSL_OP_NO_ENCRYPT_THEN_MAC;
  if (!has(23)) options |= SSL_OP_NO_EXTENDED_MASTER_SECRET;
  SSL_CTX_set_options(ctx, options);
  // In compatibility mode OpenSSL puts a 32-byte session id in a TLS 1.3 hello. The mode is on by
  // default, so an empty id needs it cleared.
  if (spec.sessionIDLength == 32) {
    SSL_CTX_set_options(ctx, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
  } else if (spec.sessionIDLength == 0) {
    SSL_CTX_clear_options(ctx, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
  } else {
    return base::Error::New(fmt::format("session id of {} bytes", spec.sessionIDLength));
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  // Versions: a contiguous run from highest to lowest.
  const auto& vs = spec.supportedVersions;
  if (vs.empty()) return base::Error::New("no supported versions");
  // OpenSSL is given two bounds, which cannot express a gap. 0x0304, 0x0303, 0x0302 gives minimum
  // 0x0302 and maximum 0x0304, while 0x0304, 0x0302 fails because 0x0302 is not 0x0304 - 1.
  for (size_t i = 0; i < vs.size(); i++)
    if (vs[i] < TLS1_VERSION || vs[i] > TLS1_3_VERSION || (i > 0 && vs[i] != vs[i - 1] - 1))
      return base::Error::New("supported_versions must be a descending run within TLS 1.0 to 1.3");
  if (SSL_CTX_set_min_proto_version(ctx, vs.back()) != 1 || SSL_CTX_set_max_proto_version(ctx, vs.front()) != 1)
    return base::Error::New(sslErrorText("cannot set version bounds"));

  // Suites: OpenSSL's names for the codes, TLS 1.3 ones apart; the
  // renegotiation SCSV is OpenSSL's own last entry.
  SSL* probe = SSL_new(ctx);
  if (probe == nullptr) return base::Error::New(sslErrorText("cannot create a connection"));
  std::vector<std::string> tls13, tls12;
  // Errors in the loop are stored, not returned, so that probe is freed on every path; a failed
  // status also ends the loop.
  Status suiteStatus = base::Ok();
  for (size_t i = 0; i < spec.cipherSuites.size() && suiteStatus; i++) {
    const uint16_t code = spec.cipherSuites[i];
    if (code == renegotiationSCSV) {
      if (i + 1 != spec.cipherSuites.size()) suiteStatus = base::Error::New("the renegotiation SCSV must come last");
      continue;
    }
    // The lookup takes the code as two bytes in wire order, so 0xc02c becomes c0 2c. A high byte
    // of 0x13 marks a TLS 1.3 suite, which OpenSSL configures through a separate call.
    const unsigned char bytes[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
    const SSL_CIPHER* c = SSL_CIPHER_find(probe, bytes);
    if (c == nullptr) {
      suiteStatus = base::Error::New(fmt::format("cipher suite {:#06x} not supported", code));
      continue;
    }
    ((code >> 8) == 0x13 ? tls13 : tls12).emplace_back(SSL_CIPHER_get_name(c));
  }
  SSL_free(probe);
  if (!suiteStatus) return suiteStatus;
  if (spec.cipherSuites.empty() || spec.cipherSuites.back() != renegotiationSCSV)
    return base::Error::New("the renegotiation SCSV is required");
  // sslErrorText reports the oldest queued error, so anything left from earlier calls must go
  // first.
  ERR_clear_error();
  if (SSL_CTX_set_ciphersuites(ctx, joined(tls13).c_str()) != 1)
    return base::Error::New("TLS 1.3 suites: " + sslErrorText("rejected"));
  if (SSL_CTX_set_cipher_list(ctx, joined(tls12).c_str()) != 1)
    return base::Error::New("cipher list: " + sslErrorText("rejected"));

  // Order matters: the first group is the one OpenSSL makes its key share for, which is why it was
  // compared with keyShareGroups above.
  auto groups = namesOf(spec.groups, groupName, "group");
  if (!groups) return groups.error();
  if (SSL_CTX_set1_groups_list(ctx, joined(*groups).c_str()) != 1)
    return base::Error::New("groups: " + sslErrorText("rejected"));

  auto sigalgs = namesOf(spec.signatureAlgorithms, sigalgName, "signature algorithm");
  if (!sigalgs) return sigalgs.error();
  if (SSL_CTX_set1_sigalgs_list(ctx, joined(*sigalgs).c_str()) != 1)
    return base::Error::New("signature algorithms: " + sslErrorText("rejected"));
  return base::Ok();
}

verifyOptions certVerifyOptionsNoCommonNameCheck() { return verifyOptions{}; }

// The returned function shares ownership of pinner and asks it for the pool on each run, not once
// when it is made. It expects DER certificates, leaf first.
verifyPeerFn customVerifyFactory(std::shared_ptr<const authorityPinner> pinner) {
  return [pinner = std::move(pinner)](const std::vector<bytesx::Bytes>& rawCerts) -> Status {
    auto parse = [](const bytesx::Bytes& der) -> x509Ptr {
      const unsigned char* p = der.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      return x == nullptr ? nullptr : x509Ptr(x, X509_free);
    };
    x509Ptr leaf = rawCerts.empty() ? nullptr : parse(rawCerts.front());
    if (!leaf) {
      ERR_clear_error();
      return base::Wrap(ErrVerifyChain, "nothing to verify");
    }
    const verifyOptions opts = verifyOptionsHook()();
    auto pool = pinner->authority();

    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // Without a pool the store stays empty and the verification below finds no anchor. The store
    // takes its own reference to each certificate.
    if (pool)
      for (const auto& ca : pool->certs) X509_STORE_add_cert(store.get(), ca.get());
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates(
        sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
    // An intermediate that does not parse is left out; if the chain depended on it,
    // X509_verify_cert fails.
    for (size_t i = 1; i < rawCerts.size(); i++)
      if (auto x = parse(rawCerts[i])) {
        // The stack releases its elements when destroyed, and x releases its own reference at the
        // end of this scope, so the stack needs one of its own.
        X509_up_ref(x.get());
        sk_X509_push(intermediates.get(), x.get());
      }
    ERR_clear_error();

    // Declared after leaf, store and intermediates so that it is destroyed before them: the
    // context borrows all three.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1)
      return base::Wrap(ErrVerifyChain, sslErrorText("cannot set up the verifier"));
    X509_STORE_CTX_set_purpose(ctx.get(), opts.purpose);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Every certificate of the pool is a trust anchor, self-signed or not.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // A host name is compared only when dnsName is set. Without currentTime the verifier uses the
    // system clock.
    if (!opts.dnsName.empty()) X509_VERIFY_PARAM_set1_host(param, opts.dnsName.c_str(), opts.dnsName.size());
    if (opts.currentTime) X509_VERIFY_PARAM_set_time(param, *opts.currentTime);
    if (X509_verify_cert(ctx.get()) != 1) {
      // The failure reason lives in ctx, not in the error queue, so clearing the queue does not
      // lose it.
      ERR_clear_error();
      return base::Wrap(ErrVerifyChain, X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    }
    return base::Ok();
  };
}

// A null cfg panics instead of returning an error. The verifier shares ownership of cfg, so the
// tlsConfig may outlive the caller's pointer.
Result<tlsConfig> initTLS(std::shared_ptr<certConfig> cfg) {
  runtimex::PanicIfFalse(cfg != nullptr, "passed nil configuration");
  tlsConfig c;
  c.verifyPeerCertificate = customVerifyFactory(std::move(cfg));
  c.minVersion = TLS1_2_VERSION;
  c.maxVersion = TLS1_3_VERSION;
  return c;
}

// SSL_set_bio hands both BIOs to ssl_, so SSL_free releases them and they must not be freed
// separately. An empty memory BIO asks for a retry, which surfaces as SSL_ERROR_WANT_READ and
// leads the callers to fill.
sslStream::sslStream(SSL* ssl, std::shared_ptr<tlsBio> bio) : ssl_(ssl), bio_(std::move(bio)) {
  runtimex::PanicIfFalse(ssl_ != nullptr, "sslStream without a connection");
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, in_, out_);
}

sslStream::~sslStream() { SSL_free(ssl_); }

// A failure stored by verifyCallback wins over OpenSSL's own. sslErrorText drains the queue, so
// the text can be fetched once per failure.
base::Error sslStream::errorFor(int sslError) {
  if (failure_) return *failure_;
  switch (sslError) {
    case SSL_ERROR_ZERO_RETURN: return base::Error::New("EOF");
    case SSL_ERROR_SYSCALL: return base::Error::New(sslErrorText("unexpected EOF"));
    default: return base::Error::New(sslErrorText(fmt::format("TLS error {}", sslError)));
  }
}

// Sends everything OpenSSL has queued as one chunk, and sends nothing when the queue is empty.
asio::awaitable<Status> sslStream::flush() {
  char* data = nullptr;
  const long n = BIO_get_mem_data(out_, &data);
  if (n <= 0) co_return base::Ok();
  // data points into the BIO's own memory, so it is copied before the reset. The reset must
  // precede the suspension: a later one would discard bytes another call added to out_ while this
  // write waited.
  std::vector<uint8_t> chunk(data, data + n);
  (void)BIO_reset(out_);
  auto w = co_await bio_->Write(chunk);
  if (!w) co_return w.error();
  co_return base::Ok();
}

asio::awaitable<Status> sslStream::fill() {
  // At most 65536 bytes come per call, which fits the int that BIO_write takes; the rest of a
  // longer chunk stays in the bio for the next fill.
  std::vector<uint8_t> buf(1 << 16);
  auto n = co_await bio_->Read(buf);
  if (!n) co_return n.error();
  if (BIO_write(in_, buf.data(), static_cast<int>(*n)) != static_cast<int>(*n))
    co_return base::Error::New("cannot buffer received bytes");
  co_return base::Ok();
}

// The first round writes the ClientHello to out_ and wants input, so flush sends it and fill waits
// for the server. Rounds repeat until OpenSSL reports success, and the last flush still carries
// the client's final message.
asio::awaitable<Status> sslStream::Handshake() {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    std::optional<base::Error> err;
    // Built before flush, because the error queue belongs to the thread and other code may change
    // it during the suspension. It is also returned ahead of a flush error, being the earlier
    // cause.
    if (r != 1 && e != SSL_ERROR_WANT_READ) err = errorFor(e);
    // Whatever OpenSSL wrote goes down, an alert included.
    auto f = co_await flush();
    if (err) co_return *err;
    if (!f) co_return f.error();
    if (r == 1) co_return base::Ok();
    if (auto s = co_await fill(); !s) co_return s.error();
  }
}

// Loops because one fill may bring part of a record or a message without application data. Reading
// can also produce output, such as a key update reply, so flush runs in each round.
asio::awaitable<Result<size_t>> sslStream::Read(std::span<uint8_t> buf) {
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    std::optional<base::Error> err;
    if (r != 1 && e != SSL_ERROR_WANT_READ) err = errorFor(e);
    auto f = co_await flush();
    if (err) co_return *err;
    if (!f) co_return f.error();
    if (r == 1) co_return n;
    if (auto s = co_await fill(); !s) co_return s.error();
  }
}

// There is no loop, since out_ is a memory BIO that grows to take the output. A result other than
// 1 is an error here, SSL_ERROR_WANT_READ included, so call this after Handshake has succeeded.
asio::awaitable<Result<size_t>> sslStream::Write(std::span<const uint8_t> data) {
  ERR_clear_error();
  size_t n = 0;
  const int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
  std::optional<base::Error> err;
  if (r != 1) err = errorFor(SSL_get_error(ssl_, r));
  auto f = co_await flush();
  if (err) co_return *err;
  if (!f) co_return f.error();
  co_return n;
}

// Failures at each stage carry the text of ErrCannotParrot first: an odd-length template gives
// "cannot parrot: cannot decode raw fingerprint: odd length hex string".
Result<std::unique_ptr<handshaker>> newParrotClient(std::string_view templateHex, std::shared_ptr<tlsBio> bio,
                                                    const tlsConfig& cfg) {
  auto raw = decodeHex(templateHex);
  if (!raw)
    return base::Errorf(ErrCannotParrot, "{}: cannot decode raw fingerprint: {}", ErrCannotParrot.Text(), raw.error().Text());
  auto spec = fingerprintClientHello(*raw);
  if (!spec)
    return base::Errorf(ErrCannotParrot, "{}: fingerprinting failed: {}", ErrCannotParrot.Text(), spec.error().Text());
  ctxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx)
    return base::Errorf(ErrCannotParrot, "{}: cannot apply spec: {}", ErrCannotParrot.Text(), sslErrorText("no context"));
  if (auto s = applyClientHelloSpec(ctx.get(), *spec); !s)
    return base::Errorf(ErrCannotParrot, "{}: cannot apply spec: {}", ErrCannotParrot.Text(), s.error().Text());
  return std::unique_ptr<handshaker>(new parrotConn(std::move(ctx), std::move(bio), cfg));
}

Result<std::unique_ptr<handshaker>> parrotTLSFactory(std::shared_ptr<tlsBio> bio, const tlsConfig& cfg) {
  return newParrotClient(clientHelloTemplateHex, std::move(bio), cfg);
}

// Arguments are taken by value so that they live in the coroutine across suspensions. The
// connection is handed over only after Handshake succeeds; otherwise it is destroyed with the
// coroutine.
asio::awaitable<Result<std::unique_ptr<handshaker>>> tlsHandshake(std::shared_ptr<tlsBio> bio, tlsConfig cfg) {
  auto conn = tlsFactoryHook()(std::move(bio), cfg);
  if (!conn) co_return conn.error();
  if (auto s = co_await (*conn)->Handshake(); !s) co_return s.error();
  co_return std::move(*conn);
}

// Refers to a function-local static that gets its default on first use; assigning through the
// reference changes what later calls run. Verifiers already made are affected too, as they read
// this hook on each run.
verifyOptionsFn& verifyOptionsHook() {
  static verifyOptionsFn fn = certVerifyOptionsNoCommonNameCheck;
  return fn;
}
initTLSFn& initTLSHook() {
  static initTLSFn fn = initTLS;
  return fn;
}
// Read on each tlsHandshake call, so a replacement applies from the next connection on.
tlsFactoryFn& tlsFactoryHook() {
  static tlsFactoryFn fn = parrotTLSFactory;
  return fn;
}
tlsHandshakeFn& tlsHandshakeHook() {
  static tlsHandshakeFn fn = tlsHandshake;
  return fn;
}

}  // namespace ovcore::tlssession
