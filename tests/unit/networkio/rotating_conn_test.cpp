// The datagram connection to a name's addresses, over loopback sockets: writes go to the next
// address until an answer chooses one, a refusal passes the last datagram on at once, and the
// reader sees a refusal only once every address has failed. (The addresses of the plan are only
// records here; each socket carries its own loopback port.)
#include <gtest/gtest.h>

#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "ovcore/internal/networkio/conn.hpp"
#include "ovcore/internal/networkio/rotatingconn.hpp"
#include "support/udp_refusals.hpp"

using namespace ovcore::networkio;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using udp = asio::ip::udp;

namespace {

// A loopback peer that keeps what it receives and answers as told.
struct Peer {
  explicit Peer(asio::io_context& io) : socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  udp::socket socket;
  unsigned short Port() { return socket.local_endpoint().port(); }
  // The datagrams received so far (without waiting).
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    socket.non_blocking(true);
    for (;;) {
      char buf[2048];
      udp::endpoint from;
      std::error_code ec;
      const auto n = socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      out.emplace_back(buf, n);
      last = from;
    }
    return out;
  }
  void Say(const std::string& text) { socket.send_to(asio::buffer(text), last); }
  udp::endpoint last;
  std::vector<std::string> received;  // by a thread that answers
};

unsigned short ClosedPort(asio::io_context& io) {
  udp::socket probe(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

struct Harness {
  asio::io_context io;
  std::vector<std::vector<shared::DialAttempt>> reports;

  // A connection over sockets to the given loopback ports, recorded as 192.0.2.1, 192.0.2.2, ...
  std::shared_ptr<Conn> Connect(const std::vector<unsigned short>& ports) {
    std::vector<asio::ip::address> records;
    std::vector<udp::socket> sockets;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      records.push_back(asio::ip::make_address("192.0.2." + std::to_string(i + 1)));
      udp::socket s(io);
      s.connect(udp::endpoint(asio::ip::address_v4::loopback(), ports[i]));
      sockets.push_back(std::move(s));
    }
    const auto now = std::chrono::steady_clock::now();
    shared::DialPlan plan(records, 1194, shared::DialPlanSettings{.transport = shared::DialTransport::Udp}, now,
                          now + 60s);
    RotationSettings settings;
    settings.isAnswer = [](std::span<const uint8_t> d) { return std::string(d.begin(), d.end()).starts_with("answer"); };
    settings.onAttempts = [this](std::vector<shared::DialAttempt> a) { reports.push_back(std::move(a)); };
    return NewRotatingDatagramConn(io.get_executor(), std::move(plan), std::move(sockets), {}, std::move(settings));
  }

  // Runs `a` on the io_context until it is done (the connection's receives stay pending: the
  // coroutine's end stops the io_context).
  template <class T>
  T Run(asio::awaitable<T> a) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr, T r) {
      result.emplace(std::move(r));
      io.stop();
    });
    io.restart();
    io.run();
    return std::move(*result);
  }
  // Runs what is ready now (a close posted from this thread).
  void Poll() {
    io.restart();
    io.poll();
  }
  void Write(Conn& c, const std::string& text) {
    auto r = Run(c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    ASSERT_TRUE(r) << r.error().Text();
  }
  base::Result<std::string> Read(Conn& c) {
    Bytes buf(65535);
    auto n = Run(c.Read(buf));
    if (!n) return n.error();
    return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  // "outcome" of each attempt of the last report.
  std::vector<std::string> Outcomes() const {
    std::vector<std::string> out;
    if (reports.empty()) return out;
    for (const auto& a : reports.back())
      out.push_back(a.address.to_string() + " " + std::string(shared::AttemptOutcomeName(a.outcome)));
    return out;
  }
};

TEST(RotatingConn, WritesGoToTheNextAddressUntilAnAnswerChoosesOne) {
  Harness h;
  Peer silent(h.io), server(h.io);
  auto conn = h.Connect({silent.Port(), server.Port()});
  h.Write(*conn, "reset 1");
  h.Write(*conn, "reset 2");
  EXPECT_EQ(silent.Received(), std::vector<std::string>{"reset 1"});
  EXPECT_EQ(server.Received(), std::vector<std::string>{"reset 2"});
  server.Say("answer");
  auto r = h.Read(*conn);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "answer");
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.Outcomes(), (std::vector<std::string>{"192.0.2.1 silent", "192.0.2.2 answered"}));
  EXPECT_EQ(conn->RemoteAddr().address, "127.0.0.1:" + std::to_string(server.Port()));

  // From now on the chosen address alone.
  h.Write(*conn, "control 1");
  h.Write(*conn, "control 2");
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"control 1", "control 2"}));
  EXPECT_TRUE(silent.Received().empty());
  (void)conn->Close();
  h.Poll();
  EXPECT_EQ(h.reports.size(), 1u) << "reported once";
}

TEST(RotatingConn, WhatTheTestRejectsIsReadButChoosesNothing) {
  Harness h;
  Peer junk(h.io), server(h.io);
  auto conn = h.Connect({junk.Port(), server.Port()});
  h.Write(*conn, "reset 1");
  ASSERT_EQ(junk.Received().size(), 1u);
  junk.Say("junk");
  auto first = h.Read(*conn);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "junk") << "the muxer decides what to make of it";
  EXPECT_TRUE(h.reports.empty());
  h.Write(*conn, "reset 2");
  ASSERT_EQ(server.Received().size(), 1u);
  server.Say("answer");
  auto second = h.Read(*conn);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "answer");
  EXPECT_EQ(h.Outcomes(), (std::vector<std::string>{"192.0.2.1 invalid", "192.0.2.2 answered"}));
  (void)conn->Close();
}

TEST(RotatingConn, ARefusalPassesTheLastDatagramToTheNextAddressAtOnce) {
  Harness h;
  if (!testsupport::PlatformReportsUdpRefusals()) GTEST_SKIP() << "this platform's sockets do not report refused datagrams";
  Peer server(h.io);
  auto conn = h.Connect({ClosedPort(h.io), server.Port()});
  h.Write(*conn, "reset 1");
  // The refusal is read, and the same reset goes on to the second address without another write.
  // The server answers what reaches it, on a thread of its own, while the read waits.
  std::thread answering([&] {
    server.socket.non_blocking(false);
    char b[2048];
    udp::endpoint from;
    const auto got = server.socket.receive_from(asio::buffer(b), from);
    server.received.emplace_back(b, got);
    server.socket.send_to(asio::buffer(std::string("answer")), from);
  });
  auto r = h.Read(*conn);
  answering.join();
  EXPECT_EQ(server.received, std::vector<std::string>{"reset 1"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "answer");
  EXPECT_EQ(h.Outcomes(), (std::vector<std::string>{"192.0.2.1 refused", "192.0.2.2 answered"}));
  (void)conn->Close();
}

TEST(RotatingConn, TheReaderSeesARefusalOnceEveryAddressRefused) {
  Harness h;
  if (!testsupport::PlatformReportsUdpRefusals()) GTEST_SKIP() << "this platform's sockets do not report refused datagrams";
  const auto first = ClosedPort(h.io);
  const auto second = ClosedPort(h.io);
  auto conn = h.Connect({first, second});
  h.Write(*conn, "reset 1");
  auto r = h.Read(*conn);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionRefused)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("->127.0.0.1:" + std::to_string(second)), std::string::npos) << r.error().Text();
  EXPECT_TRUE(h.reports.empty()) << "still waiting: a server that comes up may answer";
  (void)conn->Close();
  h.Poll();
  EXPECT_EQ(h.Outcomes(), (std::vector<std::string>{"192.0.2.1 refused", "192.0.2.2 refused"}));
}

TEST(RotatingConn, WithOneAddressEveryRefusalIsTheReadersAndTheAnswerIsRecorded) {
  Harness h;
  if (!testsupport::PlatformReportsUdpRefusals()) GTEST_SKIP() << "this platform's sockets do not report refused datagrams";
  auto conn = h.Connect({ClosedPort(h.io)});
  const auto local = conn->LocalAddr().address;
  h.Write(*conn, "reset 1");
  auto r = h.Read(*conn);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionRefused));
  EXPECT_TRUE(r.error().Text().starts_with("read udp " + local + "->127.0.0.1:")) << r.error().Text();
  EXPECT_NE(conn->LocalAddr().address, local) << "a fresh socket replaces the refused one";
  (void)conn->Close();
  h.Poll();
  EXPECT_EQ(h.Outcomes(), std::vector<std::string>{"192.0.2.1 refused"});
  auto closed = h.Read(*conn);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrNetClosed));
}

}  // namespace
