// Framing of raw packets over an in-memory connection: sizes, prefixes,
// short streams, and the close-once guard.
#include <gtest/gtest.h>

#include "fake_conn.hpp"
#include "ovcore/internal/networkio/closeonce.hpp"
#include "ovcore/internal/networkio/datagram.hpp"
#include "ovcore/internal/networkio/dialer.hpp"
#include "ovcore/internal/networkio/stream.hpp"
#include "support/asio_run.hpp"

using namespace ovcore::networkio;
using enginetest::FakeConn;
using testsupport::RunAwaitable;
using Bytes = std::vector<uint8_t>;

namespace {

// Drives the coroutine on the given io_context and hands back its result, so the tests can read as
// plain sequential calls. The packet is taken by value, so a caller that passes an lvalue keeps
// its own bytes to compare with later.
base::Status Write(asio::io_context& io, FramingConn& c, Bytes p) {
  return RunAwaitable(io, c.WriteRawPacket(std::move(p)));
}
base::Result<Bytes> Read(asio::io_context& io, FramingConn& c) { return RunAwaitable(io, c.ReadRawPacket()); }

}  // namespace

TEST(Framing, WriteSizeLimitOnBothFramings) {
  struct Case {
    size_t size;
    bool ok;
  };
  for (std::string network : {"udp", "tcp"}) {
    // 65535 is the largest length two prefix bytes can hold, and 65536 is the first that needs a
    // third. Datagrams carry no prefix, yet are held to the same limit.
    for (auto [size, ok] : {Case{0, true}, Case{65535, true}, Case{65536, false}, Case{70000, false}}) {
      SCOPED_TRACE(network + " " + std::to_string(size));
      asio::io_context io;
      auto raw = std::make_shared<FakeConn>(network);
      auto conn = WrapConn(raw);
      Bytes p(size, 0xab);
      auto s = Write(io, *conn, p);
      if (!ok) {
        ASSERT_FALSE(s);
        EXPECT_TRUE(base::Is(s.error(), ErrPacketTooLarge));
        EXPECT_EQ(s.error().Text(), "openvpn: packet too large");
        // The size is checked before anything reaches the connection; a prefix or part of a body
        // already sent would leave a stream peer out of step.
        EXPECT_TRUE(raw->writes.empty());
        continue;
      }
      ASSERT_TRUE(s) << s.error().Text();
      ASSERT_EQ(raw->writes.size(), 1u);  // one write call per packet
      Bytes want = p;
      // The length goes first, high byte before low: 65535 gives ff ff, and an empty packet is
      // still a write of 00 00.
      if (network == "tcp") want.insert(want.begin(), {uint8_t(size >> 8), uint8_t(size)});
      EXPECT_EQ(raw->writes[0], want);
    }
  }
}

// The choice rests on the connection's local network name, and names outside the udp family, such
// as "unix", get the length prefix.
TEST(Framing, WrapChoosesFramingByLocalNetwork) {
  for (auto [network, datagram] : std::vector<std::pair<std::string, bool>>{
           {"udp", true}, {"udp4", true}, {"udp6", true}, {"tcp", false}, {"tcp4", false}, {"unix", false}}) {
    auto conn = WrapConn(std::make_shared<FakeConn>(network));
    EXPECT_EQ(dynamic_cast<datagramConn*>(conn.get()) != nullptr, datagram) << network;
    EXPECT_EQ(dynamic_cast<streamConn*>(conn.get()) != nullptr, !datagram) << network;
    EXPECT_EQ(conn->Network(), network);
  }
}

TEST(Framing, StreamReadsFramesAcrossReadBoundaries) {
  asio::io_context io;
  auto raw = std::make_shared<FakeConn>("tcp");
  // An empty frame, then a 3-byte frame delivered a byte at a time, then a
  // frame whose prefix and body arrive together with the next prefix.
  raw->reads = {{0x00, 0x00}, {0x00}, {0x03}, {'a'}, {'b', 'c', 0x00, 0x01}, {'z'}};
  streamConn conn(raw);
  auto p1 = Read(io, conn);
  ASSERT_TRUE(p1);
  EXPECT_TRUE(p1->empty());
  // The length 00 03 is put together from two chunks and the body from two more. The 00 01 behind
  // 'c' must be kept for the next frame.
  auto p2 = Read(io, conn);
  ASSERT_TRUE(p2);
  EXPECT_EQ(*p2, (Bytes{'a', 'b', 'c'}));
  auto p3 = Read(io, conn);
  ASSERT_TRUE(p3);
  EXPECT_EQ(*p3, (Bytes{'z'}));
  // The script ran out exactly between frames, so this is an ordinary end.
  auto end = Read(io, conn);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "EOF");
}

TEST(Framing, StreamEndingInsideAFrameIsUnexpectedEOF) {
  struct Case {
    const char* name;
    std::deque<Bytes> script;
    const char* want;
  };
  // Only an end before the first prefix byte is a plain EOF. With 00 04 read, four body bytes are
  // owed, so even an end before the first of them counts as unexpected.
  std::vector<Case> cases = {
      {"nothing", {}, "EOF"},
      {"one prefix byte", {{0x00}}, "unexpected EOF"},
      {"prefix only", {{0x00, 0x04}}, "unexpected EOF"},
      {"half a body", {{0x00, 0x04, 1, 2}}, "unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto raw = std::make_shared<FakeConn>("tcp");
    raw->reads = c.script;
    streamConn conn(raw);
    auto r = Read(io, conn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(Framing, ReadErrorsPassUnchanged) {
  const auto broken = base::Error::New("read tcp: connection reset by peer");
  for (std::string network : {"udp", "tcp"}) {
    asio::io_context io;
    auto raw = std::make_shared<FakeConn>(network);
    // With no chunks scripted, the very first read meets this error.
    raw->readEnd = broken;
    auto conn = WrapConn(raw);
    auto r = Read(io, *conn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), broken) << network;
  }
}

TEST(Framing, DatagramReadReturnsExactlyTheDatagram) {
  asio::io_context io;
  auto raw = std::make_shared<FakeConn>("udp");
  // An empty datagram is a packet, not an end. The 65535-byte one must be taken in a single read,
  // since the fake would serve any remainder as the next datagram.
  raw->reads = {Bytes{}, Bytes(65535, 7), Bytes{1, 2}};
  datagramConn conn(raw);
  auto a = Read(io, conn);
  auto b = Read(io, conn);
  auto c = Read(io, conn);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->empty());
  EXPECT_EQ(*b, Bytes(65535, 7));
  EXPECT_EQ(*c, (Bytes{1, 2}));
}

TEST(Framing, CloseActsOnce) {
  auto raw = std::make_shared<FakeConn>("tcp");
  auto conn = WrapConn(raw);
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(conn->Close());
  // The count is of calls that got through to the underlying connection.
  EXPECT_EQ(raw->closes, 1);
}

TEST(Framing, CloseOnceReturnsTheFirstCallsError) {
  struct FailingClose : FakeConn {
    FailingClose() : FakeConn("tcp") {}
    base::Status Close() override { return base::Error::New("close failed"); }
  };
  auto conn = newCloseOnceConn(std::make_shared<FailingClose>());
  auto first = conn->Close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "close failed");
  // The inner Close fails every time, so success here shows that the second call never reached it
  // and that the first error is not repeated.
  EXPECT_TRUE(conn->Close());
}
