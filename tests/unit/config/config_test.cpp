/*
 * Checks how OpenVPN settings become the values the rest of the client uses: the options string,
 * the remote endpoint, and the logger and tracer of a config. Most tests walk a table of cases,
 * set the fields of a fresh OpenVPNOptions and compare the result with literal text. Where a
 * Config is needed, NewConfig builds it from a list of options that run one after the other. The
 * logger tests compare whole lines, so a changed space or column width fails them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <regex>
#include <string>

#include "ovcore/config/config.hpp"
#include "support/capture_logger.hpp"

using namespace ovcore::config;

namespace {

// Expected text for AES-256-GCM over UDP with no compression part. The cases append only the
// suffix that their compress value adds.
const std::string kPrefix =
    "V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,auth SHA1,keysize 256,"
    "key-method 2,tls-client";

}  // namespace

TEST(ServerOptionsString, TransportAndCompression) {
  struct Case {
    std::string proto, compress, cipher, want;
  };
  // Differs from kPrefix in the proto field alone; the MTU values stay the same for TCP.
  const std::string tcpPrefix =
      "V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto TCPv4,cipher AES-256-GCM,auth SHA1,keysize 256,"
      "key-method 2,tls-client";
  // An empty or unlisted compress value such as lz4 adds no suffix, and an empty cipher makes the
  // whole string empty whatever the other fields hold. The keysize field follows the cipher, as
  // the AES-128-CBC row shows with 128.
  const Case cases[] = {
      {"udp", "empty", "AES-256-GCM", kPrefix + ",compress"},
      {"udp", "stub", "AES-256-GCM", kPrefix + ",compress stub"},
      {"udp", "lzo-no", "AES-256-GCM", kPrefix + ",lzo-comp no"},
      {"udp", "", "AES-256-GCM", kPrefix},
      {"udp", "lz4", "AES-256-GCM", kPrefix},
      {"tcp", "empty", "AES-256-GCM", tcpPrefix + ",compress"},
      {"TCP", "", "AES-256-GCM", kPrefix},  // only exactly "tcp" is TCP
      {"", "", "AES-256-GCM", kPrefix},
      {"udp", "empty", "", ""},
      {"tcp", "stub",
       "AES-128-CBC",
       "V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto TCPv4,cipher AES-128-CBC,auth SHA1,keysize 128,"
       "key-method 2,tls-client,compress stub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto + "/" + c.compress + "/" + c.cipher);
    OpenVPNOptions o;
    o.Proto = c.proto;
    o.Compress = c.compress;
    o.Cipher = c.cipher;
    o.Auth = "SHA1";
    EXPECT_EQ(o.ServerOptionsString(), c.want);
  }
}

// An IPv6 host gets brackets in the endpoint so that its own colons stay apart from the port's,
// while IPAddr keeps the bare host. The protocol is passed through in the case it was given, so
// "TCP" stays "TCP".
TEST(Remote, AddressText) {
  struct Case {
    std::string host, port, proto, endpoint;
  };
  const Case cases[] = {
      {"2001:db8::1", "1194", "udp", "[2001:db8::1]:1194"},
      {"::1", "443", "tcp", "[::1]:443"},
      {"vpn.example.net", "1194", "udp", "vpn.example.net:1194"},
      {"127.0.0.1", "1194", "TCP", "127.0.0.1:1194"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto o = std::make_shared<OpenVPNOptions>();
    o->Remote = c.host;
    o->Port = c.port;
    o->Proto = c.proto;
    auto r = NewConfig({WithOpenVPNOptions(o)}).Remote();
    EXPECT_EQ(r.IPAddr, c.host);
    EXPECT_EQ(r.Endpoint, c.endpoint);
    EXPECT_EQ(r.Protocol, c.proto);
  }
}

TEST(Config, Defaults) {
  Config c = NewConfig();
  ASSERT_NE(c.Options(), nullptr);
  EXPECT_TRUE(c.Options()->Remote.empty());
  EXPECT_TRUE(c.Options()->Cipher.empty());
  EXPECT_TRUE(c.Options()->CA.empty());
  // Compares pointers, so DefaultLogger has to return the same shared instance on both calls.
  EXPECT_EQ(c.Logger(), DefaultLogger());
  EXPECT_FALSE(c.Logger()->DebugEnabled());
  // The dynamic_cast yields null for another tracer type, so this checks the concrete class as
  // well as the presence of a tracer.
  EXPECT_NE(dynamic_cast<ovcore::model::DummyTracer*>(c.Tracer().get()), nullptr);
}

TEST(Config, OptionsApplyInOrder) {
  auto first = std::make_shared<OpenVPNOptions>();
  first->Remote = "a";
  auto second = std::make_shared<OpenVPNOptions>();
  second->Remote = "b";
  auto logger = std::make_shared<testsupport::CaptureLogger>();
  std::string seenByLater;
  // Any callable taking a Config& can serve as an option. The lambda stands last and therefore
  // sees what the three options before it have set.
  Config c = NewConfig({WithOpenVPNOptions(first), WithLogger(logger), WithOpenVPNOptions(second),
                        [&](Config& cfg) { seenByLater = cfg.Options()->Remote; }});
  // The second options object replaces the first as a whole; it is the same shared object, not a
  // merge or a copy.
  EXPECT_EQ(c.Options(), second);
  EXPECT_EQ(seenByLater, "b");
  EXPECT_EQ(c.Logger(), logger);
}

TEST(OpenVPNOptions, CertificateSource) {
  struct Case {
    std::string ca, cert, key;
    bool fromPath;
  };
  // Certificates come from files only when all three paths are set; one empty path is enough to
  // turn this off.
  const Case cases[] = {
      {"ca.pem", "c.pem", "k.pem", true},
      {"", "c.pem", "k.pem", false},
      {"ca.pem", "", "k.pem", false},
      {"ca.pem", "c.pem", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    OpenVPNOptions o;
    o.CAPath = c.ca;
    o.CertPath = c.cert;
    o.KeyPath = c.key;
    EXPECT_EQ(o.ShouldLoadCertsFromPath(), c.fromPath) << c.ca << "," << c.cert << "," << c.key;
  }
}

TEST(DefaultLogger, LineForm) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so tm_mon 2 must print as 03.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  const std::string longMsg = "networkio: dial failed: connection refused";
  // The message is padded with spaces to 25 characters: "hello" has 5 and gets 20. The 42
  // characters of longMsg exceed that width and are written whole, without padding or a cut.
  EXPECT_EQ(FormatLogLine(tm, "info", "hello"), "2024/03/05 07:08:09  info hello                    ");
  EXPECT_EQ(FormatLogLine(tm, "warn", longMsg), "2024/03/05 07:08:09  warn " + longMsg);
}

TEST(DefaultLogger, WritesInfoAndWarnDropsDebug) {
  auto logger = DefaultLogger();
  // Capture has to start before the first log call. The match below covers the whole captured
  // text, so any output from the two debug calls would break it.
  testing::internal::CaptureStderr();
  logger->Debug("not shown");
  logger->Debugf("not shown {}", 1);
  logger->Info("hello");
  logger->Warnf("n={}", 3);
  const std::string err = testing::internal::GetCapturedStderr();
  // std::regex: GoogleTest's own regular expressions are too simple on Windows.
  EXPECT_TRUE(std::regex_match(err, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  info hello {20}\n"
                                               "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  warn n=3 {22}\n")))
      << err;
}
