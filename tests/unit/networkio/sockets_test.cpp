// The dialer and the network workers over real loopback sockets (127.0.0.1
// and ::1), plus the workers' ways out over an in-memory connection.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "fake_conn.hpp"
#include "ovcore/internal/networkio/dialer.hpp"
#include "ovcore/internal/networkio/service.hpp"
#include "ovcore/internal/workers/handoff.hpp"
#include "support/asio_run.hpp"
#include "support/capture_logger.hpp"
#include "support/udp_refusals.hpp"

using namespace ovcore;
using namespace ovcore::networkio;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using asio::ip::udp;
using testsupport::CaptureLogger;
using testsupport::RunAwaitable;
using enginetest::FakeConn;
using Bytes = std::vector<uint8_t>;

namespace {

std::string HostPort(const asio::ip::address& a, unsigned short port) {
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), port) : fmt::format("{}:{}", a.to_string(), port);
}

// The network workers wired to two test-owned channels, as the tunnel wires
// them: shutdown closes both channels.
struct Harness {
  asio::io_context io;
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  config::Config cfg = config::NewConfig({config::WithLogger(logger)});
  std::shared_ptr<workers::Manager> wm = std::make_shared<workers::Manager>(io.get_executor(), logger);
  workers::Channel<Bytes> muxerToNetwork{io, 0};
  workers::Channel<Bytes> networkToMuxer{io, 0};
  RefusalChannel refusalsToMuxer{io, 1};
  std::shared_ptr<session::Outcome> failure = std::make_shared<session::Outcome>();

  void Start(std::shared_ptr<FramingConn> conn) {
    wm->OnShutdown([this] {
      workers::CloseChannel(muxerToNetwork);
      workers::CloseChannel(networkToMuxer);
      workers::CloseChannel(refusalsToMuxer);
    });
    Service svc;
    svc.MuxerToNetwork = &muxerToNetwork;
    svc.NetworkToMuxer = &networkToMuxer;
    svc.RefusalsToMuxer = &refusalsToMuxer;
    svc.Failure = failure;
    svc.StartWorkers(cfg, wm, std::move(conn));
  }

  // The failure the workers reported, if any.
  std::optional<base::Error> Failure() {
    auto v = failure->WaitUntil(std::chrono::steady_clock::now());
    if (!v || !std::holds_alternative<base::Error>(*v)) return std::nullopt;
    return std::get<base::Error>(*v);
  }
  // The refusal waiting for the muxer, if any.
  std::optional<Refusal> PendingRefusalStamped() {
    std::optional<Refusal> got;
    (void)refusalsToMuxer.try_receive([&](asio::error_code, std::optional<Refusal> r) { got = std::move(r); });
    return got;
  }
  std::optional<base::Error> PendingRefusal() {
    auto r = PendingRefusalStamped();
    if (!r) return std::nullopt;
    return r->err;
  }

  base::Result<std::shared_ptr<FramingConn>> Dial(std::string network, std::string address,
                                                  base::Context ctx = base::Context::Background()) {
    auto dialer = NewDialer(std::make_shared<OSDialer>(), logger);
    return RunAwaitable(io, dialer->DialContext(ctx, std::move(network), std::move(address)));
  }

  // Receives packets from the up worker until the channel closes.
  asio::awaitable<std::vector<Bytes>> CollectUp() {
    std::vector<Bytes> got;
    while (auto p = co_await workers::Receive(networkToMuxer)) got.push_back(std::move(*p));
    co_return got;
  }
};

class SocketsTest : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(SocketsTest, UdpExchangeAndShutdownEndsBlockedRead) {
  Harness h;
  auto loop = asio::ip::make_address(GetParam());
  udp::socket server(h.io, udp::endpoint(loop, 0));
  auto address = HostPort(loop, server.local_endpoint().port());
  auto conn = h.Dial("udp", address);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE(h.logger->has("debug", "networkio: connected to " + address + "/udp"));
  EXPECT_EQ((*conn)->Network(), "udp");
  EXPECT_EQ((*conn)->RemoteAddr(), address);
  h.Start(*conn);

  std::vector<Bytes> up;
  Bytes atServer;
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    Bytes hi = {'h', 'i'};
    bool sent = co_await workers::Send(h.muxerToNetwork, hi);
    EXPECT_TRUE(sent);
    Bytes buf(100);
    udp::endpoint client;
    auto [ec, n] = co_await server.async_receive_from(asio::buffer(buf), client, as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    atServer.assign(buf.begin(), buf.begin() + n);
    // An empty datagram is an empty packet; the next datagram follows normally.
    co_await server.async_send_to(asio::buffer(buf, 0), client, as_tuple(asio::use_awaitable));
    Bytes ok = {'o', 'k'};
    co_await server.async_send_to(asio::buffer(ok), client, as_tuple(asio::use_awaitable));
    for (int i = 0; i < 2; i++) {
      auto p = co_await workers::Receive(h.networkToMuxer);
      if (p) up.push_back(*p);
    }
    // The up worker is now blocked in a read; shutdown closes the connection.
    h.wm->StartShutdown();
  }());
  EXPECT_EQ(h.wm->Running(), 0);
  EXPECT_EQ(atServer, (Bytes{'h', 'i'}));
  EXPECT_EQ(up, (std::vector<Bytes>{{}, {'o', 'k'}}));
  for (auto line : {"networkio: moveUpWorker: started", "networkio: moveDownWorker: started",
                    "networkio: moveUpWorker: worker done", "networkio: moveDownWorker: worker done"})
    EXPECT_TRUE(h.logger->has("debug", line)) << line;
  bool readEnded = false;
  for (auto& m : h.logger->messages("debug")) readEnded |= m.starts_with("networkio: moveUpWorker: ReadRawPacket: ");
  EXPECT_TRUE(readEnded);
  EXPECT_FALSE(h.Failure()) << "a read ended by our own shutdown is not a failure";
  EXPECT_TRUE((*conn)->Close());  // already closed by shutdown: no error
}

// A datagram to a port where nothing listens draws an ICMP "port unreachable",
// which the connected socket reports as "connection refused" on the next read.
// The up worker hands the refusal to the muxer and goes on reading; the
// connection has replaced its socket by a fresh one connected to the same
// address (Wine's socket would receive nothing more), which carries datagrams
// both ways once something listens there.
TEST_P(SocketsTest, UdpRefusalGoesToTheMuxerAndTheConnectionStaysUsable) {
  if (!testsupport::PlatformReportsUdpRefusals()) GTEST_SKIP() << "this platform's sockets do not report refused datagrams";
  Harness h;
  auto loop = asio::ip::make_address(GetParam());
  unsigned short port;
  {
    udp::socket probe(h.io, udp::endpoint(loop, 0));
    port = probe.local_endpoint().port();
  }
  auto conn = h.Dial("udp", HostPort(loop, port));
  ASSERT_TRUE(conn) << conn.error().Text();
  const std::string firstLocal = (*conn)->LocalAddr();
  h.Start(*conn);

  std::optional<base::Error> refusal;
  Bytes atServer;
  std::string serverSawFrom;
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    Bytes first = {'1'};
    co_await workers::Send(h.muxerToNetwork, first);
    auto r = co_await workers::Receive(h.refusalsToMuxer);
    if (r && *r) {
      refusal = (*r)->err;
      EXPECT_EQ((*r)->packetsBefore, 0u) << "nothing was read before it";
    }
    // Now the port is open, and the next datagram arrives.
    udp::socket server(h.io, udp::endpoint(loop, port));
    Bytes second = {'2'};
    co_await workers::Send(h.muxerToNetwork, second);
    Bytes buf(16);
    udp::endpoint client;
    auto [ec, n] = co_await server.async_receive_from(asio::buffer(buf), client, as_tuple(asio::use_awaitable));
    if (!ec) atServer.assign(buf.begin(), buf.begin() + n);
    serverSawFrom = HostPort(client.address(), client.port());
    Bytes answer = {'a'};
    co_await server.async_send_to(asio::buffer(answer), client, as_tuple(asio::use_awaitable));
    auto up = co_await workers::Receive(h.networkToMuxer);
    EXPECT_EQ(up, std::optional<Bytes>(answer));
    EXPECT_EQ(h.wm->Running(), 2) << "neither worker ended";
    h.wm->StartShutdown();
  }());
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(base::Is(*refusal, ErrConnectionRefused));
  EXPECT_EQ(refusal->Text(), fmt::format("read udp {}->{}: Connection refused", firstLocal, HostPort(loop, port)));
  EXPECT_EQ(atServer, Bytes{'2'});
  EXPECT_NE((*conn)->LocalAddr(), firstLocal) << "a fresh socket after the refusal";
  EXPECT_EQ(serverSawFrom, (*conn)->LocalAddr());
  EXPECT_FALSE(h.Failure());
  EXPECT_TRUE(h.logger->has("debug", "networkio: moveUpWorker: ReadRawPacket: " + refusal->Text()));
  EXPECT_EQ(h.wm->Running(), 0);
}

TEST_P(SocketsTest, TcpFramesBothWays) {
  Harness h;
  auto loop = asio::ip::make_address(GetParam());
  tcp::acceptor acceptor(h.io, tcp::endpoint(loop, 0));
  auto address = HostPort(loop, acceptor.local_endpoint().port());
  auto conn = h.Dial("tcp", address);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE(h.logger->has("debug", "networkio: connected to " + address + "/tcp"));
  EXPECT_EQ((*conn)->Network(), "tcp");
  tcp::socket peer = acceptor.accept();
  h.Start(*conn);

  Bytes big(65535);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 7);
  Bytes atServer(2 + big.size());
  std::vector<Bytes> up;
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    bool sent = co_await workers::Send(h.muxerToNetwork, big);
    EXPECT_TRUE(sent);
    co_await asio::async_read(peer, asio::buffer(atServer), as_tuple(asio::use_awaitable));
    // A 0-length frame, then a normal one, in one segment.
    Bytes frames = {0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'};
    co_await asio::async_write(peer, asio::buffer(frames), as_tuple(asio::use_awaitable));
    for (int i = 0; i < 2; i++) {
      auto p = co_await workers::Receive(h.networkToMuxer);
      if (p) up.push_back(*p);
    }
    h.wm->StartShutdown();
  }());
  EXPECT_EQ(h.wm->Running(), 0);
  EXPECT_EQ(atServer[0], 0xff);
  EXPECT_EQ(atServer[1], 0xff);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), atServer.begin() + 2));
  EXPECT_EQ(up, (std::vector<Bytes>{{}, {'a', 'b', 'c'}}));
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocketsTest, ::testing::Values("127.0.0.1", "::1"));

TEST(NetworkWorkers, StreamEndsAreReportedByTheUpWorker) {
  struct Case {
    const char* name;
    Bytes sent;
    std::vector<Bytes> packets;
    const char* error;
  };
  std::vector<Case> cases = {
      {"between frames", {0x00, 0x01, 'q'}, {{'q'}}, "EOF"},
      {"nothing sent", {}, {}, "EOF"},
      {"after one prefix byte", {0x00}, {}, "unexpected EOF"},
      {"mid frame", {0x00, 0x05, 'a', 'b'}, {}, "unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    tcp::acceptor acceptor(h.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto conn = h.Dial("tcp", HostPort(asio::ip::address_v4::loopback(), acceptor.local_endpoint().port()));
    ASSERT_TRUE(conn) << conn.error().Text();
    tcp::socket peer = acceptor.accept();
    asio::write(peer, asio::buffer(c.sent));
    peer.close();
    h.Start(*conn);
    auto got = RunAwaitable(h.io, h.CollectUp());
    EXPECT_EQ(got, c.packets);
    EXPECT_TRUE(h.logger->has("debug", std::string("networkio: moveUpWorker: ReadRawPacket: ") + c.error));
    EXPECT_EQ(h.wm->Running(), 0);  // the read error ended the up worker and so both
    auto failure = h.Failure();
    ASSERT_TRUE(failure) << "the connection died: reported";
    EXPECT_EQ(failure->Text(), c.error);
  }
}

TEST(NetworkWorkers, WriteFailureEndsTheDownWorkerAtInfoLevel) {
  struct Case {
    const char* name;
    size_t size;
    std::optional<base::Error> writeError;
    std::string line;
  };
  std::vector<Case> cases = {
      {"too large", 65536, std::nullopt, "networkio: moveDownWorker: WriteRawPacket: openvpn: packet too large"},
      {"socket error", 10, base::Error::New("write tcp: broken pipe"),
       "networkio: moveDownWorker: WriteRawPacket: write tcp: broken pipe"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto raw = std::make_shared<enginetest::FakeConn>("tcp");
    raw->writeError = c.writeError;
    // Keep the up worker from ending first: it reads one frame and then
    // blocks handing it to the muxer, which nobody reads.
    raw->reads = {{0x00, 0x01, 'x'}};
    h.Start(WrapConn(raw));
    RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
      co_await workers::Send(h.muxerToNetwork, Bytes(c.size, 1));
    }());
    EXPECT_EQ(h.logger->messages("info"), std::vector<std::string>{c.line});
    EXPECT_TRUE(raw->writes.empty());
    EXPECT_EQ(raw->closes, 1);  // shutdown closed the connection
    EXPECT_EQ(h.wm->Running(), 0);
    auto failure = h.Failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ("networkio: moveDownWorker: WriteRawPacket: " + failure->Text(), c.line);
  }
}

// What a read or write error does: ours (Close) ends quietly, a refusal on a
// datagram connection goes to the muxer while the workers go on, everything
// else ends the tunnel and is reported as its failure.
TEST(NetworkWorkers, ErrorsAreReportedUnlessOursOrADatagramRefusal) {
  const auto refused = [](const char* op, const char* network) {
    return base::Error::Wrapping(fmt::format("{} {} 127.0.0.1:1->127.0.0.1:2: Connection refused", op, network),
                                 {ErrConnectionRefused});
  };
  const auto reset = base::Error::New("read tcp 127.0.0.1:1->127.0.0.1:2: Connection reset by peer");
  struct Case {
    const char* name;
    std::string network;
    std::optional<base::Error> readError;   // the first read's error
    std::optional<base::Error> writeError;  // every write's error
    bool goesOn;                            // both workers still run
    std::optional<std::string> refusal;     // what the muxer was handed
    std::optional<std::string> failure;     // what was reported
  };
  std::vector<Case> cases = {
      {"udp read refused", "udp", refused("read", "udp"), std::nullopt, true,
       "read udp 127.0.0.1:1->127.0.0.1:2: Connection refused", std::nullopt},
      {"udp write refused", "udp", std::nullopt, refused("write", "udp"), true,
       "write udp 127.0.0.1:1->127.0.0.1:2: Connection refused", std::nullopt},
      {"tcp read refused", "tcp", refused("read", "tcp"), std::nullopt, false, std::nullopt,
       "read tcp 127.0.0.1:1->127.0.0.1:2: Connection refused"},
      {"tcp reset", "tcp", reset, std::nullopt, false, std::nullopt, reset.Text()},
      {"udp read ended by our close", "udp", FakeConn::ClosedError(), std::nullopt, false, std::nullopt, std::nullopt},
      {"tcp write ended by our close", "tcp", std::nullopt, FakeConn::ClosedError(), false, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto raw = std::make_shared<FakeConn>(c.network);
    if (c.readError) raw->readErrors = {*c.readError};
    raw->blockAtEnd = true;
    raw->writeError = c.writeError;
    h.Start(WrapConn(raw));
    h.io.poll();
    // Two packets down: a refused write drops its packet and the worker takes the next.
    for (int i = 0; i < 2; i++) {
      (void)h.muxerToNetwork.try_send(asio::error_code{}, Bytes{uint8_t(i)});
      h.io.poll();
    }
    EXPECT_EQ(h.wm->Running(), c.goesOn ? 2 : 0);
    auto refusal = h.PendingRefusal();
    EXPECT_EQ(refusal ? std::optional<std::string>(refusal->Text()) : std::nullopt, c.refusal);
    auto failure = h.Failure();
    EXPECT_EQ(failure ? std::optional<std::string>(failure->Text()) : std::nullopt, c.failure);
    EXPECT_TRUE(h.logger->messages("info").empty() || c.failure) << "a write error not reported is not logged at info";
    h.wm->StartShutdown();
    h.io.restart();
    h.io.run();
    EXPECT_EQ(h.wm->Running(), 0);
    EXPECT_EQ(h.Failure() ? std::optional<std::string>(h.Failure()->Text()) : std::nullopt, c.failure)
        << "nothing more is reported at shutdown";
  }
}

// Each refusal carries the number of packets read before it, so that the
// muxer can order it among the packets it takes from the other channel. Of a
// refusal and one still pending, the one after more packets is kept, else the
// pending one.
TEST(NetworkWorkers, RefusalsCarryThePacketsReadBeforeThem) {
  Harness h;
  auto raw = std::make_shared<FakeConn>("udp");
  raw->reads = {{'a'}, {'b'}};
  raw->blockAtEnd = true;
  raw->writeError = base::Error::Wrapping("write udp 127.0.0.1:1->127.0.0.1:2: Connection refused", {ErrConnectionRefused});
  h.Start(WrapConn(raw));
  h.io.poll();  // 'a' read; the up worker waits to hand it up
  auto writeRefused = [&] {
    (void)h.muxerToNetwork.try_send(asio::error_code{}, Bytes{'x'});
    h.io.poll();
  };
  writeRefused();
  writeRefused();  // the same count: the pending refusal stays
  auto first = h.PendingRefusalStamped();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packetsBefore, 1u);
  writeRefused();
  // The muxer takes 'a'; 'b' is read.
  std::optional<Bytes> up;
  (void)h.networkToMuxer.try_receive([&](asio::error_code, Bytes b) { up = std::move(b); });
  EXPECT_EQ(up, std::optional<Bytes>(Bytes{'a'}));
  h.io.poll();
  writeRefused();  // after more packets: it replaces the pending one
  auto second = h.PendingRefusalStamped();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->packetsBefore, 2u);
  EXPECT_FALSE(h.PendingRefusalStamped());
  EXPECT_EQ(h.wm->Running(), 2);
  h.wm->StartShutdown();
  h.io.restart();
  h.io.run();
  EXPECT_EQ(h.wm->Running(), 0);
}

TEST(NetworkWorkers, ShutdownEndsWorkersBlockedOnHandOvers) {
  Harness h;
  auto raw = std::make_shared<enginetest::FakeConn>("udp");
  raw->reads = {{'p'}};
  h.Start(WrapConn(raw));
  h.io.poll();  // the up worker reads 'p' and blocks handing it up; the down worker waits for input
  ASSERT_EQ(h.wm->Running(), 2);
  h.wm->StartShutdown();
  h.io.restart();
  h.io.run();
  EXPECT_EQ(h.wm->Running(), 0);
  EXPECT_EQ(raw->closes, 1);
  for (auto& m : h.logger->messages("debug")) EXPECT_FALSE(m.starts_with("networkio: moveUpWorker: ReadRawPacket"));
}

TEST(Dialer, RefusedPortReturnsTheDialErrorAndLogsIt) {
  Harness h;
  unsigned short port;
  {
    tcp::acceptor probe(h.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = probe.local_endpoint().port();
  }
  auto conn = h.Dial("tcp", HostPort(asio::ip::address_v4::loopback(), port));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Text().find("refused"), std::string::npos) << conn.error().Text();
  EXPECT_EQ(h.logger->messages("debug"), std::vector<std::string>{"networkio: dial failed: " + conn.error().Text()});
}

TEST(Dialer, ContextAndAddressErrors) {
  auto cancelled = base::Context::Background();
  cancelled.Cancel();
  auto expired = base::Context::WithDeadline(base::Context::Clock::now() - std::chrono::seconds(1));
  struct Case {
    const char* name;
    std::string network;
    std::string address;
    base::Context ctx;
    std::optional<base::Error> is;
    std::string text;
  };
  std::vector<Case> cases = {
      {"cancelled", "tcp", "127.0.0.1:1194", cancelled, base::ErrCanceled, "dial tcp 127.0.0.1:1194: context canceled"},
      {"expired", "udp", "[::1]:1194", expired, base::ErrDeadlineExceeded,
       "dial udp [::1]:1194: context deadline exceeded"},
      {"no port", "tcp", "127.0.0.1", base::Context::Background(), std::nullopt,
       "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"bare v6", "tcp", "::1:80", base::Context::Background(), std::nullopt,
       "dial tcp ::1:80: address ::1:80: too many colons in address"},
      {"bad port", "tcp", "127.0.0.1:99999", base::Context::Background(), std::nullopt,
       "dial tcp 127.0.0.1:99999: unknown port 99999"},
      {"unknown network", "sctp", "127.0.0.1:1", base::Context::Background(), std::nullopt,
       "dial sctp: unknown network sctp"},
      {"family mismatch", "tcp6", "127.0.0.1:1", base::Context::Background(), std::nullopt,
       "dial tcp6 127.0.0.1:1: no suitable address found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto conn = h.Dial(c.network, c.address, c.ctx);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.text);
    if (c.is) {
      EXPECT_TRUE(base::Is(conn.error(), *c.is));
    }
    EXPECT_TRUE(h.logger->has("debug", "networkio: dial failed: " + c.text));
  }
}

TEST(Dialer, SplitHostPort) {
  struct Case {
    std::string in, host, port;
  };
  for (auto& c : std::vector<Case>{{"a.example:1194", "a.example", "1194"},
                                   {"[::1]:443", "::1", "443"},
                                   {"10.0.0.1:", "10.0.0.1", ""},
                                   {"[fe80::1%lo]:1", "fe80::1%lo", "1"}}) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  for (std::string bad : {"[::1", "[::1]443", "noport"}) EXPECT_FALSE(SplitHostPort(bad)) << bad;
}
