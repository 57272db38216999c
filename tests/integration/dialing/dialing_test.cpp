// The dial plan's executors with real sockets on loopback, in the test's own network namespace:
// a name's addresses where one is dropped (an nftables rule of the test's own), IPv6 dropped while
// IPv4 works, an unrouted address, both refusing. What is asserted is what came of each attempt
// and which one won, never how long anything took.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "shared/dial_tcp.hpp"
#include "shared/dial_udp.hpp"
#include "support/asio_run.hpp"
#include "support/drop_rules.hpp"
#include "support/netns.hpp"

namespace {

using namespace std::chrono_literals;
using shared::AttemptOutcome;
using shared::DialPlan;
using shared::DialPlanSettings;
using shared::DialTransport;
using testsupport::DropRules;
using testsupport::RunAwaitable;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The list's order is kept, and the tests rely on it: position 0 is the address they expect to be
// tried first, and the `winner` and `attempts` indices count from there. `make_address` throws on
// text that is not an address, so a typo ends the test with an exception.
std::vector<asio::ip::address> Addresses(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* t : texts) out.push_back(asio::ip::make_address(t));
  return out;
}

// "address outcome" of each attempt.
std::vector<std::string> Outcomes(const std::vector<shared::DialAttempt>& attempts) {
  std::vector<std::string> out;
  for (const auto& a : attempts) out.push_back(a.address.to_string() + " " + std::string(AttemptOutcomeName(a.outcome)));
  return out;
}

// One port number ties a test together: the drop rules, the listeners and the dial plan all use
// `port_`, so a rule or a peer is told apart by its address alone. The code under test runs on
// `io_`, while the UDP peers run on `servers_` and its thread, so they can answer while
// `RunAwaitable` holds the test's thread.
class Dialing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the tests go on to install firewall rules, which must not land in the
    // machine's own network. A fatal failure or a skip in `SetUp` also keeps the test body from
    // running.
    ASSERT_TRUE(testsupport::RequirePrivateNetworkNamespace()) << "run through scripts/private-netns.sh";
    if (!testsupport::NftAvailable()) GTEST_SKIP() << "nft is not installed";
    auto p = testsupport::FreePort("tcp");
    ASSERT_TRUE(p) << p.error().Text();
    port_ = *p;
  }

  // Drops `proto` packets to `address` on the test's port.
  void Drop(const std::string& proto, const std::string& address) {
    if (!drops_) {
      auto d = DropRules::Install(proto, address, port_);
      ASSERT_TRUE(d) << d.error().Text();
      drops_ = std::move(*d);
      return;
    }
    auto s = drops_->Add(proto, address, port_);
    ASSERT_TRUE(s) << s.error().Text();
  }

  shared::TcpDialResult Connect(std::vector<asio::ip::address> addresses, std::chrono::nanoseconds budget = 20s) {
    // The same instant starts the plan and anchors its deadline, so the whole budget counts from
    // here. The default of 20 s is meant to be out of reach: only tests of the deadline itself
    // pass a short one.
    const auto now = Clock::now();
    DialPlan plan(addresses, port_, DialPlanSettings{.transport = DialTransport::Tcp}, now, now + budget);
    return RunAwaitable(io_, shared::HappyEyeballsConnect(std::move(plan), shared::TcpDialOptions{}));
  }

  // An acceptor on `address`:port that takes connections and keeps them.
  void Listen(const std::string& address) {
    auto a = std::make_unique<asio::ip::tcp::acceptor>(servers_);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port_);
    a->open(ep.protocol());
    a->set_option(asio::ip::tcp::acceptor::reuse_address(true));
    // Has to be set between `open` and `bind`, since Linux refuses the option on a bound socket.
    // It keeps the IPv6 socket to IPv6, apart from an IPv4 listener on the same port.
    if (ep.address().is_v6()) a->set_option(asio::ip::v6_only(true));
    a->bind(ep);
    // No accept is ever issued, and none is needed: the kernel completes handshakes for a
    // listening socket and queues the connections. That is why the TCP tests work without the
    // server thread.
    a->listen();
    // Keeps the acceptor open until `TearDown`. Were it destroyed here, the port would close and
    // the dial would be refused.
    acceptors_.push_back(std::move(a));
  }

  // A UDP server on `address`:port that answers every datagram with `reply` + the datagram.
  void Answer(const std::string& address, std::string reply) {
    auto s = std::make_shared<asio::ip::udp::socket>(servers_);
    const asio::ip::udp::endpoint ep(asio::ip::make_address(address), port_);
    s->open(ep.protocol());
    if (ep.address().is_v6()) s->set_option(asio::ip::v6_only(true));
    s->bind(ep);
    udpServers_.push_back(s);
    // Queues the first receive before the thread starts. `run()` returns as soon as it has no
    // work, so in the other order the thread could end before serving anything. The pending
    // receive then keeps it running, and a second `Answer` only adds its socket to the same loop.
    ServeUdp(s, std::make_shared<Bytes>(reply.begin(), reply.end()));
    if (!serverThread_.joinable()) serverThread_ = std::thread([this] { servers_.run(); });
  }
  // Serves one datagram, then calls itself to wait for the next. The handler shares ownership of
  // the socket, the reply, the buffer and the peer's address, because they must live until the
  // receive completes, long after this function has returned.
  static void ServeUdp(std::shared_ptr<asio::ip::udp::socket> s, std::shared_ptr<Bytes> reply) {
    auto buf = std::make_shared<Bytes>(1500);
    auto peer = std::make_shared<asio::ip::udp::endpoint>();
    s->async_receive_from(asio::buffer(*buf), *peer, [s, reply, buf, peer](std::error_code ec, std::size_t n) {
      if (ec) return;
      Bytes out = *reply;
      // Only the `n` bytes received are echoed, not the whole 1500-byte buffer: "ping" sent to a
      // server with the reply "pong:" comes back as "pong:ping".
      out.insert(out.end(), buf->begin(), buf->begin() + static_cast<long>(n));
      std::error_code ignored;
      // The overload with an error code does not throw. An exception here would leave `run()` on
      // the server thread and terminate the whole test program.
      s->send_to(asio::buffer(out), *peer, 0, ignored);
      ServeUdp(s, reply);
    });
  }

  shared::UdpExchangeResult Exchange(std::vector<asio::ip::address> addresses, std::chrono::nanoseconds resend,
                                     std::chrono::nanoseconds budget = 20s, std::vector<std::size_t>* sentTo = nullptr) {
    const auto now = Clock::now();
    DialPlan plan(addresses, port_, DialPlanSettings{.transport = DialTransport::Udp, .resendInterval = resend}, now,
                  now + budget);
    shared::UdpExchangeOptions o;
    // Called to build a datagram, so `sentTo` records which attempt each request was built for, in
    // order. The raw pointer is good because the caller's vector outlives the blocking
    // `RunAwaitable` below.
    o.request = [sentTo](const DialPlan::Step& step) {
      if (sentTo != nullptr) sentTo->push_back(step.attempt);
      return Bytes{'p', 'i', 'n', 'g'};
    };
    // The length is checked first, so that a short answer is rejected rather than read past its
    // end. "pong:ping" passes on its first four bytes and "junk:ping" does not.
    o.validate = [](std::span<const std::uint8_t> answer, std::size_t) {
      return answer.size() >= 4 && std::string(answer.begin(), answer.begin() + 4) == "pong";
    };
    return RunAwaitable(io_, shared::RotatingUdpExchange(std::move(plan), std::move(o)));
  }

  void TearDown() override {
    // The order matters. The servers always have a receive pending, so `run()` would not return
    // and the join would hang without the stop. The sockets are cleared only after the join, when
    // no other thread can be using them.
    servers_.stop();
    if (serverThread_.joinable()) serverThread_.join();
    udpServers_.clear();
    acceptors_.clear();
  }

  asio::io_context io_;       // the code under test
  // Declared before the acceptors and sockets so that it is destroyed after them, as asio requires
  // of the context behind an I/O object.
  asio::io_context servers_;  // the peers, on a thread of their own
  std::thread serverThread_;
  uint16_t port_ = 0;
  std::unique_ptr<DropRules> drops_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<asio::ip::udp::socket>> udpServers_;
};

TEST_F(Dialing, TcpTheFirstAddressDroppedTheSecondWins) {
  // Without the rule the kernel would refuse the connection, as nothing listens there. Dropping
  // the packets leaves the attempt pending, which is why it ends as "abandoned" once the second
  // address connects.
  Drop("tcp", "127.0.0.2");
  Listen("127.0.0.3");
  const auto r = Connect(Addresses({"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(Outcomes(r.attempts), (std::vector<std::string>{"127.0.0.2 abandoned", "127.0.0.3 connected"}));
  ASSERT_EQ(r.winner, 1u);
  ASSERT_TRUE(r.socket && r.socket->is_open());
  EXPECT_EQ(r.socket->remote_endpoint().address(), asio::ip::make_address("127.0.0.3"));
  EXPECT_FALSE(r.timedOut);
}

TEST_F(Dialing, TcpIPv6DroppedWhileIPv4Works) {
  Drop("tcp", "::1");
  // A listener behind the rule shows that the drop alone stops IPv6, not a missing server.
  Listen("::1");
  Listen("127.0.0.1");
  const auto r = Connect(Addresses({"::1", "127.0.0.1"}));
  EXPECT_EQ(Outcomes(r.attempts), (std::vector<std::string>{"::1 abandoned", "127.0.0.1 connected"}));
  ASSERT_TRUE(r.socket);
  EXPECT_TRUE(r.socket->remote_endpoint().address().is_v4());
}

TEST_F(Dialing, TcpBothRefusing) {
  // Nothing listens on the port, so the kernel answers both attempts with a reset. The dial ends
  // when the last address has failed, hence no time-out.
  const auto r = Connect(Addresses({"::1", "127.0.0.2"}));
  EXPECT_EQ(Outcomes(r.attempts), (std::vector<std::string>{"::1 refused", "127.0.0.2 refused"}));
  EXPECT_FALSE(r.winner);
  EXPECT_FALSE(r.socket);
  EXPECT_EQ(r.firstError, asio::error::connection_refused);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.attempts[0].error, "Connection refused");
}

TEST_F(Dialing, TcpAnUnroutedAddressFailsAndTheNextStartsAtOnce) {
  Listen("127.0.0.1");
  // Only loopback here: no route to a documentation address.
  const auto r = Connect(Addresses({"192.0.2.1", "127.0.0.1"}));
  EXPECT_EQ(Outcomes(r.attempts), (std::vector<std::string>{"192.0.2.1 unreachable", "127.0.0.1 connected"}));
  // The second attempt did not wait for the attempt delay.
  EXPECT_LT(r.attempts[1].started, r.attempts[0].started + 250ms);
}

TEST_F(Dialing, TcpEverythingDroppedIsSilentAtTheDeadline) {
  Drop("tcp", "127.0.0.2");
  Drop("tcp", "::1");
  // Nobody wins here, so both attempts are still pending when the budget ends and count as
  // "silent", not "abandoned". The 1 s must leave time for the second attempt to start.
  const auto r = Connect(Addresses({"127.0.0.2", "::1"}), 1s);
  EXPECT_EQ(Outcomes(r.attempts), (std::vector<std::string>{"127.0.0.2 silent", "::1 silent"}));
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.socket);
}

TEST_F(Dialing, TcpACancelledDialClosesItsAttempts) {
  Drop("tcp", "127.0.0.2");
  const auto now = Clock::now();
  // The deadline is far beyond the 200 ms timer, so only the cancellation can end this dial.
  DialPlan plan(Addresses({"127.0.0.2"}), port_, DialPlanSettings{.transport = DialTransport::Tcp}, now, now + 60s);
  auto connect = shared::HappyEyeballsConnect(std::move(plan), shared::TcpDialOptions{});
  auto r = RunAwaitable(io_, [&]() -> asio::awaitable<shared::TcpDialResult> {
    using asio::experimental::deferred;
    asio::steady_timer later(io_, 200ms);  // the caller giving up while the attempt is pending
    // When the timer fires, `wait_for_one` cancels the dial, but the group completes only after
    // both operations have finished. `result` is therefore what the dial itself returned on being
    // cancelled.
    auto [order, e1, result, e2] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(io_, std::move(connect), deferred),
                                                         later.async_wait(deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)e1;
    (void)e2;
    co_return result;
  }());
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(Outcomes(r.attempts), std::vector<std::string>{"127.0.0.2 abandoned"});
  EXPECT_FALSE(r.socket);
}

TEST_F(Dialing, UdpTheFirstAddressDroppedTheNextDatagramGoesToTheSecond) {
  Drop("udp", "127.0.0.2");
  Answer("127.0.0.3", "pong:");
  std::vector<std::size_t> sentTo;
  const auto r = Exchange(Addresses({"127.0.0.2", "127.0.0.3"}), 300ms, 20s, &sentTo);
  EXPECT_EQ(Outcomes(r.attempts), (std::vector<std::string>{"127.0.0.2 silent", "127.0.0.3 answered"}));
  EXPECT_EQ(r.winner, 1u);
  EXPECT_EQ(std::string(r.answer.begin(), r.answer.end()), "pong:ping");
  EXPECT_EQ(sentTo, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(r.attempts[0].datagrams, 1);
}

TEST_F(Dialing, UdpIPv6DroppedWhileIPv4Answers) {
  Drop("udp", "::1");
  Answer("::1", "pong:");
  Answer("127.0.0.1", "pong:");
  const auto r = Exchange(Addresses({"::1", "127.0.0.1"}), 300ms);
  EXPECT_EQ(Outcomes(r.attempts), (std::vector<std::string>{"::1 silent", "127.0.0.1 answered"}));
}

TEST_F(Dialing, UdpBothRefusingWithTheirIcmpErrors) {
  // The refusals should move the exchange along, not the resend timer, so the interval is long.
  const auto r = Exchange(Addresses({"::1", "127.0.0.2"}), 5s);
  EXPECT_EQ(Outcomes(r.attempts), (std::vector<std::string>{"::1 refused", "127.0.0.2 refused"}));
  EXPECT_FALSE(r.winner);
  EXPECT_FALSE(r.timedOut) << "every address refused: no need to wait for the deadline";
  ASSERT_TRUE(r.attempts[0].icmp);
  // Port unreachable is type 1, code 4 in ICMPv6, but type 3, code 3 in the IPv4 protocol checked
  // below.
  EXPECT_EQ(r.attempts[0].icmp->type, 1);
  EXPECT_EQ(r.attempts[0].icmp->code, 4);
  ASSERT_TRUE(r.attempts[1].icmp);
  EXPECT_EQ(r.attempts[1].icmp->type, 3);
  EXPECT_EQ(r.attempts[1].icmp->code, 3);
  EXPECT_EQ(r.attempts[1].icmp->source, asio::ip::make_address("127.0.0.2"));
}

TEST_F(Dialing, UdpAnAnswerTheValidatorRejectsMovesOnAtOnce) {
  Answer("127.0.0.2", "junk:");
  Answer("127.0.0.3", "pong:");
  const auto r = Exchange(Addresses({"127.0.0.2", "127.0.0.3"}), 10s);
  EXPECT_EQ(Outcomes(r.attempts), (std::vector<std::string>{"127.0.0.2 invalid", "127.0.0.3 answered"}));
  EXPECT_EQ(r.winner, 1u);
}

TEST_F(Dialing, UdpThisComputersFirewallRefusesToSend) {
  // Unlike `Drop`, this rule makes the sending itself fail: the client gets an error from its own
  // system instead of silence. The local variable keeps the rule in place until the test ends.
  auto rules = DropRules::Install("udp", "127.0.0.2", port_, DropRules::Where::ThisComputer);
  ASSERT_TRUE(rules) << rules.error().Text();
  Answer("127.0.0.3", "pong:");
  const auto r = Exchange(Addresses({"127.0.0.2", "127.0.0.3"}), 10s);
  EXPECT_EQ(Outcomes(r.attempts), (std::vector<std::string>{"127.0.0.2 blocked_locally", "127.0.0.3 answered"}));
  EXPECT_EQ(r.attempts[0].error, "Operation not permitted");
}

TEST_F(Dialing, UdpEverythingDroppedIsSilentAtTheDeadline) {
  Drop("udp", "127.0.0.2");
  Drop("udp", "127.0.0.3");
  std::vector<std::size_t> sentTo;
  // A 400 ms interval fits a send to each address into the 1 s budget. Only the first two sends
  // are checked, since more may follow before the deadline.
  const auto r = Exchange(Addresses({"127.0.0.2", "127.0.0.3"}), 400ms, 1s, &sentTo);
  EXPECT_EQ(Outcomes(r.attempts), (std::vector<std::string>{"127.0.0.2 silent", "127.0.0.3 silent"}));
  EXPECT_TRUE(r.timedOut);
  ASSERT_GE(sentTo.size(), 2u);
  EXPECT_EQ(sentTo[0], 0u);
  EXPECT_EQ(sentTo[1], 1u);
}

}  // namespace
