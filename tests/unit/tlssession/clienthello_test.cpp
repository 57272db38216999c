#include <gtest/gtest.h>

#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "harness.hpp"
#include "ovcore/internal/tlssession/errors.hpp"

using namespace ovcore;
using namespace tlstest;

namespace {

// Offsets of the fields that are fresh in every handshake.
constexpr size_t randomAt = 11, sessionIDAt = 44, keyShareKeyAt = 249, freshLen = 32;

bool isFresh(size_t i) {
  for (size_t at : {randomAt, sessionIDAt, keyShareKeyAt})
    if (i >= at && i < at + freshLen) return true;
  return false;
}

std::vector<uint8_t> field(const std::vector<uint8_t>& b, size_t at) {
  return {b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + freshLen)};
}

// The first chunk a fresh client writes.
std::vector<uint8_t> firstChunk() {
  controlPipe p;
  auto cfg = initTLS(std::make_shared<certConfig>(std::make_shared<certPool>(), nullptr));
  EXPECT_TRUE(cfg);
  std::vector<uint8_t> chunk;
  asio::co_spawn(p.io, [&, cfg = *cfg]() -> asio::awaitable<void> {
    auto r = co_await tlsHandshake(p.clientBio, cfg);
    EXPECT_FALSE(r);  // ended by the close below
  }, asio::detached);
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    auto [ec, c] = co_await p.toServer.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    chunk = std::move(c);
    (void)p.clientBio->Close();
  }, asio::detached);
  p.io.run();
  return chunk;
}

}  // namespace

TEST(ClientHello, TemplateIsTheDocumentedLayout) {
  auto raw = decodeHex(clientHelloTemplateHex);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 281u);
  EXPECT_EQ(clientHelloTemplateHex.size(), 562u);
  auto spec = fingerprintClientHello(*raw);
  ASSERT_TRUE(spec) << spec.error().Text();
  EXPECT_EQ(spec->cipherSuites.size(), 25u);
  EXPECT_EQ(spec->cipherSuites.front(), 0x1302);
  EXPECT_EQ(spec->cipherSuites.back(), 0x00ff);
  EXPECT_EQ(spec->extensionTypes, (std::vector<uint16_t>{11, 10, 22, 23, 13, 43, 45, 51}));
  EXPECT_EQ(spec->groups.size(), 10u);
  EXPECT_EQ(spec->signatureAlgorithms.size(), 20u);
  EXPECT_EQ(spec->supportedVersions, (std::vector<uint16_t>{0x0304, 0x0303, 0x0302, 0x0301}));
  EXPECT_EQ(spec->keyShareGroups, std::vector<uint16_t>{0x001d});
  // The key-share key is the last 32 bytes.
  EXPECT_EQ(keyShareKeyAt + freshLen, raw->size());
}

TEST(ClientHello, FirstChunkIsTheTemplateWithFreshFields) {
  auto tmpl = *decodeHex(clientHelloTemplateHex);
  auto a = firstChunk();
  auto b = firstChunk();
  for (const auto* hello : {&a, &b}) {
    ASSERT_EQ(hello->size(), tmpl.size()) << bytesx::Hex(*hello);
    for (size_t i = 0; i < tmpl.size(); i++) {
      if (!isFresh(i)) {
        ASSERT_EQ((*hello)[i], tmpl[i]) << "byte " << i << " of " << bytesx::Hex(*hello);
      }
    }
  }
  for (size_t at : {randomAt, sessionIDAt, keyShareKeyAt}) {
    SCOPED_TRACE(at);
    EXPECT_NE(field(a, at), field(tmpl, at));
    EXPECT_NE(field(b, at), field(tmpl, at));
    EXPECT_NE(field(a, at), field(b, at));
  }
}

TEST(ClientHello, TemplateErrors) {
  std::string tmpl(clientHelloTemplateHex);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = tmpl;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Adds a server_name extension (type 0) in front of the others.
  auto withSNI = [&] {
    auto raw = *decodeHex(tmpl);
    const std::vector<uint8_t> sni{0x00, 0x00, 0x00, 0x00};
    raw.insert(raw.begin() + 132, sni.begin(), sni.end());
    auto bump = [&](size_t at, size_t width) {
      uint32_t v = 0;
      for (size_t i = 0; i < width; i++) v = v << 8 | raw[at + i];
      v += 4;
      for (size_t i = 0; i < width; i++) raw[at + width - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    };
    bump(3, 2);
    bump(6, 3);
    bump(130, 2);
    return bytesx::Hex(raw);
  };
  struct Case {
    const char* name;
    std::string hex;
    std::string text;
  } cases[] = {
      {"not hex", "16zz", "cannot parrot: cannot decode raw fingerprint: invalid byte: U+007A 'z'"},
      {"odd length", tmpl.substr(1), "cannot parrot: cannot decode raw fingerprint: odd length hex string"},
      {"truncated", tmpl.substr(0, 200), "cannot parrot: fingerprinting failed: truncated record"},
      {"not a handshake", "17" + tmpl.substr(2), "cannot parrot: fingerprinting failed: record type 23 is not handshake"},
      {"unknown group", replaced("01030104", "01030abc"), "cannot parrot: cannot apply spec: group 0x0abc not supported"},
      {"server name", withSNI(), "cannot parrot: cannot apply spec: extension 0 not supported"},
  };
  asio::io_context io;
  auto logger = std::make_shared<testsupport::CaptureLogger>();
  chunkChannel down(io, 1), up(io, 1);
  auto cfg = *initTLS(std::make_shared<certConfig>(std::make_shared<certPool>(), nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = newParrotClient(c.hex, std::make_shared<tlsBio>(&down, &up, logger, io.get_executor()), cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrCannotParrot));
    EXPECT_EQ(r.error().Text(), c.text);
  }
}
