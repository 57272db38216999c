/*
 * Runs the TCP and HTTPS probes against servers on loopback and compares verdict, error text,
 * detail lines, failure code and second try with expected values. A typical HTTPS test issues a
 * leaf from a test CA, serves it from a TlsServer on its own thread, and hands the CA's PEM to the
 * probe as its embedded root. Where the tail of an error text is left open, only the prefix is
 * compared. The remaining tests cover how an address is written and how a trust pool reacts to a
 * root it cannot parse.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "checker/probes/cert_details.hpp"
#include "checker/probes/dial.hpp"
#include "checker/probes/https_probe.hpp"
#include "checker/probes/tcp_probe.hpp"
#include "shared/panic.hpp"
#include "test_pki.hpp"
#include "test_servers.hpp"

namespace checker {
namespace {

using namespace std::chrono_literals;

// An IPv6 literal needs brackets because the colon before the port would otherwise run into the
// colons of the address, so ::1 with 443 becomes [::1]:443. A zone such as %eth0 stays inside the
// brackets. An empty host and port 0 are still written out, since this text also has to describe
// targets that cannot be dialled.
TEST(AddressText, BracketsIPv6Literals) {
  EXPECT_EQ(AddressText("example.test", 443), "example.test:443");
  EXPECT_EQ(AddressText("127.0.0.1", 8883), "127.0.0.1:8883");
  EXPECT_EQ(AddressText("::1", 443), "[::1]:443");
  EXPECT_EQ(AddressText("fe80::1%eth0", 0), "[fe80::1%eth0]:0");
  EXPECT_EQ(AddressText("", 0), ":0");
}

TEST(TcpProbe, ConnectsOverIPv4Only) {
  checkertest::SilentListener listener;
  const std::int64_t open = listener.port();
  // Nothing listens on this port any more, so the kernel refuses the connection and the error
  // carries the "connect: " step.
  const std::int64_t closed = checkertest::ClosedPort();
  struct Case {
    std::string host;
    // Wider than a real port so that the table can hold 70000 and -1. Both must be reported as
    // invalid and not wrapped: cut to 16 bits, 70000 would turn into port 4464.
    std::int64_t port;
    bool ok;
    std::string error;  // prefix of the error text
  };
  // The ::1 row uses the open port, so it fails for its address family alone: the dial is tcp4 and
  // an IPv6 literal offers it no address. For the empty host only the start of the text is fixed,
  // and the reason after ":0: " may vary.
  const std::vector<Case> cases = {
      {"127.0.0.1", open, true, ""},
      {"localhost", open, true, ""},
      {"127.0.0.1", closed, false, "dial tcp4 127.0.0.1:" + std::to_string(closed) + ": connect: "},
      {"::1", open, false, "dial tcp4 [::1]:" + std::to_string(open) + ": address ::1: no suitable address"},
      {"127.0.0.1", 70000, false, "dial tcp4 127.0.0.1:70000: invalid port"},
      {"127.0.0.1", -1, false, "dial tcp4 127.0.0.1:-1: invalid port"},
      {"", 0, false, "dial tcp4 :0: "},
  };
  for (const auto& c : cases) {
    CheckResult r = checkTCP(c.host, c.port);
    EXPECT_EQ(r.ok, c.ok) << c.host << " " << c.port;
    // A plain TCP connect has no certificate to describe, so the details stay unset on success as
    // well as on failure.
    EXPECT_FALSE(r.details.has_value());
    if (c.ok) {
      EXPECT_FALSE(r.error.has_value());
    } else {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_TRUE(r.error->Text().starts_with(c.error)) << r.error->Text();
    }
  }
}

TEST(TcpProbe, GivesUpAtItsTimeout) {
  // A listener with a full accept queue: the kernel drops further SYNs, so a
  // connection attempt neither succeeds nor is refused.
  checkertest::SilentListener listener(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Nonblocking, so that connect returns at once even when the queue is already full. Its result
    // is not looked at, because the later fillers are expected to stay unfinished.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(fd);
  }
  // The fillers are closed only after this call has returned. The text below is compared in full,
  // because a refused connection would also give ok == false but would read differently.
  CheckResult r = checkTCP("127.0.0.1", listener.port(), TcpProbeOptions{300ms, {}});
  for (int fd : fillers) close(fd);
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "dial tcp4 127.0.0.1:" + std::to_string(listener.port()) + ": i/o timeout");
}

// Gives each test its own CA and options that trust it; gtest builds a new fixture object per
// test, so no root is shared between tests. The order of the members matters: they are initialised
// as declared, and rootPem_ is read from ca_, so ca_ has to come first.
class HttpsProbe : public ::testing::Test {
 protected:
  HttpsProbeOptions WithRoot() const {
    HttpsProbeOptions o;
    o.embeddedRoot = rootPem_;
    return o;
  }
  // The comma inside the O value has to come out escaped in issuer and subject texts, as
  // "O=Reachmark\, Tests", or it would look like the start of another attribute.
  checkertest::TestCA ca_{{{"CN", "Test Root"}, {"O", "Reachmark, Tests"}, {"C", "NL"}}};
  std::string rootPem_ = ca_.PEM();
};

TEST_F(HttpsProbe, ChainToTheEmbeddedRootPassesWithFourDetails) {
  checkertest::Leaf leaf = ca_.Issue({.subject = {{"CN", "localhost"}},
                                      .dnsNames = {"localhost"},
                                      .ips = {"127.0.0.1"},
                                      .authorityKeyId = true,
                                      .notAfter = "20491231235959Z"});
  checkertest::TlsServer server(leaf);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    CheckResult r = checkHTTPS(host, server.port(), WithRoot());
    ASSERT_TRUE(r.ok) << host << ": " << (r.error ? r.error->Text() : "");
    EXPECT_FALSE(r.error.has_value());
    ASSERT_TRUE(r.details.has_value());
    // The order of the four lines is part of the expectation, as whole vectors are compared. The
    // expiry is the leaf's 20491231235959Z, written with its weekday, a two-digit year and UTC.
    const std::vector<std::string> expected = {
        "Common Name: localhost",
        "Issuer: CN=Test Root,O=Reachmark\\, Tests,C=NL",
        "Expiry: Friday, 31-Dec-49 23:59:59 UTC",
        "Authority Key Id: " + ca_.KeyIdHex(),
    };
    EXPECT_EQ(*r.details, expected);
  }
}

TEST_F(HttpsProbe, MissingFieldsGiveEmptyDetails) {
  checkertest::Leaf leaf = ca_.Issue({.subject = {{"O", "No Common Name"}},
                                      .dnsNames = {"localhost"},
                                      .ips = {},
                                      .authorityKeyId = false,
                                      .notAfter = ""});
  checkertest::TlsServer server(leaf);
  CheckResult r = checkHTTPS("localhost", server.port(), WithRoot());
  ASSERT_TRUE(r.ok) << (r.error ? r.error->Text() : "");
  ASSERT_TRUE(r.details.has_value());
  // The list keeps four places even when the certificate lacks a field: the label stays and its
  // value is empty, so index 3 is still the key id. The size is asserted first because the lines
  // below index into the vector.
  ASSERT_EQ(r.details->size(), 4u);
  EXPECT_EQ((*r.details)[0], "Common Name: ");
  EXPECT_EQ((*r.details)[3], "Authority Key Id: ");
}

TEST_F(HttpsProbe, Failures) {
  checkertest::Leaf good = ca_.Issue({});
  checkertest::Leaf otherName = ca_.Issue({.subject = {{"CN", "other.test"}},
                                           .dnsNames = {"other.test"},
                                           .ips = {"127.0.0.2"},
                                           .authorityKeyId = true,
                                           .notAfter = ""});
  checkertest::TestCA stranger;
  checkertest::Leaf untrusted = stranger.Issue({});
  checkertest::TlsServer goodServer(good);
  checkertest::TlsServer misnamed(otherName);
  checkertest::TlsServer unknownRoot(untrusted);
  checkertest::TlsServer plain("SSH-2.0-not-tls\r\n");
  // It never accepts, yet the kernel completes the TCP connection from the backlog, so the dial
  // succeeds and the client's hello then goes unanswered.
  checkertest::SilentListener silent;

  // Long enough that even a loaded machine finishes the loopback dial well
  // inside it, so the bound runs out in the handshake the server never answers.
  HttpsProbeOptions shortBound = WithRoot();
  shortBound.systemRoots = false;
  shortBound.timeout = 2s;
  struct Case {
    std::string name;
    std::string host;
    std::int64_t port;
    HttpsProbeOptions options;
    std::string error;  // prefix
  };
  // The start of each text tells how far the probe got: "dial tcp4" means no connection was made,
  // "tls: " means the connection stood and the handshake or verification failed. The ipv6 row
  // points at the good server, so only the address family can stop it.
  const std::vector<Case> cases = {
      {"wrong host name", "localhost", misnamed.port(), WithRoot(), "tls: failed to verify certificate: hostname mismatch"},
      {"wrong ip", "127.0.0.1", misnamed.port(), WithRoot(), "tls: failed to verify certificate: IP address mismatch"},
      {"unknown root", "localhost", unknownRoot.port(), WithRoot(),
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"no tls", "127.0.0.1", plain.port(), WithRoot(), "tls: "},
      {"silent", "127.0.0.1", silent.port(), shortBound, "tls: i/o timeout"},
      {"refused", "127.0.0.1", checkertest::ClosedPort(), WithRoot(), "dial tcp4 127.0.0.1:"},
      {"ipv6", "::1", goodServer.port(), WithRoot(), "dial tcp4 [::1]:"},
  };
  for (const auto& c : cases) {
    CheckResult r = checkHTTPS(c.host, c.port, c.options);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.details.has_value()) << c.name;
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_TRUE(r.error->Text().starts_with(c.error)) << c.name << ": " << r.error->Text();
  }
  // The same port that serves no TLS still passes the TCP probe.
  EXPECT_TRUE(checkTCP("127.0.0.1", plain.port()).ok);
}

// Which root a chain has decides who is at fault: it is told whatever stopped the verification.
TEST_F(HttpsProbe, TheChainsRootIsToldWhateverStopsItsVerification) {
  checkertest::Leaf otherName = ca_.Issue({.subject = {{"CN", "other.test"}},
                                           .dnsNames = {"other.test"},
                                           .ips = {},
                                           .authorityKeyId = true,
                                           .notAfter = ""});
  checkertest::Leaf expired = ca_.Issue({.subject = {{"CN", "localhost"}},
                                         .dnsNames = {"localhost"},
                                         .ips = {},
                                         .authorityKeyId = true,
                                         .notAfter = "20200101000000Z"});
  checkertest::TestCA stranger;
  checkertest::Leaf untrusted = stranger.Issue({});
  checkertest::TlsServer misnamed(otherName);
  checkertest::TlsServer late(expired);
  checkertest::TlsServer unknownRoot(untrusted);
  HttpsProbeOptions options = WithRoot();
  // With the system's roots left out, the outcome does not depend on what the machine running the
  // test happens to trust.
  options.systemRoots = false;
  struct Case {
    const char* name;
    std::uint16_t port;
    FailureCode failure;
    RootKind root;
  };
  const Case cases[] = {
      {"a certificate for another name from the cloud's root", misnamed.port(), FailureCode::TlsNameMismatch,
       RootKind::Cloud},
      {"an expired certificate from the cloud's root", late.port(), FailureCode::TlsExpired, RootKind::Cloud},
      {"a certificate from a root nobody here trusts", unknownRoot.port(), FailureCode::TlsUnknownAuthority,
       RootKind::Unknown},
  };
  for (const auto& c : cases) {
    const ProbeOutcome o = ProbeHTTPS("localhost", c.port, options);
    EXPECT_FALSE(o.result.ok) << c.name;
    EXPECT_EQ(o.Failure(), c.failure) << c.name;
    // get_if gives null when the outcome holds another kind of facts. Both the pointer and
    // chainEnd are asserted before use, since the lines after them dereference both.
    const auto* facts = std::get_if<HttpsFacts>(&o.facts);
    ASSERT_TRUE(facts != nullptr && facts->chainEnd.has_value()) << c.name;
    EXPECT_EQ(facts->chainEnd->root, c.root) << c.name;
    if (c.root == RootKind::Cloud) {
      EXPECT_EQ(facts->chainEnd->subject, "CN=Test Root,O=Reachmark\\, Tests,C=NL") << c.name;
    }
  }
}

// A connection cut before the server's first answer is tried once more within the budget: a rule cuts again, a
// one-off does not.
TEST_F(HttpsProbe, ACutBeforeTheServersAnswerIsTriedOnceMore) {
  checkertest::TlsServer cutsAll("");  // accepts, then closes, every time
  checkertest::TlsServerOptions first;
  // The server counts this down from 1 to 0 on the first connection and closes it at once; the
  // second connection gets a full handshake with a leaf the fixture's root vouches for.
  first.cutFirst = 1;
  checkertest::TlsServer cutsOnce(ca_.Issue({}), first);
  const ProbeOutcome always = ProbeHTTPS("localhost", cutsAll.port(), WithRoot());
  EXPECT_FALSE(always.result.ok);
  EXPECT_EQ(always.stage, Stage::TLSHandshake);
  ASSERT_TRUE(always.secondTry.has_value());
  EXPECT_FALSE(always.secondTry->ok);
  // Either code is right: closing a socket while the client's bytes are still unread makes the
  // kernel send a reset, and closing it with nothing unread gives a plain end of stream.
  EXPECT_TRUE(always.secondTry->failure == FailureCode::Eof || always.secondTry->failure == FailureCode::ConnectionReset);

  const ProbeOutcome once = ProbeHTTPS("localhost", cutsOnce.port(), WithRoot());
  EXPECT_FALSE(once.result.ok);  // the verdict stays the first try's
  ASSERT_TRUE(once.secondTry.has_value());
  EXPECT_TRUE(once.secondTry->ok);

  // A handshake that fails after the server answered (its certificate) is not tried again.
  checkertest::TestCA stranger;
  checkertest::TlsServer unknownRoot(stranger.Issue({}));
  EXPECT_FALSE(ProbeHTTPS("localhost", unknownRoot.port(), WithRoot()).secondTry.has_value());
}

TEST(TrustPool, RootWithoutCertificateStopsTheProgram) {
  // The handler is shared by the whole program, so it is kept here and put back below; otherwise a
  // panic in a later test would throw this test's exception.
  auto saved = shared::Panic();
  // Throwing leaves NewTrustPool before it can return, which lets the test go on and read the
  // message.
  shared::Panic() = [](std::string_view message) { throw std::runtime_error(std::string(message)); };
  std::string stopped;
  // One input has no PEM block at all, the other has proper markers around a body that is no
  // certificate. Both have to end in the same message.
  for (std::string_view pem : {std::string_view(""), std::string_view("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    try {
      // Should a pool be returned after all, it is freed here, stopped stays empty and the
      // comparison below fails.
      X509_STORE_free(NewTrustPool(pem, false));
    } catch (const std::runtime_error& e) {
      stopped = e.what();
    }
    EXPECT_EQ(stopped, "failed to parse root certificate");
    // Emptied so that the second input cannot pass on the message left by the first.
    stopped.clear();
  }
  shared::Panic() = saved;
  // The build's own root parses.
  X509_STORE* store = NewTrustPool(build::kCloudRootCA, false);
  EXPECT_NE(store, nullptr);
  X509_STORE_free(store);
}

}  // namespace
}  // namespace checker
