#pragma once
// Byte-level encodings of the protocol outside the packet header: length-prefixed
// option strings, PKCS#7 padding, big-endian numbers and secure random bytes.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ovcore::bytesx {

using Bytes = std::vector<uint8_t>;

inline const base::Error ErrEncodeOption = base::Error::New("can't encode option");
inline const base::Error ErrDecodeOption = base::Error::New("can't decode option");
inline const base::Error ErrPaddingPKCS7 = base::Error::New("PKCS#7 padding error");
inline const base::Error ErrUnpaddingPKCS7 = base::Error::New("PKCS#7 unpadding error");
// Short-read conditions of a byte reader.
inline const base::Error ErrEOF = base::Error::New("EOF");
inline const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");

// n bytes from OpenSSL's CSPRNG (RAND_bytes), or the library's error (the
// caller discards the bytes then).
base::Result<Bytes> GenRandomBytes(size_t n);

// Two-byte big-endian length (text length + 1), the text, a zero byte.
// Texts of 65535 bytes or more fail with "can't encode option:string too large".
base::Result<Bytes> EncodeOptionStringToBytes(std::string_view text);
// The inverse. Errors wrap ErrDecodeOption: "expected at least two bytes",
// "got <body length>, expected <L>" (body shorter than L), "zero length encoded
// option is not possible: ..." and "missing trailing \0". A body longer than L
// is accepted: the result is then the body without its last byte (it holds the
// 0x00 at L-1 and what follows it, except the final byte).
base::Result<std::string> DecodeOptionStringFromBytes(std::span<const uint8_t> b);

// Appends p = blockSize - len%blockSize bytes of value p (a whole block when
// the input is already aligned). blockSize <= 0 is a programming error that
// stops with "blocksize cannot be negative or zero"; above 255 returns
// ErrPaddingPKCS7 itself.
base::Result<Bytes> BytesPadPKCS7(std::span<const uint8_t> b, int blockSize);
// Removes the padding announced by the last byte (only that byte is examined).
// Errors wrap ErrUnpaddingPKCS7: "blockSize too large" (above 255), "passed
// empty buffer", "padding size cannot be zero", "padding size cannot be larger
// than blockSize", and "off is out of bounds" when the announced padding is
// longer than the buffer.
base::Result<Bytes> BytesUnpadPKCS7(std::span<const uint8_t> b, int blockSize);

// A forward-only reader over a byte view.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  size_t Remaining() const { return data_.size() - pos_; }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }
  // Exactly n bytes: "EOF" when none is left, "unexpected EOF" when too few.
  base::Result<std::span<const uint8_t>> ReadFull(size_t n);
  base::Result<uint8_t> ReadByte();

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Reads exactly 4 bytes as a big-endian number ("EOF" / "unexpected EOF").
base::Result<uint32_t> ReadUint32(Reader& r);
// Appends v as 4 big-endian bytes.
void WriteUint32(Bytes& buf, uint32_t v);
// Low 24 bits of v, big-endian; the top byte is dropped.
void WriteUint24(Bytes& buf, uint32_t v);

inline uint32_t LoadUint32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void StoreUint32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

// Splits the text at every `sep`: n separators give n + 1 parts, and adjacent
// separators give empty parts (the option strings of the protocol are split
// this way). The parts are views of `s`.
std::vector<std::string_view> SplitString(std::string_view s, char sep);

// Lower-case hex of the bytes, no separators ("%x"): shared::Hex.
std::string Hex(std::span<const uint8_t> b);

}  // namespace ovcore::bytesx
