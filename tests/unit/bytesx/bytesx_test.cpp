/*
 * Checks the byte helpers: option strings, PKCS#7 padding, big-endian integers, hex and random
 * bytes, and also the runtimex assertions. Most tests walk a table of cases, with SCOPED_TRACE
 * naming the case that failed, and compare error texts literally, so a reworded message breaks
 * them. Tests of assertions go through PanicMessage, which swaps in a throwing handler for the
 * length of one call; the death test at the end runs with the default handler instead.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ovcore/internal/bytesx/bytesx.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"
#include "support/throwing_panic.hpp"

using namespace ovcore::bytesx;

namespace {

// Joins the parts in order, so that expected values can be written as prefix, body and trailer.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(OptionString, Encode) {
  // The longest text that fits: with the trailing zero it makes 65535 bytes, 0xffff in the
  // two-byte length.
  const std::string max(65534, 'x');
  struct Case {
    std::string name;
    std::string text;
    Bytes want;
  };
  const Case cases[] = {
      {"empty", "", {0x00, 0x01, 0x00}},
      {"abc", "abc", {0x00, 0x04, 0x61, 0x62, 0x63, 0x00}},
      {"embedded zero kept", std::string("a\0b", 3), {0x00, 0x04, 0x61, 0x00, 0x62, 0x00}},
      {"65534 bytes", max, Cat({{0xff, 0xff}, Bytes(max.begin(), max.end()), {0x00}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodeOptionStringToBytes(c.text);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // One byte more already fails, since 65535 plus the trailing zero is 65536, which two bytes
  // cannot express.
  for (size_t n : {size_t{65535}, size_t{70000}}) {
    auto got = EncodeOptionStringToBytes(std::string(n, 'x'));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "can't encode option:string too large");
    // The text and the error kind are checked separately, as callers may match on either.
    EXPECT_TRUE(base::Is(got.error(), ErrEncodeOption));
  }
}

TEST(OptionString, Decode) {
  struct Case {
    std::string name;
    Bytes in;
    // An optional rather than an empty string, because empty text is itself a valid result,
    // encoded as 00 01 00.
    std::optional<std::string> want;  // nullopt: error
    std::string err;
  };
  const std::string pre = "can't decode option: ";
  // The length counts the trailing zero but not its own two bytes: 00 05 followed by four bytes
  // gives "got 4, expected 5". Where six bytes follow a length of 4, the expected text is the
  // first five of them, so the result is not cut at the length.
  const Case cases[] = {
      {"abc", {0x00, 0x04, 0x61, 0x62, 0x63, 0x00}, "abc", ""},
      {"empty text", {0x00, 0x01, 0x00}, "", ""},
      {"body longer than L", {0x00, 0x04, 0x61, 0x62, 0x63, 0x00, 0x7a, 0x7a}, std::string("abc\0z", 5), ""},
      {"nothing", {}, std::nullopt, pre + "expected at least two bytes"},
      {"one byte", {0x00}, std::nullopt, pre + "expected at least two bytes"},
      {"body shorter than L", {0x00, 0x05, 0x61, 0x62, 0x63, 0x00}, std::nullopt, pre + "got 4, expected 5"},
      {"large L", {0xff, 0xff, 0x00}, std::nullopt, pre + "got 1, expected 65535"},
      {"00 00", {0x00, 0x00}, std::nullopt,
       pre + "zero length encoded option is not possible: we need at least one byte for the trailing \\0"},
      {"00 00 00", {0x00, 0x00, 0x00}, std::nullopt,
       pre + "zero length encoded option is not possible: we need at least one byte for the trailing \\0"},
      {"no trailing zero", {0x00, 0x02, 0x61, 0x62}, std::nullopt, pre + "missing trailing \\0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeOptionStringFromBytes(c.in);
    if (c.want) {
      // ASSERT stops the whole test, not just this case, which keeps the dereference below from
      // touching a failed result.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      EXPECT_TRUE(base::Is(got.error(), ErrDecodeOption));
    }
  }
}

TEST(OptionString, RoundTrip) {
  // Covers the shortest text, one with a comma and a space, and one whose length needs both length
  // bytes: 1000 + 1 is 0x03e9.
  for (const std::string& text : std::vector<std::string>{"", "V4,dev-type tun", std::string(1000, 'q')}) {
    auto enc = EncodeOptionStringToBytes(text);
    ASSERT_TRUE(enc);
    auto dec = DecodeOptionStringFromBytes(*enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, text);
  }
}

TEST(PKCS7, Pad) {
  struct Case {
    size_t len;
    int block;
    size_t padLen;
  };
  // The padding is block - len % block, hence never zero: 17 in blocks of 16 leaves 1 over and
  // gets 15, while 16 fits exactly and gets a whole block of 16. 255 is the largest block size
  // whose padding length still fits in a byte.
  const Case cases[] = {{16, 16, 16}, {15, 16, 1}, {0, 16, 16}, {17, 16, 15}, {3, 1, 1}, {0, 255, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << "/" << c.block);
    const Bytes in(c.len, 0xab);
    auto got = BytesPadPKCS7(in, c.block);
    ASSERT_TRUE(got);
    // The padding repeats its own length as the byte value, which is what unpadding reads back.
    EXPECT_EQ(*got, Cat({in, Bytes(c.padLen, uint8_t(c.padLen))}));
    auto back = BytesUnpadPKCS7(*got, c.block);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in);
  }
  // 256 is refused as an ordinary error, unlike the non-positive sizes of the next test, which
  // panic.
  auto tooLarge = BytesPadPKCS7(Bytes{1}, 256);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error(), ErrPaddingPKCS7);
}

TEST(PKCS7, PadWithNonPositiveBlockSizeIsAProgrammingError) {
  for (int block : {0, -1, -16}) {
    EXPECT_EQ(testsupport::PanicMessage([&] { (void)BytesPadPKCS7(Bytes{1, 2}, block); }),
              "blocksize cannot be negative or zero")
        << block;
  }
}

TEST(PKCS7, Unpad) {
  struct Case {
    std::string name;
    Bytes in;
    int block;
    std::optional<size_t> wantLen;
    std::string err;
  };
  const std::string pre = "PKCS#7 unpadding error: ";
  // The last byte gives the padding length and is checked against zero, the block size and the
  // buffer. With block size 0 a padding byte of 1 is already too large, so unpadding returns an
  // error where padding panics.
  const Case cases[] = {
      {"04 04 04 04", Cat({Bytes(12, 0x61), {4, 4, 4, 4}}), 16, 12, ""},
      {"only the last byte is examined", Cat({Bytes(12, 0x61), {0, 0, 0, 4}}), 16, 12, ""},
      {"whole block of padding", Bytes(16, 0x10), 16, 0, ""},
      {"block size too large", Bytes(16, 1), 256, std::nullopt, pre + "blockSize too large"},
      {"empty buffer", {}, 16, std::nullopt, pre + "passed empty buffer"},
      {"zero padding", Bytes(16, 0), 16, std::nullopt, pre + "padding size cannot be zero"},
      {"padding above block size", Cat({Bytes(15, 0), {0x11}}), 16, std::nullopt,
       pre + "padding size cannot be larger than blockSize"},
      {"non-positive block size", {1}, 0, std::nullopt, pre + "padding size cannot be larger than blockSize"},
      // A short buffer announcing more padding than it holds is bad input.
      {"padding longer than buffer", {0x05}, 16, std::nullopt, pre + "off is out of bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BytesUnpadPKCS7(c.in, c.block);
    if (c.wantLen) {
      ASSERT_TRUE(got) << got.error().Text();
      // The result must be the unchanged front of the input: 16 bytes ending in 04 leave the first
      // 12.
      EXPECT_EQ(*got, Bytes(c.in.begin(), c.in.begin() + static_cast<long>(*c.wantLen)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      EXPECT_TRUE(base::Is(got.error(), ErrUnpaddingPKCS7));
    }
  }
}

TEST(Uint, ReadUint32) {
  struct Case {
    Bytes in;
    std::optional<uint32_t> want;
    std::string err;
  };
  // An empty input gives "EOF", while one to three bytes, a number cut short, give "unexpected
  // EOF".
  const Case cases[] = {
      {{0x01, 0x02, 0x03, 0x04}, 0x01020304, ""},
      {{0xff, 0xff, 0xff, 0xff, 0x00}, 0xffffffff, ""},
      {{0x01, 0x02, 0x03}, std::nullopt, "unexpected EOF"},
      {{0x01}, std::nullopt, "unexpected EOF"},
      {{}, std::nullopt, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    Reader r(c.in);
    auto got = ReadUint32(r);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
      // A successful read consumes exactly four bytes, so the five-byte case leaves one.
      EXPECT_EQ(r.Remaining(), c.in.size() - 4);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // Sequential reads: the second read finds nothing left.
  const Bytes two = {0, 0, 0, 1};
  Reader r(two);
  ASSERT_TRUE(ReadUint32(r));
  auto second = ReadUint32(r);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ErrEOF);
}

TEST(Uint, Write) {
  struct Case {
    uint32_t v;
    Bytes w32, w24;
  };
  // The 24-bit form keeps the low three bytes and drops the top one without an error: (1 << 24) +
  // 5 is written as 0, 0, 5.
  const Case cases[] = {
      {0, {0, 0, 0, 0}, {0, 0, 0}},
      {0x01020304, {1, 2, 3, 4}, {2, 3, 4}},
      {(1u << 24) + 5, {0x01, 0, 0, 5}, {0, 0, 5}},
      {0xffffffff, {0xff, 0xff, 0xff, 0xff}, {0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    // The 0xee already in the buffers shows that the writers append and leave earlier content
    // alone.
    Bytes b32 = {0xee}, b24 = {0xee};
    WriteUint32(b32, c.v);
    WriteUint24(b24, c.v);
    EXPECT_EQ(b32, Cat({{0xee}, c.w32}));
    EXPECT_EQ(b24, Cat({{0xee}, c.w24}));
    EXPECT_EQ(LoadUint32(c.w32.data()), c.v);
  }
}

TEST(Hex, LowerCaseWithoutSeparators) {
  EXPECT_EQ(Hex(Bytes{}), "");
  // 0x00 and 0x0f show that a leading zero digit is kept, so a byte always takes two characters.
  EXPECT_EQ(Hex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST(Random, GenRandomBytes) {
  for (size_t n : {size_t{0}, size_t{8}, size_t{48}}) {
    auto b = GenRandomBytes(n);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), n);
  }
  auto a = GenRandomBytes(32), b = GenRandomBytes(32);
  ASSERT_TRUE(a && b);
  // Two equal draws of 32 random bytes would have a chance of 1 in 2^256, so equality means the
  // source repeats itself.
  EXPECT_NE(*a, *b);
}

TEST(Runtimex, Assertions) {
  using namespace ovcore::runtimex;
  using testsupport::PanicMessage;
  // An empty message stands for no panic, which is why the cases that must fire use a non-empty
  // text.
  EXPECT_EQ(PanicMessage([] { PanicIfFalse(false, "boom"); }), "boom");
  EXPECT_EQ(PanicMessage([] { PanicIfFalse(true, "boom"); }), "");
  EXPECT_EQ(PanicMessage([] { PanicIfTrue(true, "bang"); }), "bang");
  EXPECT_EQ(PanicMessage([] { PanicIfTrue(false, "bang"); }), "");
  EXPECT_EQ(PanicMessage([] { PanicOnError(base::Error::New("disk full"), "cannot save"); }),
            "cannot save: disk full");
  EXPECT_EQ(PanicMessage([] { PanicOnError(base::Ok(), "cannot save"); }), "");
}

TEST(RuntimexDeathTest, DefaultPanicAborts) {
  // The statement runs in a child process, so its abort does not end the test program; the second
  // argument is a pattern matched against the child's stderr.
  EXPECT_DEATH(ovcore::runtimex::PanicIfFalse(false, "invariant broken"), "panic: invariant broken");
}
