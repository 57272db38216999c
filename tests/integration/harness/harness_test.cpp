// The real-peer fixtures work: OpenVPN servers start over UDP and TCP on loopback, answer a
// client's hard reset, and leave nothing behind; the relay and the drop rules impair traffic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "support/netns.hpp"
#include "support/openvpn_probe.hpp"
#include "support/openvpn_server.hpp"
#include "support/openvpn_server_test.hpp"
#include "support/process.hpp"
#include "support/tcp_drop_rules.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_relay.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::OpenVPNServer;
using testsupport::OpenVPNServerOptions;
using Bytes = std::vector<uint8_t>;
using testsupport::HardResetClient;
using testsupport::kHardResetServerV2;
using testsupport::ParseServerReset;
using testsupport::RandomSession;
using testsupport::ServerReset;
using testsupport::SessionID;

// Takes the port in host byte order and the host as dotted IPv4 text; names are not resolved. Port
// 0 in a later bind lets the kernel choose a free port.
sockaddr_in Addr(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

// A UDP socket of the test, closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    // A failed socket() gives -1, which must not be passed to close.
    if (fd >= 0) close(fd);
  }
};

// Waits up to `within` for one datagram on `fd`.
std::optional<Bytes> ReceiveDatagram(int fd, std::chrono::milliseconds within = 5s) {
  // poll returns 0 on timeout and -1 on error, and both become nullopt. With `within` at 0 ms this
  // only picks up what has already arrived, which the drain loops below rely on.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
  Bytes buf(2048);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty vector, not nullopt, so callers can tell it from silence.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Sends one packet with a 2-byte big-endian length prefix and reads one framed answer.
std::optional<Bytes> TcpExchange(const std::string& host, uint16_t port, const Bytes& packet) {
  return testsupport::ExchangeOnce("tcp", host, port, packet);
}

// Checks that `raw` is the server's answer to a hard reset sent with session `ours`. It must
// acknowledge the client's packet id 0, echo the client's session id, and bring a nonzero session
// id and a first packet id of its own. The assertions end only this helper, so the calling test
// goes on after a failure.
void ExpectAnswersReset(const Bytes& raw, const SessionID& ours) {
  ASSERT_FALSE(raw.empty());
  // The first byte holds the opcode in its upper five bits and the key id in the lower three: 8 <<
  // 3 | 0 = 0x40. The emptiness check above makes this access valid.
  EXPECT_EQ(raw[0], 0x40);  // P_CONTROL_HARD_RESET_SERVER_V2, key id 0
  auto r = ParseServerReset(raw);
  ASSERT_TRUE(r.has_value()) << "malformed answer of " << raw.size() << " bytes";
  EXPECT_EQ(r->opcode, kHardResetServerV2);
  EXPECT_EQ(r->key_id, 0);
  EXPECT_EQ(r->acks, std::vector<uint32_t>{0});
  EXPECT_EQ(r->remote_session, ours);
  EXPECT_NE(r->session, SessionID{});
  EXPECT_EQ(r->packet_id, 0u);
}

using HarnessTest = testsupport::OpenVPNServerTest;

TEST_F(HarnessTest, UdpServerAnswersHardReset) {
  auto server = StartServer(OpenVPNServerOptions::Udp("127.0.0.1"));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Proto(), "udp");
  EXPECT_NE(server->Port(), 0);

  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto addr = Addr(server->Host(), server->Port());
  auto sid = RandomSession();
  auto reset = HardResetClient(sid);
  // 14 bytes are one for opcode and key id, eight for the session id, one for an acknowledgement
  // count of zero and four for the packet id. The opcode byte is 7 << 3 | 0 = 0x38.
  ASSERT_EQ(reset.size(), 14u);
  ASSERT_EQ(reset[0], 0x38);
  ASSERT_EQ(sendto(s.fd, reset.data(), reset.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 14);
  auto answer = ReceiveDatagram(s.fd);
  ASSERT_TRUE(answer) << "no answer; server log:\n" << server->LogText();
  ExpectAnswersReset(*answer, sid);
}

// Sends the same reset twice from one socket, so both carry the same client session and source
// address and the two answers can be compared.
TEST_F(HarnessTest, UdpServerAnswersEveryResetWithoutMakingASession) {
  auto server = StartServer(OpenVPNServerOptions::Udp("127.0.0.2"));
  ASSERT_TRUE(server);
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto addr = Addr(server->Host(), server->Port());
  auto sid = RandomSession();
  auto reset = HardResetClient(sid);
  std::vector<ServerReset> answers;
  for (int i = 0; i < 2; ++i) {
    sendto(s.fd, reset.data(), reset.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    auto answer = ReceiveDatagram(s.fd);
    ASSERT_TRUE(answer) << "no answer to reset " << i;
    ExpectAnswersReset(*answer, sid);
    answers.push_back(*ParseServerReset(*answer));
  }
  // The answer is derived from the client's session, not from state kept per client.
  EXPECT_EQ(answers[0].session, answers[1].session);
  // This text in the log would mean that the server had set up a client instance for one of the
  // resets.
  EXPECT_EQ(server->LogText().find("multi_create_instance"), std::string::npos) << server->LogText();
}

TEST_F(HarnessTest, TcpServerAnswersHardReset) {
  auto server = StartServer(OpenVPNServerOptions::Tcp("127.0.0.3"));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Proto(), "tcp");
  auto sid = RandomSession();
  auto answer = TcpExchange(server->Host(), server->Port(), HardResetClient(sid));
  ASSERT_TRUE(answer) << "no answer; server log:\n" << server->LogText();
  ExpectAnswersReset(*answer, sid);
  // The log is waited for, not read once, since the line may be written later than the answer
  // arrives.
  EXPECT_TRUE(server->WaitForLog("TLS: Initial packet from"));
}

// Both servers use the same address and port number, which works because UDP and TCP ports are
// separate.
TEST_F(HarnessTest, BothServersRunSideBySideAndStopLeavesNothing) {
  auto udp = StartServer(OpenVPNServerOptions::Udp("127.0.4.1", 1194));
  auto tcp = StartServer(OpenVPNServerOptions::Tcp("127.0.4.1", 1194));
  ASSERT_TRUE(udp && tcp);
  // The pids are copied now because the server objects are gone by the time the processes are
  // looked up again.
  pid_t udp_pid = udp->Pid(), tcp_pid = tcp->Pid();
  EXPECT_TRUE(testsupport::ProcessExists(udp_pid));
  EXPECT_TRUE(testsupport::ProcessExists(tcp_pid));
  auto sid = RandomSession();
  auto answer = TcpExchange("127.0.4.1", 1194, HardResetClient(sid));
  ASSERT_TRUE(answer);
  ExpectAnswersReset(*answer, sid);

  // Covers both ways to end a server: the UDP one by destruction alone, the TCP one by Stop and
  // then destruction, which must cope with a server already stopped.
  udp.reset();
  tcp->Stop();
  EXPECT_FALSE(tcp->Running());
  tcp.reset();
  EXPECT_FALSE(testsupport::ProcessExists(udp_pid));  // gone, and reaped: not even a zombie
  EXPECT_FALSE(testsupport::ProcessExists(tcp_pid));
  // Both ports are free again.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    Fd s(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int one = 1;
    // The TCP exchange above can leave a closed connection in TIME_WAIT on this port, which would
    // make the bind fail without this option. A TCP socket still listening there would make it
    // fail regardless.
    setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto addr = Addr("127.0.4.1", 1194);
    EXPECT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
}

// True when `cert_pem` verifies against the single root `ca_pem`.
bool ChainsTo(const std::string& cert_pem, const std::string& ca_pem) {
  // Gives null when the text holds no readable certificate. The BIO only refers to the bytes of
  // `pem`, so it is freed before they can go away.
  auto load = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
  };
  X509* cert = load(cert_pem);
  X509* ca = load(ca_pem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The order matters: the null checks come first, then the root enters the store, and the context
  // is set up on that store before the verification runs. The first step that fails makes the
  // result false.
  bool ok = cert && ca && X509_STORE_add_cert(store, ca) == 1 && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 &&
            X509_verify_cert(ctx) == 1;
  // The context goes before the store it uses. The store holds its own reference to `ca`, so the
  // one from `load` is released here as well; these functions accept null.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(ca);
  X509_free(cert);
  return ok;
}

TEST_F(HarnessTest, ServerCertificateChainsToTheTestRootOnly) {
  auto server = StartServer(OpenVPNServerOptions::Udp());
  ASSERT_TRUE(server);
  auto ca = server->CAPem(), wrong = server->WrongCAPem(), leaf = server->ServerCertPem();
  ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  ASSERT_NE(wrong.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(ca, wrong);
  EXPECT_TRUE(ChainsTo(leaf, ca));
  // The counterpart to the line above: without it, a ChainsTo that accepted any root would go
  // unnoticed.
  EXPECT_FALSE(ChainsTo(leaf, wrong));
}

TEST_F(HarnessTest, CredentialScriptFollowsTheChosenVerdictAndRecordsWhatItGot) {
  auto options = OpenVPNServerOptions::Tcp();
  // The name becomes the prefix of the server's files in the fixture directory, which is why the
  // script is looked up as auth-auth.sh.
  options.name = "auth";
  auto server = StartServer(options);
  ASSERT_TRUE(server);
  auto script = (dir_.Path() / "auth-auth.sh").string();
  auto creds = dir_.Path() / "given.txt";
  // The temporary stream closes at the end of this statement, so the user name and password lines
  // are on disk before the script reads them.
  std::ofstream(creds) << "user-abcde\npassword-12345\n";

  // Runs the script directly, without a client. 0 accepts, 1 refuses, and -1 means the script
  // could not be run.
  auto verdict = [&] {
    auto r = testsupport::RunCommand({script, creds.string()});
    return r ? r->exit_status : -1;
  };
  // The server starts out refusing, and each later change takes effect on the next run of the
  // script without a restart.
  EXPECT_EQ(verdict(), 1);
  server->SetAcceptCredentials(true);
  EXPECT_EQ(verdict(), 0);
  server->SetAcceptCredentials(false);
  EXPECT_EQ(verdict(), 1);
  using Pair = std::pair<std::string, std::string>;
  // Three runs leave three records, so refused credentials are recorded too.
  EXPECT_EQ(server->Credentials(), (std::vector<Pair>(3, Pair{"user-abcde", "password-12345"})));
}

TEST_F(HarnessTest, StartReportsTheLogOfAServerThatCannotStart) {
  auto options = OpenVPNServerOptions::Udp();
  options.extra_config = {"no-such-option-here"};
  // Starts the server directly, not through the fixture's StartServer, because the test needs the
  // error itself.
  auto server = OpenVPNServer::Start(dir_.Path(), options);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().Text().find("did not become ready"), std::string::npos) << server.error().Text();
  EXPECT_NE(server.error().Text().find("no-such-option-here"), std::string::npos) << server.error().Text();
}

TEST_F(HarnessTest, ConfigCarriesTheAgreedServerSettings) {
  auto options = OpenVPNServerOptions::Tcp();
  options.verb = 3;
  options.name = "cfg";
  auto server = StartServer(options);
  ASSERT_TRUE(server);
  auto conf = testsupport::ReadFile(dir_.Path() / "cfg.conf");
  for (const char* line : {"proto tcp-server\n", "verify-client-cert none\n", "script-security 2\n",
                           "data-ciphers AES-256-GCM:AES-128-GCM\n", "allow-compression no\n", "verb 3\n"})
    EXPECT_NE(conf.find(line), std::string::npos) << line;
  // With either option the server would expect wrapped control packets, and the plain resets these
  // tests send would get no answer.
  EXPECT_EQ(conf.find("tls-auth"), std::string::npos);
  EXPECT_EQ(conf.find("tls-crypt"), std::string::npos);
}

// Polls `condition` every millisecond for up to `within`.
template <class F>
bool Eventually(F condition, std::chrono::milliseconds within = 5s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    // One last look after the deadline, in case the condition became true during the sleep. The
    // condition may run many times, so it has to tolerate repeated calls.
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(1ms);  // the poll interval
  }
  return true;
}

TEST_F(HarnessTest, RelayWithoutLossCarriesTheHandshakeStart) {
  auto server = StartServer(OpenVPNServerOptions::Udp());
  ASSERT_TRUE(server);
  auto relay = testsupport::LossyUdpRelay::Start(testsupport::UdpRelayOptions::To(server->Port(), 0));
  ASSERT_TRUE(relay) << relay.error().Text();
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto addr = Addr((*relay)->Host(), (*relay)->Port());
  auto sid = RandomSession();
  auto reset = HardResetClient(sid);
  sendto(s.fd, reset.data(), reset.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  auto answer = ReceiveDatagram(s.fd);
  ASSERT_TRUE(answer);
  ExpectAnswersReset(*answer, sid);
  // Exactly one datagram each way: the client's reset and the server's answer.
  EXPECT_EQ((*relay)->ForwardedToServer(), 1u);
  EXPECT_EQ((*relay)->ForwardedToClient(), 1u);
}

// Sends `count` datagrams through a relay with the given loss and seed to a sink; returns what
// the relay dropped towards the server, after checking that the sink got all the rest.
uint64_t DropsThroughRelay(double loss, uint32_t seed, int count) {
  // The sink binds to port 0, and getsockname then tells which port the kernel chose, so that the
  // relay can be pointed at it.
  Fd sink(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto sink_addr = Addr("127.0.0.1", 0);
  bind(sink.fd, reinterpret_cast<sockaddr*>(&sink_addr), sizeof sink_addr);
  socklen_t len = sizeof sink_addr;
  getsockname(sink.fd, reinterpret_cast<sockaddr*>(&sink_addr), &len);
  auto relay = testsupport::LossyUdpRelay::Start(testsupport::UdpRelayOptions::To(ntohs(sink_addr.sin_port), loss, seed));
  EXPECT_TRUE(relay);
  if (!relay) return 0;
  Fd client(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto relay_addr = Addr((*relay)->Host(), (*relay)->Port());
  uint64_t received = 0;
  for (int i = 0; i < count; ++i) {
    uint8_t b[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    sendto(client.fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&relay_addr), sizeof relay_addr);
    // One at a time, so that the socket buffers never overflow and only the relay drops.
    EXPECT_TRUE(Eventually([&] { return (*relay)->ForwardedToServer() + (*relay)->DroppedToServer() == uint64_t(i + 1); }));
    while (ReceiveDatagram(sink.fd, 0ms)) ++received;
  }
  // The relay's counter can be ahead of what the loop has read so far, so the sink is drained
  // until both agree.
  EXPECT_TRUE(Eventually([&] {
    while (ReceiveDatagram(sink.fd, 0ms)) ++received;
    return received == (*relay)->ForwardedToServer();
  }));
  // Each datagram must be either received or counted as dropped. With a loss of 1.0 and 20 sent,
  // that is 0 + 20.
  EXPECT_EQ(received + (*relay)->DroppedToServer(), uint64_t(count));
  return (*relay)->DroppedToServer();
}

TEST_F(HarnessTest, RelayDropsASeededShareOfDatagrams) {
  uint64_t first = DropsThroughRelay(0.15, 7, 300);
  uint64_t again = DropsThroughRelay(0.15, 7, 300);
  uint64_t other = DropsThroughRelay(0.15, 8, 300);
  EXPECT_EQ(first, again);  // the same seed drops the same datagrams
  EXPECT_NE(first, other);
  // The standard deviation is about 6 (the root of 300 * 0.15 * 0.85), so 20 and 70 lie about four
  // deviations from 45. The seeds are fixed, so a run does not pass or fail by chance.
  EXPECT_GT(first, 20u);  // 15% of 300 = 45 expected
  EXPECT_LT(first, 70u);
  EXPECT_EQ(DropsThroughRelay(1.0, 1, 20), 20u);
  EXPECT_EQ(DropsThroughRelay(0.0, 1, 20), 0u);
}

// A relay with a delay holds every datagram for that long, each way, and keeps their order: an
// echo through it takes at least twice the delay.
TEST_F(HarnessTest, RelayWithDelayHoldsEveryDatagramInEachDirection) {
  // The test plays the echo server itself, so it can check the arrival time and order on the way
  // there separately from the way back.
  Fd echo(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto echo_addr = Addr("127.0.0.1", 0);
  ASSERT_EQ(bind(echo.fd, reinterpret_cast<sockaddr*>(&echo_addr), sizeof echo_addr), 0);
  socklen_t len = sizeof echo_addr;
  getsockname(echo.fd, reinterpret_cast<sockaddr*>(&echo_addr), &len);
  auto options = testsupport::UdpRelayOptions::To(ntohs(echo_addr.sin_port), 0);
  options.delay = 50ms;
  auto relay = testsupport::LossyUdpRelay::Start(options);
  ASSERT_TRUE(relay) << relay.error().Text();
  Fd client(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto relay_addr = Addr((*relay)->Host(), (*relay)->Port());
  for (int round = 0; round < 3; ++round) {
    // Taken before the first send, so the time measured for each datagram is never shorter than
    // its real journey.
    const auto sent = std::chrono::steady_clock::now();
    for (uint8_t i = 0; i < 3; ++i)
      sendto(client.fd, &i, 1, 0, reinterpret_cast<sockaddr*>(&relay_addr), sizeof relay_addr);
    for (uint8_t i = 0; i < 3; ++i) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      uint8_t b = 0;
      pollfd p{echo.fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      // `from` is the address the relay sends from, not the client's, so the echo has to go back
      // there to pass through the relay again.
      ASSERT_EQ(recvfrom(echo.fd, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 1);
      EXPECT_GE(std::chrono::steady_clock::now() - sent, 50ms);
      EXPECT_EQ(b, i) << "in order";
      sendto(echo.fd, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
    for (uint8_t i = 0; i < 3; ++i) {
      auto answer = ReceiveDatagram(client.fd);
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, std::vector<uint8_t>{i});
    }
    // 50 ms there and 50 ms back.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 100ms) << "round " << round;
  }
  // Three rounds of three datagrams.
  EXPECT_EQ((*relay)->ForwardedToServer(), 9u);
  EXPECT_EQ((*relay)->ForwardedToClient(), 9u);
}

TEST_F(HarnessTest, TcpDropRulesDropSegmentsOfOnePortUntilRemoved) {
  if (!testsupport::IptablesAvailable())
    GTEST_SKIP() << "iptables is not installed (scripts/install-deps.sh --test installs it)";
  auto server = StartServer(OpenVPNServerOptions::Tcp());
  ASSERT_TRUE(server);
  // Starts a connection without blocking and waits up to `within` for its outcome. False means
  // either still pending or failed.
  auto try_connect = [&](std::chrono::milliseconds within) {
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    auto addr = Addr(server->Host(), server->Port());
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    pollfd p{s.fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
    // poll also wakes up for a refused connection, so only a pending error of 0 proves that it was
    // established.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
  };
  {
    // The rules live as long as this object. The inner block ends their life before the second
    // attempt, which must then succeed.
    auto rules = testsupport::TcpDropRules::Install(server->Port(), 1.0);
    ASSERT_TRUE(rules) << rules.error().Text();
    // Every SYN is dropped, so the connection stays pending; the counter proves the rule hit.
    EXPECT_FALSE(try_connect(1s));
    // At least one, not exactly one, because the kernel may send the SYN again while the attempt
    // waits.
    EXPECT_GE((*rules)->DroppedPackets(), 1);
  }
  EXPECT_TRUE(try_connect(5s));
}

}  // namespace
