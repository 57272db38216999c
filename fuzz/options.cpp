// Fuzz target: option-string decoding and PKCS#7 unpadding must never crash;
// decoded options and unpadded buffers keep their documented shapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "ovcore/internal/bytesx/bytesx.hpp"
#include "oracle.hpp"

using namespace ovcore::bytesx;

namespace {

using fuzzoracle::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  auto text = DecodeOptionStringFromBytes(in);
  if (text) {
    // The body without its last byte; an exactly-sized option encodes back to the input.
    check(size >= 3 && text->size() == size - 3);
    const size_t l = (size_t{data[0]} << 8) | data[1];
    if (l == size - 2) {
      auto enc = EncodeOptionStringToBytes(*text);
      check(enc.has_value() && *enc == std::vector<uint8_t>(data, data + size));
    }
  } else {
    check(base::Is(text.error(), ErrDecodeOption));
  }

  // The first byte picks a block size (1..256 and some non-positive ones), the rest is the buffer.
  if (size == 0) return 0;
  const int blockSize = int(data[0]) - 8;
  const auto body = in.subspan(1);
  auto unpadded = BytesUnpadPKCS7(body, blockSize);
  if (unpadded) {
    check(!body.empty() && unpadded->size() == body.size() - body.back());
  } else {
    check(base::Is(unpadded.error(), ErrUnpaddingPKCS7));
  }
  if (blockSize > 0 && blockSize <= 255) {
    auto padded = BytesPadPKCS7(body, blockSize);
    check(padded.has_value() && padded->size() % size_t(blockSize) == 0);
    auto back = BytesUnpadPKCS7(*padded, blockSize);
    check(back.has_value() && std::vector<uint8_t>(body.begin(), body.end()) == *back);
  }
  return 0;
}
