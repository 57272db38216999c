/*
 * Encrypts and decrypts data-channel payloads with AES in CBC or GCM mode through OpenSSL's EVP
 * interface. A suite name is resolved to a cipher object, which makes contexts keyed for one
 * direction; each packet then supplies just its IV, so the key schedule is computed once per
 * context. The one-shot encrypt and decrypt build a context for a single call, and decrypt shares
 * its body with the per-packet path through decryptWith. CBC gives no authentication here, while
 * GCM checks its tag before any plaintext is returned.
 */
#include "ovcore/internal/datachannel/crypto.hpp"

#include "ovcore/config/config.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"

namespace ovcore::datachannel {

using base::Errorf;
using base::Result;
using bytesx::Bytes;

template <size_t N>
void inlineBytes<N>::assign(std::span<const uint8_t> b) {
  // Dropping the old length first makes assign replace the content, where append extends it.
  len_ = 0;
  append(b);
}

template <size_t N>
void inlineBytes<N>::append(std::span<const uint8_t> b) {
  // Checked before the copy, which would otherwise run past buf_. With N = 16, a buffer holding 12
  // bytes takes at most 4 more.
  runtimex::PanicIfFalse(len_ + b.size() <= N, "inlineBytes: too many bytes");
  std::copy(b.begin(), b.end(), buf_.begin() + len_);
  len_ += b.size();
}

// The member bodies live in this source file, so another N used elsewhere would not link without
// its own instantiation here.
template class inlineBytes<16>;

namespace {

// The EVP cipher of an AES key size and mode, fetched once per process:
// an implicit fetch on every initialisation would cost more than sealing a
// small packet.
const EVP_CIPHER* fetchAES(int ksb, std::string_view mode) {
  struct table {
    EVP_CIPHER* c[2][3] = {};
    table() {
      const char* names[2][3] = {{"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
                                 {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"}};
      for (int m = 0; m < 2; m++)
        for (int k = 0; k < 3; k++) c[m][k] = EVP_CIPHER_fetch(nullptr, names[m][k], nullptr);
    }
  };
  // Initialisation of a local static is thread-safe, and the table never frees its ciphers, so the
  // raw pointers handed out stay valid until the process ends.
  static const table t;
  // Mode and key size become table indexes: "gcm" with 32 bytes gives c[1][2], AES-256-GCM. Any
  // other mode or size gives null.
  int m = mode == "cbc" ? 0 : mode == "gcm" ? 1 : -1;
  int k = ksb == 16 ? 0 : ksb == 24 ? 1 : ksb == 32 ? 2 : -1;
  if (m < 0 || k < 0) return nullptr;
  return t.c[m][k];
}

}  // namespace

// The library clears the key schedule as it frees the context.
cipherContext::~cipherContext() { EVP_CIPHER_CTX_free(ctx_); }

Result<std::unique_ptr<cipherContext>> cipherContext::New(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                                         bool encrypt) {
  if (cipher == nullptr) return ErrUnsupportedMode;
  // EVP takes the key as a bare pointer and reads the cipher's full key length, so the size has to
  // be checked here.
  if (key.size() != size_t(EVP_CIPHER_get_key_length(cipher))) return ErrInvalidKeySize;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return base::Error::New("cannot allocate cipher context");
  // Owned from here on, so the error returns below free the context.
  std::unique_ptr<cipherContext> out(new cipherContext(ctx));
  // Sets key and direction with a null IV; each packet supplies its own IV later.
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    return base::Error::New("cannot initialise cipher");
  // Padding is ours (PKCS#7 with the framing rules), never the library's: a
  // library padding block would be written past the end of the output. Set
  // once, it holds for every packet's IV.
  if (EVP_CIPHER_get_mode(cipher) == EVP_CIPH_CBC_MODE && EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)
    return base::Error::New("cannot initialise cipher");
  return out;
}

// The IV must be 12 bytes, GCM's default length in EVP, as its size is not passed on. It must
// never repeat under one key, since reuse breaks GCM's secrecy and authentication.
bool cipherContext::gcmSeal(std::span<const uint8_t> iv, std::span<const uint8_t> aad,
                            std::span<const uint8_t> in, uint8_t* out, uint8_t* tag) {
  int n = 0;
  // Null cipher and key keep the existing key schedule and -1 keeps the direction, so this just
  // starts a new message.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data(), -1) != 1) return false;
  // A null output pointer marks the input as additional authenticated data, which must go in
  // before the text.
  if (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), int(aad.size())) != 1) return false;
  int written = 0;
  if (!in.empty()) {
    if (EVP_CipherUpdate(ctx_, out, &n, in.data(), int(in.size())) != 1) return false;
    written = n;
  }
  if (EVP_CipherFinal_ex(ctx_, out + written, &n) != 1) return false;
  written += n;
  if (size_t(written) != in.size()) return false;
  // The tag exists only after the final call, so it is fetched last.
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, int(gcmTagSize), tag) == 1;
}

// Plaintext is written to `out` before the tag has been checked, so after a false return the
// caller must discard those bytes.
bool cipherContext::gcmOpen(std::span<const uint8_t> iv, std::span<const uint8_t> aad,
                            std::span<const uint8_t> in, std::span<const uint8_t> tag, uint8_t* out) {
  int n = 0;
  // The library reads gcmTagSize bytes through a bare pointer, so a shorter tag would be read past
  // its end.
  if (tag.size() != gcmTagSize) return false;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data(), -1) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), int(aad.size())) != 1) return false;
  int written = 0;
  if (!in.empty()) {
    if (EVP_CipherUpdate(ctx_, out, &n, in.data(), int(in.size())) != 1) return false;
    written = n;
  }
  // The library only reads the expected tag.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, int(gcmTagSize), const_cast<uint8_t*>(tag.data())) != 1)
    return false;
  // This call compares the tags; a changed ciphertext, IV or additional data makes it fail.
  if (EVP_CipherFinal_ex(ctx_, out + written, &n) != 1) return false;
  return size_t(written + n) == in.size();
}

// Encrypts or decrypts according to how the context was made. The IV must have 16 bytes, as its
// length is not checked here.
bool cipherContext::cbcCrypt(std::span<const uint8_t> iv, std::span<const uint8_t> in, uint8_t* out) {
  if (in.size() % 16 != 0) return false;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data(), -1) != 1) return false;
  if (in.empty()) return true;
  // Whole blocks without the library's padding: the update gives them all, and
  // there is nothing left for a final call to add.
  int n = 0;
  if (EVP_CipherUpdate(ctx_, out, &n, in.data(), int(in.size())) != 1) return false;
  return size_t(n) == in.size();
}

// Members are initialised in declaration order, not in the order written here: evp_ reads ksb_ and
// mode_, so both must stay declared before it.
dataCipherAES::dataCipherAES(int ksb, ::ovcore::datachannel::cipherMode mode)
    : ksb_(ksb),
      mode_(std::move(mode)),
      evp_(fetchAES(ksb_, mode_)),
      cbc_(mode_ == "cbc"),
      gcm_(mode_ == "gcm"),
      blockSize_((cbc_ || gcm_) ? 16 : 0) {}

Result<std::unique_ptr<cipherContext>> dataCipherAES::newContext(std::span<const uint8_t> key, bool encrypt) const {
  // A lower bound only: a longer key, such as a 64-byte slot, is accepted and cut below.
  if (key.size() < size_t(ksb_)) return ErrInvalidKeySize;
  if (!cbc_ && !gcm_) return ErrUnsupportedMode;
  // A size that passed the cipher checks but is no AES key size (e.g. 72 bits).
  if (evp_ == nullptr) return Errorf(ErrInvalidKeySize, "{}: {}", ErrInvalidKeySize.Text(), ksb_);
  return cipherContext::New(evp_, key.first(size_t(ksb_)), encrypt);
}

// Computes a fresh key schedule on each call; the per-packet path avoids that by keeping a
// context.
Result<Bytes> dataCipherAES::encrypt(std::span<const uint8_t> key, const plaintextData& data) const {
  auto ctx = newContext(key, true);
  if (!ctx) return ctx.error();
  if (cbc_) {
    if (data.iv.size() != 16)
      return Errorf(ErrCannotEncrypt, "{}: wrong size for iv: {}", ErrCannotEncrypt.Text(), data.iv.size());
    // No padding is added here, so the caller must already have filled the last block.
    if (data.plaintext.size() % 16 != 0) return Errorf(ErrCannotEncrypt, "{}: wrong padding", ErrCannotEncrypt.Text());
    Bytes out(data.plaintext.size());
    if (!(*ctx)->cbcCrypt(data.iv, data.plaintext, out.data())) return base::Wrap(ErrCannotEncrypt, "cbc failed");
    return out;
  }
  // newContext has refused any mode but CBC and GCM, so from here on it is GCM.
  if (data.iv.size() != 12)
    return Errorf(ErrCannotEncrypt, "{}: wrong size for iv: {}", ErrCannotEncrypt.Text(), data.iv.size());
  // The tag follows the ciphertext: 100 bytes of plaintext give 116, with the tag at offset 100.
  Bytes out(data.plaintext.size() + gcmTagSize);
  if (!(*ctx)->gcmSeal(data.iv, data.aead, data.plaintext, out.data(), out.data() + data.plaintext.size()))
    return base::Wrap(ErrCannotEncrypt, "gcm seal failed");
  return out;
}

Result<Bytes> dataCipherAES::decrypt(std::span<const uint8_t> key, const encryptedData& data) const {
  auto ctx = newContext(key, false);
  if (!ctx) return ctx.error();
  return decryptWith(**ctx, data);
}

// The context must come from this cipher's newContext with encrypt false, because the mode is
// taken from the cipher and not from the context.
Result<Bytes> dataCipherAES::decryptWith(cipherContext& ctx, const encryptedData& data) const {
  if (cbc_) {
    if (data.iv.size() != 16)
      return Errorf(ErrCannotDecrypt, "{}: wrong size for iv: {}", ErrCannotDecrypt.Text(), data.iv.size());
    const auto ct = data.ciphertext;
    if (ct.size() % 16 != 0)
      return Errorf(ErrCannotDecrypt, "{}: ciphertext is not a whole number of blocks ({} bytes)",
                    ErrCannotDecrypt.Text(), ct.size());
    Bytes out(ct.size());
    if (!ctx.cbcCrypt(data.iv.span(), ct, out.data())) return base::Wrap(ErrCannotDecrypt, "cbc failed");
    // Only the last byte decides the padding, and it is at most one block, so
    // the unpadding of the last block alone tells what to cut, without a copy
    // of the whole plaintext.
    const size_t last = out.size() >= 16 ? out.size() - 16 : 0;
    // For 48 bytes, last is 32. If the final block ends in five padding bytes, tail has 11 bytes
    // and the result is cut to 43.
    auto tail = bytesx::BytesUnpadPKCS7(std::span<const uint8_t>(out).subspan(last), 16);
    if (!tail) return tail.error();
    out.resize(last + tail->size());
    return out;
  }
  if (data.iv.size() != 12)
    return Errorf(ErrCannotDecrypt, "{}: wrong size for iv: {}", ErrCannotDecrypt.Text(), data.iv.size());
  std::span<const uint8_t> ct = data.ciphertext;
  std::span<const uint8_t> tag = data.tag;
  // Without a separate tag, the last 16 bytes of the ciphertext are the tag: 116 bytes split into
  // 100 of text and 16 of tag.
  if (tag.empty()) {
    if (ct.size() < gcmTagSize) {
      stdLogPrintln(fmt::format("gdm decryption failed: {}", ErrMessageAuthentication.Text()));
      return ErrMessageAuthentication;
    }
    // Must come before ct is shortened, or the tag would be taken from the text.
    tag = ct.last(gcmTagSize);
    ct = ct.first(ct.size() - gcmTagSize);
  }
  Bytes out(ct.size());
  // On failure `out` is dropped with the return, so unverified plaintext never reaches the caller.
  if (!ctx.gcmOpen(data.iv.span(), data.aead.span(), ct, tag, out.data())) {
    stdLogPrintln(fmt::format("gdm decryption failed: {}", ErrMessageAuthentication.Text()));
    return ErrMessageAuthentication;
  }
  return out;
}

Result<std::shared_ptr<dataCipher>> newDataCipherFromCipherSuite(std::string_view suite) {
  struct row {
    std::string_view suite;
    int bits;
    std::string_view mode;
  };
  static constexpr row table[] = {
      {"AES-128-CBC", 128, "cbc"}, {"AES-192-CBC", 192, "cbc"}, {"AES-256-CBC", 256, "cbc"},
      {"AES-128-GCM", 128, "gcm"}, {"AES-256-GCM", 256, "gcm"},
  };
  // Table sizes are in bits; newDataCipher turns them into bytes. AES-192-GCM has no row, so that
  // name is refused although fetchAES knows the cipher.
  for (const auto& r : table)
    if (r.suite == suite) return newDataCipher("aes", r.bits, r.mode);
  return ErrUnsupportedCipher;
}

Result<std::shared_ptr<dataCipher>> newDataCipher(std::string_view name, int bits, std::string_view mode) {
  // This range also admits sizes AES lacks: 72 bits passes here as 9 bytes, and the error appears
  // when newContext finds no EVP cipher.
  if (bits % 8 != 0 || bits < 64 || bits > 512)
    return Errorf(ErrInvalidKeySize, "{}: {}", ErrInvalidKeySize.Text(), bits);
  if (name != "aes") return base::Wrap(ErrUnsupportedCipher, name);
  if (mode != "cbc" && mode != "gcm") return base::Wrap(ErrUnsupportedMode, mode);
  return std::shared_ptr<dataCipher>(std::make_shared<dataCipherAES>(bits / 8, std::string(mode)));
}

void stdLogPrintln(std::string_view msg) { config::StdErrLog(msg); }

}  // namespace ovcore::datachannel
