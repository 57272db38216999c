// The muxer above the network workers, against a scripted server on real
// loopback UDP and TCP sockets: hard resets on the wire, resent until the
// server's reset, which then reaches the reliable transport.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "muxer_harness.hpp"
#include "ovcore/internal/networkio/dialer.hpp"
#include "ovcore/internal/networkio/service.hpp"
#include "support/asio_run.hpp"
#include "support/udp_refusals.hpp"

using namespace ovcore;
using namespace ovcore::model;
using asio::experimental::as_tuple;
using enginetest::Bytes;
using enginetest::MuxHarness;
using testsupport::RunAwaitable;
using namespace std::chrono_literals;

namespace {

// Reads and writes raw packets as the server, over either transport.
struct ScriptedServer {
  virtual ~ScriptedServer() = default;
  virtual asio::awaitable<Bytes> Receive() = 0;
  virtual asio::awaitable<void> Send(Bytes raw) = 0;
};

struct UdpServer final : ScriptedServer {
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint client;
  explicit UdpServer(asio::io_context& io, unsigned short port = 0) : socket(io, {asio::ip::address_v4::loopback(), port}) {}
  asio::awaitable<Bytes> Receive() override {
    Bytes buf(2048);
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), client, as_tuple(asio::use_awaitable));
    buf.resize(ec ? 0 : n);
    co_return buf;
  }
  asio::awaitable<void> Send(Bytes raw) override {
    co_await socket.async_send_to(asio::buffer(raw), client, as_tuple(asio::use_awaitable));
  }
};

struct TcpServer final : ScriptedServer {
  asio::ip::tcp::acceptor acceptor;
  std::optional<asio::ip::tcp::socket> peer;
  explicit TcpServer(asio::io_context& io) : acceptor(io, {asio::ip::address_v4::loopback(), 0}) {}
  asio::awaitable<Bytes> Receive() override {
    uint8_t prefix[2];
    co_await asio::async_read(*peer, asio::buffer(prefix), as_tuple(asio::use_awaitable));
    Bytes buf((prefix[0] << 8) | prefix[1]);
    co_await asio::async_read(*peer, asio::buffer(buf), as_tuple(asio::use_awaitable));
    co_return buf;
  }
  asio::awaitable<void> Send(Bytes raw) override {
    Bytes frame(raw.size() + 2);
    frame[0] = uint8_t(raw.size() >> 8);
    frame[1] = uint8_t(raw.size());
    std::copy(raw.begin(), raw.end(), frame.begin() + 2);
    co_await asio::async_write(*peer, asio::buffer(frame), as_tuple(asio::use_awaitable));
  }
};

class MuxerOverSockets : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(MuxerOverSockets, HandshakeStartWithAScriptedServer) {
  MuxHarness h;
  std::unique_ptr<ScriptedServer> server;
  std::string address;
  if (GetParam() == "udp") {
    auto s = std::make_unique<UdpServer>(h.io);
    address = fmt::format("127.0.0.1:{}", s->socket.local_endpoint().port());
    server = std::move(s);
  } else {
    auto s = std::make_unique<TcpServer>(h.io);
    address = fmt::format("127.0.0.1:{}", s->acceptor.local_endpoint().port());
    server = std::move(s);
  }
  auto dialer = networkio::NewDialer(std::make_shared<networkio::OSDialer>(), h.logger);
  auto conn = RunAwaitable(h.io, dialer->DialContext(base::Context::Background(), GetParam(), address));
  ASSERT_TRUE(conn) << conn.error().Text();
  if (auto* tcp = dynamic_cast<TcpServer*>(server.get())) tcp->peer.emplace(tcp->acceptor.accept());

  // Network I/O below the muxer, as the tunnel wires them.
  networkio::Service net;
  net.MuxerToNetwork = &h.muxerToNetwork;
  net.NetworkToMuxer = &h.networkToMuxer;
  net.RefusalsToMuxer = &h.refusalsToMuxer;
  net.Failure = std::shared_ptr<session::Outcome>(h.sm, &h.sm->outcome());
  net.StartWorkers(h.cfg, h.wm, *conn);
  h.Start(5ms, /*drainNetwork=*/false);
  ASSERT_TRUE(h.hardReset.try_send(asio::error_code{}, true));

  std::vector<Packet> fromClient;
  std::optional<Notification> note;
  std::optional<Packet> atReliable;
  const SessionID serverSID = {1, 1, 2, 3, 5, 8, 13, 21};
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; i++) {  // the first hard reset and one resend
      auto p = ParsePacket(co_await server->Receive());
      if (p) fromClient.push_back(*p);
    }
    Packet reset = NewPacket(P_CONTROL_HARD_RESET_SERVER_V2, 0, Buffer());
    reset.localSessionID = serverSID;
    reset.acks = {0};
    reset.remoteSessionID = h.sm->LocalSessionID();
    co_await server->Send(*reset.Bytes());
    note = co_await workers::Receive(h.notifyTLS);
    atReliable = co_await workers::Receive(h.reliableOut);
    h.wm->StartShutdown();
  }());
  ASSERT_EQ(fromClient.size(), 2u);
  for (auto& p : fromClient) {
    EXPECT_EQ(p.opcode, P_CONTROL_HARD_RESET_CLIENT_V2);
    EXPECT_EQ(p.localSessionID, h.sm->LocalSessionID());
    EXPECT_EQ(p.id, 0u);
  }
  ASSERT_TRUE(note);
  EXPECT_EQ(note->flags, NotificationReset);
  ASSERT_TRUE(atReliable);
  EXPECT_EQ(atReliable->opcode, P_CONTROL_HARD_RESET_SERVER_V2);
  EXPECT_EQ(atReliable->acks, std::vector<PacketID>{0});
  EXPECT_EQ(h.sm->RemoteSessionID(), serverSID);
  EXPECT_EQ(h.sm->NegotiationState(), S_START);
  EXPECT_EQ(h.wm->Running(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, MuxerOverSockets, ::testing::Values("udp", "tcp"));

namespace {

// The muxer above the network workers on a UDP connection to `port`, wired as
// the tunnel wires them; the caller requests the first hard reset.
std::shared_ptr<networkio::FramingConn> WireUdp(MuxHarness& h, unsigned short port,
                                               std::chrono::steady_clock::duration period) {
  auto dialer = networkio::NewDialer(std::make_shared<networkio::OSDialer>(), h.logger);
  auto conn = RunAwaitable(h.io, dialer->DialContext(base::Context::Background(), "udp",
                                                     fmt::format("127.0.0.1:{}", port)));
  if (!conn) {
    ADD_FAILURE() << conn.error().Text();
    return nullptr;
  }
  networkio::Service net;
  net.MuxerToNetwork = &h.muxerToNetwork;
  net.NetworkToMuxer = &h.networkToMuxer;
  net.RefusalsToMuxer = &h.refusalsToMuxer;
  net.Failure = std::shared_ptr<session::Outcome>(h.sm, &h.sm->outcome());
  net.StartWorkers(h.cfg, h.wm, *conn);
  h.Start(period, /*drainNetwork=*/false);
  return *conn;
}

unsigned short ClosedUdpPort(asio::io_context& io) {
  asio::ip::udp::socket probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

bool RefusalSeen(MuxHarness& h) {
  for (const auto& m : h.logger->messages("debug"))
    if (m.starts_with("networkio: move") && m.ends_with(": Connection refused")) return true;
  return false;
}

}  // namespace

// Nothing listens: every hard reset is refused, the muxer keeps resending on
// schedule and ends the start with the socket's error once the grace of two
// periods is over.
TEST(MuxerOverUdp, PortWithNothingListeningFailsWithTheRefusalAfterTheGrace) {
  if (!testsupport::PlatformReportsUdpRefusals()) GTEST_SKIP() << "this platform's sockets do not report refused datagrams";
  MuxHarness h;
  const auto period = 50ms;
  const auto port = ClosedUdpPort(h.io);
  auto conn = WireUdp(h, port, period);
  ASSERT_TRUE(conn);
  // The refusal kept is the first, from the connection's first socket.
  const std::string firstLocal = conn->LocalAddr();
  ASSERT_TRUE(h.hardReset.try_send(asio::error_code{}, true));
  h.io.restart();
  h.io.run();  // until the muxer gave up and every worker ended
  const auto ended = std::chrono::steady_clock::now();
  auto out = h.sm->outcome().WaitUntil(ended);
  ASSERT_TRUE(out && std::holds_alternative<base::Error>(*out));
  const auto& err = std::get<base::Error>(*out);
  EXPECT_TRUE(base::Is(err, networkio::ErrConnectionRefused)) << err.Text();
  // The kernel reports the refusal on the next socket call, in practice the read
  // that is always pending.
  const auto path = fmt::format("udp {}->127.0.0.1:{}: Connection refused", firstLocal, port);
  EXPECT_TRUE(err.Text() == "read " + path || err.Text() == "write " + path) << err.Text();
  ASSERT_FALSE(h.tracer->outgoing.empty());
  EXPECT_GE(ended - h.tracer->outgoing.front().at, 2 * period);
  EXPECT_LE(h.tracer->outgoing.size(), 2u);
  EXPECT_EQ(h.wm->Running(), 0);
}

// The first hard reset is refused; a server then comes up on that port and
// answers the resend: the reset exchange completes and nothing is reported.
TEST(MuxerOverUdp, ServerThatComesUpAfterTheFirstRefusalGetsItsChance) {
  if (!testsupport::PlatformReportsUdpRefusals()) GTEST_SKIP() << "this platform's sockets do not report refused datagrams";
  MuxHarness h;
  // The server comes up right after the refusal: a period of a second leaves
  // room for a busy machine before the resend.
  const auto period = 1s;
  const auto port = ClosedUdpPort(h.io);
  auto conn = WireUdp(h, port, period);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(h.hardReset.try_send(asio::error_code{}, true));
  h.io.restart();
  while (!RefusalSeen(h) && h.io.run_one() > 0) {
  }
  ASSERT_TRUE(RefusalSeen(h));
  UdpServer server(h.io, port);
  std::optional<Notification> note;
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    auto p = ParsePacket(co_await server.Receive());  // the resend
    EXPECT_TRUE(p && p->opcode == P_CONTROL_HARD_RESET_CLIENT_V2);
    Packet reset = NewPacket(P_CONTROL_HARD_RESET_SERVER_V2, 0, Buffer());
    reset.localSessionID = {9, 9, 9, 9, 9, 9, 9, 9};
    reset.acks = {0};
    reset.remoteSessionID = h.sm->LocalSessionID();
    co_await server.Send(*reset.Bytes());
    note = co_await workers::Receive(h.notifyTLS);
    // Past the grace: the refusal before the answer no longer counts.
    asio::steady_timer window(h.io, 3 * period);
    co_await window.async_wait(as_tuple(asio::use_awaitable));
    h.wm->StartShutdown();
  }());
  ASSERT_TRUE(note);
  EXPECT_EQ(h.sm->NegotiationState(), S_START);
  EXPECT_FALSE(h.sm->outcome().WaitUntil(std::chrono::steady_clock::now()));
  EXPECT_GE(h.tracer->outgoing.size(), 2u);
  EXPECT_EQ(h.wm->Running(), 0);
}
