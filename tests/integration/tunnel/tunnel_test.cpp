// The tunnel start against real OpenVPN 2.6 servers on loopback.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/context.hpp"
#include "checker/probes/openvpn_probe.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/networkio/osdialer.hpp"
#include "ovcore/internal/tlssession/errors.hpp"
#include "ovcore/tunnel/tunnel.hpp"
#include "support/capture_logger.hpp"
#include "support/netns.hpp"
#include "support/openvpn_server.hpp"
#include "support/openvpn_server_test.hpp"
#include "support/tcp_drop_rules.hpp"
#include "support/temp_dir.hpp"
#include "support/tcp_relay.hpp"
#include "support/udp_relay.hpp"
#include "ovcore/internal/tun/tun.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using ovcore::config::OpenVPNOptions;
using testsupport::OpenVPNServer;
using testsupport::OpenVPNServerOptions;

// Open descriptors and threads of this process.
struct ProcessResources {
  // The descriptor that `count` itself holds open while it lists /proc/self/fd is included, so the
  // figure is one too high. Every snapshot has the same extra one, and it cancels out when two are
  // compared.
  int fds = 0;
  int threads = 0;
  // Counts the directory entries whose names do not start with a dot, which leaves out "." and
  // "..". A directory that cannot be opened counts as 0.
  static int count(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
      while (auto* e = readdir(d))
        if (e->d_name[0] != '.') n++;
      closedir(d);
    }
    return n;
  }
  static ProcessResources Now() { return {count("/proc/self/fd"), count("/proc/self/task")}; }
};

// The common ground of the tests: `Options` builds the client's options, `Start` runs a start with
// them under a deadline. GoogleTest makes a new fixture object for each test, so `logger_` begins
// empty; a test that loops over several starts clears it itself.
class TunnelTest : public testsupport::OpenVPNServerTest {
 protected:
  // `ca` is the text of a CA certificate. Tests whose start ends before the certificate is looked
  // at pass "unused" here.
  std::shared_ptr<OpenVPNOptions> Options(const std::string& host, uint16_t port, const std::string& proto,
                                          const std::string& ca) {
    return checker::NewProbeOptions(host, port, proto, ca);
  }

  // The deadline runs from the moment the context is made, so it covers the dial as well as the
  // handshake. On success the caller owns the tunnel and closes it.
  base::Result<std::unique_ptr<ovcore::tun::TUN>> Start(std::shared_ptr<OpenVPNOptions> o,
                                                        std::chrono::nanoseconds deadline = 20s) {
    auto cfg = ovcore::config::NewConfig(
        {ovcore::config::WithOpenVPNOptions(std::move(o)), ovcore::config::WithLogger(logger_)});
    return ovcore::tunnel::Start(base::Context::WithTimeout(deadline),
                                 std::make_shared<ovcore::networkio::OSDialer>(), cfg);
  }

  std::shared_ptr<testsupport::CaptureLogger> logger_ = std::make_shared<testsupport::CaptureLogger>();
};

struct SuccessCase {
  const char* proto;
  bool accept;
};
// GoogleTest finds this function by the type of its argument and uses it to name the parameter in
// its output; without it the struct would be shown as raw bytes.
void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.proto << (c.accept ? " accepting" : " rejecting"); }

class TunnelSuccess : public TunnelTest, public ::testing::WithParamInterface<SuccessCase> {};

// A start counts as successful once the keys are generated, whether or not the server accepts the
// credentials. Both answers therefore expect a tunnel, and only the recorded tunnel parameters and
// the server's log tell them apart.
TEST_P(TunnelSuccess, ReachesKeysAndRecordsTheServersAnswer) {
  const auto c = GetParam();
  // One side of the comparison has to be a std::string: two `const char*` would be compared by
  // address, not by content.
  auto o = c.proto == std::string("udp") ? OpenVPNServerOptions::Udp() : OpenVPNServerOptions::Tcp();
  o.accept_credentials = c.accept;
  auto server = StartServer(o);
  ASSERT_TRUE(server);

  // Taken after the server is up, so whatever the test holds for the server is in both snapshots
  // and only the tunnel's own descriptors and threads can make a difference.
  const auto before = ProcessResources::Now();
  auto t = Start(Options(server->Host(), server->Port(), c.proto, server->CAPem()));
  ASSERT_TRUE(t) << t.error().Text() << "\n" << server->LogText();
  auto session = (*t)->session();
  EXPECT_EQ(session->NegotiationState(), ovcore::model::S_GENERATED_KEYS);
  const auto info = session->TunnelInfo();
  if (c.accept) {
    EXPECT_FALSE(info.ip.empty()) << "the push reply's ifconfig is recorded";
    EXPECT_FALSE(info.netMask.empty());
    EXPECT_GT(info.mtu, 0);
    // The server's line may be written after the client's start has returned, so the test waits
    // for it for up to 5 s instead of reading the log once.
    EXPECT_TRUE(server->WaitForLog("peer-id", 5s)) << server->LogText();
  } else {
    EXPECT_TRUE(info.ip.empty()) << "AUTH_FAILED carries no tunnel parameters";
    EXPECT_TRUE(server->WaitForLog("AUTH_FAILED", 5s)) << server->LogText();
  }
  ASSERT_FALSE(server->Credentials().empty());
  // `rfind` with position 0 can only match at the very start, so this is a prefix test: "user-1"
  // gives 0, while "a-user-1" gives npos.
  EXPECT_EQ(server->Credentials().back().first.rfind("user-", 0), 0u);

  (void)(*t)->Close();
  // Resets the unique_ptr held in the result, so the tunnel is destroyed before the second
  // snapshot and not at the end of the test.
  t->reset();
  const auto after = ProcessResources::Now();
  EXPECT_EQ(after.fds, before.fds) << "the tunnel's socket is closed";
  EXPECT_EQ(after.threads, before.threads) << "the tunnel's thread has ended";
}

INSTANTIATE_TEST_SUITE_P(Servers, TunnelSuccess,
                         ::testing::Values(SuccessCase{"udp", false}, SuccessCase{"udp", true},
                                           SuccessCase{"tcp", false}, SuccessCase{"tcp", true}),
                         [](const auto& info) {
                           // Test names must be unique and made of letters and digits; this gives
                           // "udpRejecting", "tcpAccepting" and so on.
                           return std::string(info.param.proto) + (info.param.accept ? "Accepting" : "Rejecting");
                         });

// A loopback TCP port that nothing listens on.
uint16_t UnusedTCPPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port is left at 0 by the braces above, which asks the kernel to pick a free one in `bind`.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // Reads back the port the kernel chose. The socket never listens and is closed before the
  // return, so a connection to that port is refused.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The production deadline: a start that fails fast does not wait for it.
constexpr auto kProductionDeadline = 60s;

// Writes a measured figure where ctest -V and the test log show it.
void Measured(const std::string& what, std::chrono::steady_clock::duration d) {
  // The cast cuts off fractions: 1999.9 ms is printed as 1999.
  std::printf("[ measured ] %s: %lld ms\n", what.c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  std::fflush(stdout);
}

// The certificate does not chain to the configured CA: the TLS handshake fails
// for good, and the start ends at once with the verifier's words, not at the
// deadline. The start's warning is the one line written.
TEST_F(TunnelTest, ServerOfAnotherCAFailsAtOnceWithTheVerificationError) {
  for (const std::string proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    // Without this the TCP round would still hold the UDP round's warning, and the comparison with
    // exactly one line below would fail.
    logger_->clear();
    auto server = StartServer(proto == "udp" ? OpenVPNServerOptions::Udp() : OpenVPNServerOptions::Tcp());
    ASSERT_TRUE(server);
    const auto before = ProcessResources::Now();
    const auto started = std::chrono::steady_clock::now();
    // The server itself is a normal one; only the client is given a CA that did not sign the
    // server's certificate.
    auto t = Start(Options(server->Host(), server->Port(), proto, server->WrongCAPem()), kProductionDeadline);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(t);
    // The server presents its root along with its certificate: the verifier
    // meets a self-signed certificate that is not the configured one.
    const std::string want =
        "openvpn handshake error: handshake failure: cannot verify chain: self-signed certificate in certificate chain";
    EXPECT_EQ(t.error().Text(), want);
    // One error has to match two sentinels, the general handshake failure and the particular
    // cause, so wrapping it must keep the chain below it intact.
    EXPECT_TRUE(base::Is(t.error(), ovcore::tun::ErrOpenVPNHandshake));
    EXPECT_TRUE(base::Is(t.error(), ovcore::tlssession::ErrVerifyChain)) << "the cause stays recognisable";
    EXPECT_FALSE(base::Is(t.error(), base::ErrDeadlineExceeded));
    // Half the deadline is 30 s: generous enough for a slow machine, yet far from the 60 s that a
    // start waiting for its deadline would take.
    EXPECT_LT(took, kProductionDeadline / 2) << "the failure, not the deadline, ended the start";
    Measured("another CA, " + proto, took);
    EXPECT_EQ(logger_->messages("warn"), std::vector<std::string>{want});
    // A failed start returns no tunnel that could be closed, so it must have released its socket
    // and thread by the time it returns.
    const auto after = ProcessResources::Now();
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
  }
}

// Nothing listens on the UDP port: the kernel answers each hard reset with
// "port unreachable", and the start fails with the socket's error once the
// second resend is due (4 s), not at the deadline. The probe returns the
// start's error as it is.
TEST_F(TunnelTest, UDPPortWithNothingListeningFailsWithTheRefusal) {
  auto port = testsupport::FreePort("udp");
  ASSERT_TRUE(port) << port.error().Text();
  // The error names both ends of the socket. The local port is the kernel's choice and unknown
  // here, so only the text before it and this tail after it can be compared.
  const std::string tail = fmt::format("->127.0.0.1:{}: Connection refused", *port);
  const auto before = ProcessResources::Now();
  const auto started = std::chrono::steady_clock::now();
  auto t = Start(Options("127.0.0.1", *port, "udp", "unused"), kProductionDeadline);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(t);
  const auto& text = t.error().Text();
  EXPECT_TRUE(text.starts_with("openvpn handshake error: read udp 127.0.0.1:") && text.ends_with(tail)) << text;
  EXPECT_TRUE(base::Is(t.error(), ovcore::tun::ErrOpenVPNHandshake));
  // The hard reset goes out at 0 s and again at 2 s; the second resend falls due at 4 s, which
  // makes 4 s the least a correct start can take.
  EXPECT_GE(took, 4s) << "a refusal is final only once the second resend is due";
  EXPECT_LT(took, kProductionDeadline / 2) << "the refusal, not the deadline, ended the start";
  Measured("udp port with nothing listening, tunnel start", took);
  EXPECT_EQ(logger_->messages("warn"), std::vector<std::string>{text});
  const auto after = ProcessResources::Now();
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);

  // The same silent port once more, now through the checker's entry point. The error text has the
  // same form, though the local port in it differs between the two runs.
  checker::OpenVPNProbeOptions probe;
  probe.deadline = kProductionDeadline;
  probe.caPEM = "unused";
  const auto probeStarted = std::chrono::steady_clock::now();
  auto result = checker::checkOpenVPNExtended("127.0.0.1", *port, "udp", probe);
  const auto probeTook = std::chrono::steady_clock::now() - probeStarted;
  // Must stop the test when it fails, since the lines below read the optional.
  ASSERT_TRUE(result.error.has_value());
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.error->Text().starts_with("openvpn handshake error: read udp 127.0.0.1:") &&
              result.error->Text().ends_with(tail))
      << result.error->Text();
  EXPECT_LT(probeTook, kProductionDeadline / 2);
  Measured("udp port with nothing listening, probe", probeTook);
}

// The UDP endpoint refuses the first hard reset; right after that refusal a
// server comes up there (a relay to a running server), and the resend due 2 s
// after the first hard reset reaches it: the start succeeds. Explicit order, no
// sleep: the refusal is awaited, then the server started; the only bound is
// that starting the relay takes less than the 2 s to the resend.
TEST_F(TunnelTest, UDPServerThatComesUpAfterTheFirstRefusalStillSucceeds) {
  auto server = StartServer(OpenVPNServerOptions::Udp());
  ASSERT_TRUE(server);
  // This is not the port of the server started above: nothing listens on it until the relay takes
  // it over further down.
  auto port = testsupport::FreePort("udp");
  ASSERT_TRUE(port) << port.error().Text();
  const auto started = std::chrono::steady_clock::now();
  // Written by the starter thread and read only after `join`, which orders the write before the
  // read, so no lock is needed.
  std::optional<base::Result<std::unique_ptr<ovcore::tun::TUN>>> t;
  std::thread starter([&] { t = Start(Options("127.0.0.1", *port, "udp", server->CAPem()), kProductionDeadline); });
  // The debug line about the refused datagram is the signal that the first hard reset has been
  // answered. Starting the relay earlier would let that reset through, and the test would show
  // nothing.
  const bool refused = logger_->WaitFor(
      "debug", [](const std::string& m) { return m.starts_with("networkio: move") && m.ends_with("Connection refused"); },
      30s);
  std::unique_ptr<testsupport::LossyUdpRelay> relay;
  // Nothing between creating the thread and joining it may leave the function: an ASSERT returns
  // at once, and destroying a thread that can still be joined ends the program. Hence the plain
  // `if` and EXPECT here, with the ASSERTs after the join.
  if (refused) {
    auto o = testsupport::UdpRelayOptions::To(server->Port(), 0.0);
    // The relay listens on the very port that refused the first reset, since the client keeps
    // sending to that address. A loss of 0.0 makes it a plain forwarder.
    o.listen_port = *port;
    auto r = testsupport::LossyUdpRelay::Start(o);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) relay = std::move(*r);
  }
  starter.join();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(refused) << "the first hard reset was refused";
  ASSERT_TRUE(relay);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(*t) << (*t).error().Text();
  // Shows that the start succeeded through the relay, on the address that had refused it before.
  EXPECT_GE(relay->ForwardedToServer(), 1u);
  Measured("udp server up after the first refusal, start to success", took);
  (void)(**t)->Close();
  // A refusal that a resend overcomes is no failure, so it must leave no warning behind.
  EXPECT_TRUE(logger_->messages("warn").empty());
}

// A TCP endpoint that accepts and then ends the connection: the start fails at
// once with the network error's text.
TEST_F(TunnelTest, TCPEndpointThatAcceptsAndClosesFailsAtOnce) {
  enum class End { closeAtOnce, endStreamAfterTheReset, resetAfterTheReset };
  // Closing at once allows three texts because the outcome depends on timing: a client that reads
  // the end of the stream sees EOF, while one whose write meets the closed socket gets a reset or
  // a broken pipe. The other two cases wait for the hard reset first and have one outcome each.
  struct Case {
    const char* name;
    End end;
    std::vector<std::string> texts;  // what the error may read, after "openvpn handshake error: "
  };
  const std::string reset = "Connection reset by peer";
  std::vector<Case> cases = {
      {"closes at once", End::closeAtOnce, {"EOF", reset, "Broken pipe"}},
      {"ends the stream after the hard reset", End::endStreamAfterTheReset, {"EOF"}},
      {"resets after the hard reset", End::resetAfterTheReset, {reset}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_->clear();
    // Taken before the listener is made; listener, peer socket and endpoint thread are all gone
    // again before the second snapshot.
    const auto before = ProcessResources::Now();
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // The lambda refers to `listener` and `c`, so the thread is joined before either goes away.
    // The client may connect before `accept` is reached: the connection then waits in the listen
    // queue.
    std::thread endpoint([&] {
      int peer = accept(listener, nullptr, nullptr);
      if (peer < 0) return;
      if (c.end != End::closeAtOnce) {
        uint8_t frame[16];  // the client's hard reset: 2-byte length 14, then 14 bytes
        size_t got = 0;
        // TCP may deliver the 16 bytes in several pieces, say 2 and then 14. They are read in full
        // because closing a socket with unread data makes Linux send a reset, which would blur the
        // cases.
        while (got < sizeof frame) {
          ssize_t n = recv(peer, frame + got, sizeof frame - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
      }
      if (c.end == End::endStreamAfterTheReset) {
        // Ends only the sending direction, so the client reads EOF. The receiving side stays open
        // and is drained, since a full close could answer later client data with a reset.
        shutdown(peer, SHUT_WR);
        char rest[64];
        while (recv(peer, rest, sizeof rest, 0) > 0) {  // until the client closes
        }
      } else if (c.end == End::resetAfterTheReset) {
        // Linger switched on with a time of 0 makes `close` send a reset instead of the normal end
        // of the stream.
        linger l{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      close(peer);
    });
    const auto started = std::chrono::steady_clock::now();
    auto t = Start(Options("127.0.0.1", ntohs(a.sin_port), "tcp", "unused"), kProductionDeadline);
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the listener is closed, as the thread may still be using that descriptor.
    endpoint.join();
    close(listener);
    ASSERT_FALSE(t);
    const auto& text = t.error().Text();
    bool known = false;
    // The beginning and the end are compared separately, because the network error may name
    // addresses in between.
    for (const auto& want : c.texts) known |= text.starts_with("openvpn handshake error: ") && text.ends_with(want);
    EXPECT_TRUE(known) << text;
    EXPECT_TRUE(base::Is(t.error(), ovcore::tun::ErrOpenVPNHandshake));
    EXPECT_FALSE(base::Is(t.error(), base::ErrDeadlineExceeded));
    EXPECT_LT(took, kProductionDeadline / 2);
    Measured(std::string("tcp endpoint that ") + c.name + " (" + text + ")", took);
    EXPECT_EQ(logger_->messages("warn"), std::vector<std::string>{text});
    const auto after = ProcessResources::Now();
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
  }
}

// The connection is refused before there is anything to shake hands over, so the dial error must
// come back without the handshake sentinel and without a warning.
TEST_F(TunnelTest, RefusedTCPPortReturnsTheDialErrorAtOnce) {
  const auto before = ProcessResources::Now();
  const auto started = std::chrono::steady_clock::now();
  auto t = Start(Options("127.0.0.1", UnusedTCPPort(), "tcp", "unused"), 30s);
  ASSERT_FALSE(t);
  EXPECT_FALSE(base::Is(t.error(), ovcore::tun::ErrOpenVPNHandshake)) << t.error().Text();
  EXPECT_FALSE(base::Is(t.error(), base::ErrDeadlineExceeded)) << t.error().Text();
  EXPECT_NE(t.error().Text().find("refused"), std::string::npos) << t.error().Text();
  // 10 s lies well below the 30 s deadline given above, so passing means that the refusal ended
  // the start.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "no handshake timer was waited for";
  EXPECT_TRUE(logger_->messages("warn").empty()) << "a dial error is not a handshake failure";
  const auto after = ProcessResources::Now();
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
}

// The relay's socket is open but a loss of 1.0 drops every datagram, so the client meets silence
// and not a refusal. Only the deadline can end this start.
TEST_F(TunnelTest, EndpointThatDropsUDPEndsByTheDeadline) {
  auto server = StartServer(OpenVPNServerOptions::Udp());
  ASSERT_TRUE(server);
  auto relay = testsupport::LossyUdpRelay::Start(testsupport::UdpRelayOptions::To(server->Port(), 1.0));
  ASSERT_TRUE(relay) << relay.error().Text();
  const auto started = std::chrono::steady_clock::now();
  // Room for the resend at 2 s on a busy machine.
  auto t = Start(Options((*relay)->Host(), (*relay)->Port(), "udp", server->CAPem()), 3500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "openvpn handshake error: context deadline exceeded");
  EXPECT_GE(took, 3500ms);
  Measured("silent udp endpoint, 3.5 s deadline", took);
  // Hard resets at 0 s and 2 s fit into 3.5 s and the next one, at 4 s, does not, so two drops are
  // the number to expect.
  EXPECT_GE((*relay)->DroppedToServer(), 2u) << "the hard reset was sent again every 2 s";
  EXPECT_EQ((*relay)->ForwardedToServer(), 0u);
}

TEST_F(TunnelTest, HandshakeTimerEndsAStartWithoutDeadline) {
  auto server = StartServer(OpenVPNServerOptions::Udp());
  ASSERT_TRUE(server);
  auto relay = testsupport::LossyUdpRelay::Start(testsupport::UdpRelayOptions::To(server->Port(), 1.0));
  ASSERT_TRUE(relay) << relay.error().Text();
  // `handshakeTimeout()` hands out a reference to a setting shared with later tests in this
  // process, so the old value is kept to be put back.
  const auto saved = ovcore::tun::handshakeTimeout();
  ovcore::tun::handshakeTimeout() = 1s;
  auto cfg = ovcore::config::NewConfig({ovcore::config::WithOpenVPNOptions(Options(
                                            (*relay)->Host(), (*relay)->Port(), "udp", server->CAPem())),
                                        ovcore::config::WithLogger(logger_)});
  // Calls the tunnel directly because the fixture's `Start` always sets a deadline. With a
  // background context the 1 s handshake timer is the only clock that can end the start.
  auto t = ovcore::tunnel::Start(base::Context::Background(), std::make_shared<ovcore::networkio::OSDialer>(), cfg);
  // Restored before the first assertion, so a failing check cannot leave the 1 s timer to the
  // tests that follow.
  ovcore::tun::handshakeTimeout() = saved;
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "openvpn handshake error: tls timeout");
  // The timer's error has to be distinguishable from a context deadline, which the test above
  // expects in the same situation.
  EXPECT_FALSE(base::Is(t.error(), base::ErrDeadlineExceeded));
}

// The server is a working one, so the connection and the reset exchange go through; the CA text
// fails when the client comes to set up TLS.
TEST_F(TunnelTest, UnparsableCAFailsRightAfterTheResetExchange) {
  auto server = StartServer(OpenVPNServerOptions::Tcp());
  ASSERT_TRUE(server);
  const auto started = std::chrono::steady_clock::now();
  auto t = Start(Options(server->Host(), server->Port(), "tcp", "not a certificate"), 30s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "openvpn handshake error: bad ca conf: cannot parse ca cert");
  EXPECT_TRUE(base::Is(t.error(), ovcore::tun::ErrOpenVPNHandshake));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a bad CA fails without waiting for a timer";
}

// With 15% of the datagrams lost in both directions, the handshake still
// completes: retransmissions and re-sent acknowledgements recover every loss.
TEST_F(TunnelTest, UDPHandshakeSurvivesFifteenPercentLoss) {
  auto o = OpenVPNServerOptions::Udp();
  o.accept_credentials = true;
  auto server = StartServer(o);
  ASSERT_TRUE(server);
  int successes = 0;
  uint64_t dropped = 0;
  // Each seed gives the relay another pattern of losses, and the failure message names it so that
  // a bad run can be tried again.
  for (uint32_t seed = 1; seed <= 10; seed++) {
    auto relay = testsupport::LossyUdpRelay::Start(testsupport::UdpRelayOptions::To(server->Port(), 0.15, seed));
    ASSERT_TRUE(relay) << relay.error().Text();
    auto t = Start(Options((*relay)->Host(), (*relay)->Port(), "udp", server->CAPem()), 60s);
    if (t) {
      successes++;
      (void)(*t)->Close();
    } else {
      // Records the failure and goes on, so the remaining seeds still run and their results are
      // seen too.
      ADD_FAILURE() << "seed " << seed << ": " << t.error().Text();
    }
    // Added up while this round's relay still exists; it is destroyed at the end of the loop body.
    dropped += (*relay)->DroppedToServer() + (*relay)->DroppedToClient();
  }
  EXPECT_GE(successes, 9);
  // Guards the meaning of the test: without a single drop, the successes would say nothing about
  // recovery.
  EXPECT_GT(dropped, 0u) << "the relay did drop datagrams";
}

// Runs `n` tunnel starts at once, start i through `endpoint(i)`, each closed
// again on success; returns how long each took and its error, if any.
struct Attempt {
  // `error` stays empty for a start that succeeded, which is how `Successes` tells the two apart.
  std::chrono::steady_clock::duration took{};
  std::optional<std::string> error;
};
template <class Endpoint, class StartFn>
std::vector<Attempt> StartConcurrently(int n, Endpoint endpoint, StartFn start) {
  // Sized before the threads start and never grown: each thread writes only the element of its own
  // index, so no lock is needed and no element moves.
  std::vector<Attempt> attempts(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    // `i` is copied because the loop changes it while the threads run. The rest is taken by
    // reference, which holds because all threads are joined before the function returns.
    threads.emplace_back([&, i] {
      auto [host, port] = endpoint(i);
      const auto started = std::chrono::steady_clock::now();
      auto t = start(host, port);
      // Measured before the tunnel is closed, so the figure is the start alone.
      attempts[static_cast<size_t>(i)].took = std::chrono::steady_clock::now() - started;
      if (t) {
        (void)(*t)->Close();
      } else {
        attempts[static_cast<size_t>(i)].error = t.error().Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  return attempts;
}

// Prints the error of each failed attempt and the timing figures, and returns the number of
// successes. `attempts` must not be empty, since the median and the slowest are read without a
// check.
int Successes(const std::vector<Attempt>& attempts, const std::string& what) {
  int ok = 0;
  std::vector<std::chrono::steady_clock::duration> took;
  for (size_t i = 0; i < attempts.size(); i++) {
    took.push_back(attempts[i].took);
    if (!attempts[i].error) {
      ok++;
    } else {
      std::printf("[ attempt %zu ] %s\n", i, attempts[i].error->c_str());
    }
  }
  std::sort(took.begin(), took.end());
  // With 20 sorted times this is index 10, the eleventh: for an even count, the upper of the two
  // middle values. Failed attempts are part of the figures.
  Measured(what + ", median start", took[took.size() / 2]);
  Measured(what + ", slowest start", took.back());
  std::printf("[ measured ] %s: %d of %zu succeeded\n", what.c_str(), ok, attempts.size());
  return ok;
}

// 20 handshakes at once against an accepting server, each through a relay of
// its own that loses 20%, reorders 25% and duplicates 5% of the datagrams: at
// least 19 succeed.
TEST_F(TunnelTest, UDPHandshakesSurviveLossReorderingAndDuplication) {
  auto o = OpenVPNServerOptions::Udp();
  o.accept_credentials = true;
  auto server = StartServer(o);
  ASSERT_TRUE(server);
  constexpr int kStarts = 20;
  std::vector<std::unique_ptr<testsupport::LossyUdpRelay>> relays;
  for (int i = 0; i < kStarts; i++) {
    // Seeds 100 to 119, one for each relay, so the 20 starts do not all meet the same pattern of
    // losses.
    auto ro = testsupport::UdpRelayOptions::To(server->Port(), 0.20, static_cast<uint32_t>(100 + i));
    ro.reorder = 0.25;
    ro.duplicate = 0.05;
    auto relay = testsupport::LossyUdpRelay::Start(ro);
    ASSERT_TRUE(relay) << relay.error().Text();
    relays.push_back(std::move(*relay));
  }
  const auto started = std::chrono::steady_clock::now();
  // The lambdas run on 20 threads at once. They only read `relays`, which is complete by now, and
  // all starts write to the one fixture logger.
  auto attempts = StartConcurrently(
      kStarts, [&](int i) { return std::pair{relays[size_t(i)]->Host(), relays[size_t(i)]->Port()}; },
      [&](const std::string& host, uint16_t port) { return Start(Options(host, port, "udp", server->CAPem()), kProductionDeadline); });
  Measured("20 udp starts over loss, reordering and duplication, all", std::chrono::steady_clock::now() - started);
  // 19 of 20 are enough, since chance may pile up so many losses on one start that it runs into
  // the deadline.
  EXPECT_GE(Successes(attempts, "udp loss 20%, reorder 25%, duplicate 5%"), kStarts - 1);
  uint64_t dropped = 0, reordered = 0, duplicated = 0;
  for (auto& r : relays) {
    dropped += r->DroppedToServer() + r->DroppedToClient();
    reordered += r->Reordered();
    duplicated += r->Duplicated();
  }
  std::printf("[ measured ] relays: %llu dropped, %llu reordered, %llu duplicated\n",
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(reordered),
              static_cast<unsigned long long>(duplicated));
  // All three disturbances must have occurred, otherwise the test would pass without having tried
  // them.
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(reordered, 0u);
  EXPECT_GT(duplicated, 0u);
}

// 20 handshakes at once over TCP through a relay that cuts every write into
// pieces of 1 to 16 bytes, each after a pause of up to 3 ms: all succeed.
TEST_F(TunnelTest, TCPHandshakesSurviveWritesCutIntoSmallDelayedPieces) {
  auto o = OpenVPNServerOptions::Tcp();
  o.accept_credentials = true;
  auto server = StartServer(o);
  ASSERT_TRUE(server);
  // One relay serves all the starts here, unlike the UDP test, as each TCP start has a connection
  // of its own; the connection count below relies on this.
  auto relay = testsupport::SlowTcpRelay::Start(testsupport::TcpRelayOptions::To(server->Port(), 7));
  ASSERT_TRUE(relay) << relay.error().Text();
  constexpr int kStarts = 20;
  const auto started = std::chrono::steady_clock::now();
  auto attempts = StartConcurrently(
      kStarts, [&](int) { return std::pair{(*relay)->Host(), (*relay)->Port()}; },
      [&](const std::string& host, uint16_t port) { return Start(Options(host, port, "tcp", server->CAPem()), kProductionDeadline); });
  Measured("20 tcp starts over small delayed pieces, all", std::chrono::steady_clock::now() - started);
  EXPECT_EQ(Successes(attempts, "tcp pieces of 1-16 bytes, 0-3 ms apart"), kStarts);
  EXPECT_EQ((*relay)->Connections(), uint64_t(kStarts));
  // At most 16 bytes go into a piece, so 1600 bytes need at least 100 pieces. Asking for more than
  // that shows that some pieces were smaller than the limit.
  EXPECT_GT((*relay)->Pieces(), (*relay)->Bytes() / 16) << "the writes were cut";
}

TEST_F(TunnelTest, TCPHandshakeSurvivesFifteenPercentLoss) {
  // A machine without usable iptables fails the test instead of skipping it, so missing coverage
  // does not go unnoticed.
  ASSERT_TRUE(testsupport::IptablesAvailable());
  auto o = OpenVPNServerOptions::Tcp();
  o.accept_credentials = true;
  auto server = StartServer(o);
  ASSERT_TRUE(server);
  // The rules are tied to the server's port and stay in place for all ten starts, which run one
  // after the other.
  auto rules = testsupport::TcpDropRules::Install(server->Port(), 0.15);
  ASSERT_TRUE(rules) << rules.error().Text();
  int successes = 0;
  for (int i = 0; i < 10; i++) {
    auto t = Start(Options(server->Host(), server->Port(), "tcp", server->CAPem()), 60s);
    if (t) {
      successes++;
      (void)(*t)->Close();
    } else {
      ADD_FAILURE() << "try " << i << ": " << t.error().Text();
    }
  }
  EXPECT_GE(successes, 9);
  // Shows that the loss really reached this traffic, so the successes mean that TCP and the
  // handshake coped with it.
  EXPECT_GT((*rules)->DroppedPackets(), 0) << "the rules did drop segments";
}

}  // namespace
