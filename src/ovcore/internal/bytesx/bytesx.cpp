/*
 * Converts between raw bytes and the protocol's small encodings, reporting bad input as a
 * base::Result error rather than by exception. The option string and PKCS#7 functions come in
 * pairs, one building what the other takes apart. Reader keeps a position in a view it does not
 * own; its ReadByte and the free ReadUint32 both go through ReadFull, so the end-of-data rules are
 * decided in one place.
 */
#include "ovcore/internal/bytesx/bytesx.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "ovcore/internal/runtimex/runtimex.hpp"
#include "shared/hex.hpp"

namespace ovcore::bytesx {

using base::Errorf;
using base::Result;

Result<Bytes> GenRandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return base::Error::New(buf);
  }
  return out;
}

Result<Bytes> EncodeOptionStringToBytes(std::string_view text) {
  // The length field counts the trailing zero, so 65534 characters give 65535, the most two bytes
  // can hold.
  if (text.size() >= 65535) return Errorf(ErrEncodeOption, "{}:{}", ErrEncodeOption.Text(), "string too large");
  Bytes out;
  out.reserve(text.size() + 3);
  // "abc" has l = 4 and becomes 00 04 61 62 63 00.
  const size_t l = text.size() + 1;
  out.push_back(uint8_t(l >> 8));
  out.push_back(uint8_t(l));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

Result<std::string> DecodeOptionStringFromBytes(std::span<const uint8_t> b) {
  if (b.size() < 2) return Errorf(ErrDecodeOption, "{}: expected at least two bytes", ErrDecodeOption.Text());
  const size_t l = (size_t{b[0]} << 8) | b[1];
  auto body = b.subspan(2);
  if (l > body.size())
    return Errorf(ErrDecodeOption, "{}: got {}, expected {}", ErrDecodeOption.Text(), body.size(), l);
  // Together with the check above, this keeps l between 1 and the body size, so body[l - 1] below
  // neither wraps around nor reads past the end.
  if (body.empty() || l == 0)
    return Errorf(ErrDecodeOption, "{}: zero length encoded option is not possible: {}", ErrDecodeOption.Text(),
                  "we need at least one byte for the trailing \\0");
  if (body[l - 1] != 0) return Errorf(ErrDecodeOption, "{}: missing trailing \\0", ErrDecodeOption.Text());
  return std::string(body.begin(), body.end() - 1);
}

Result<Bytes> BytesPadPKCS7(std::span<const uint8_t> b, int blockSize) {
  runtimex::PanicIfTrue(blockSize <= 0, "blocksize cannot be negative or zero");
  if (blockSize <= 0) return ErrPaddingPKCS7;  // only reached with a non-stopping Panic()
  if (blockSize > 255) return ErrPaddingPKCS7;
  // p runs from 1 to blockSize, never 0: with blocks of 16, 5 bytes get 11 more and 16 bytes get
  // 16 more. Unpadding can therefore rely on a last byte that tells the length.
  const size_t p = size_t(blockSize) - b.size() % size_t(blockSize);
  Bytes out;
  out.reserve(b.size() + p);
  out.assign(b.begin(), b.end());
  out.insert(out.end(), p, uint8_t(p));
  return out;
}

Result<Bytes> BytesUnpadPKCS7(std::span<const uint8_t> b, int blockSize) {
  const auto& E = ErrUnpaddingPKCS7;
  if (blockSize > 255) return Errorf(E, "{}: blockSize too large", E.Text());
  if (b.empty()) return Errorf(E, "{}: passed empty buffer", E.Text());
  const size_t p = b.back();
  if (p == 0) return Errorf(E, "{}: padding size cannot be zero", E.Text());
  if (p > size_t(blockSize)) return Errorf(E, "{}: padding size cannot be larger than blockSize", E.Text());
  // The last byte comes from decrypted network data: a buffer shorter than the
  // padding it announces is bad input, reported as an error.
  if (p > b.size()) return Errorf(E, "{}: off is out of bounds", E.Text());
  return Bytes(b.begin(), b.end() - static_cast<std::ptrdiff_t>(p));
}

Result<std::span<const uint8_t>> Reader::ReadFull(size_t n) {
  if (Remaining() == 0 && n > 0) return ErrEOF;
  if (Remaining() < n) {
    // A short read uses up what was left, so the next read of one or more bytes reports ErrEOF.
    // Reading zero bytes succeeds even at the end.
    pos_ = data_.size();
    return ErrUnexpectedEOF;
  }
  // The result is a view into the caller's data, valid only as long as that data lives.
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<uint8_t> Reader::ReadByte() {
  auto r = ReadFull(1);
  if (!r) return r.error();
  return (*r)[0];
}

Result<uint32_t> ReadUint32(Reader& r) {
  auto b = r.ReadFull(4);
  if (!b) return b.error();
  return LoadUint32(b->data());
}

void WriteUint32(Bytes& buf, uint32_t v) {
  buf.push_back(uint8_t(v >> 24));
  buf.push_back(uint8_t(v >> 16));
  buf.push_back(uint8_t(v >> 8));
  buf.push_back(uint8_t(v));
}

void WriteUint24(Bytes& buf, uint32_t v) {
  buf.push_back(uint8_t(v >> 16));
  buf.push_back(uint8_t(v >> 8));
  buf.push_back(uint8_t(v));
}

std::vector<std::string_view> SplitString(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    // "a,,b" gives "a", "" and "b"; an empty text gives one empty part, so the result is never
    // empty.
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::string Hex(std::span<const uint8_t> b) { return shared::Hex(b); }

}  // namespace ovcore::bytesx
