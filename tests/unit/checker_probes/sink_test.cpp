// The DNS-sink rule: which answers of a lookup are a filter's sink, and which
// names are never judged (literals, localhost).
#include <gtest/gtest.h>

#include "checker/probes/sink.hpp"
#include "checker/report/failure.hpp"

namespace checker {
namespace {

asio::ip::address A(const char* text) { return asio::ip::make_address(text); }

TEST(SinkRule, SinkAddresses) {
  const SinkRule rule;
  const SinkRule lab("127.0.1.0/24, 127.0.2.0/24 bad 10.0.0.0/99");
  const struct {
    const char* address;
    bool sink;     // with no loopback hosts (a release)
    bool labSink;  // with the lab's loopback hosts
  } cases[] = {
      {"0.0.0.0", true, true},          {"::", true, true},
      {"127.0.0.1", true, true},        {"127.255.0.9", true, true},
      {"::1", true, true},              {"::ffff:127.0.0.1", true, true},
      {"::ffff:0.0.0.0", true, true},   {"127.0.1.5", true, false},
      {"127.0.2.3", true, false},       {"127.0.3.1", true, true},
      {"198.51.100.7", false, false},   {"2001:db8::1", false, false},
      {"126.255.255.255", false, false}, {"128.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rule.IsSink(A(c.address)), c.sink) << c.address;
    EXPECT_EQ(lab.IsSink(A(c.address)), c.labSink) << c.address;
  }
}

TEST(SinkRule, DialableAddressesOfAName) {
  const SinkRule rule;
  // Every address a sink: blocked, never dialled.
  auto sunk = rule.Dialable("api.example.com", {A("0.0.0.0"), A("::")});
  ASSERT_FALSE(sunk);
  EXPECT_EQ(sunk.error().Text(), "lookup api.example.com: blocked, the name resolves to 0.0.0.0");
  EXPECT_EQ(FailureOf(sunk.error()), FailureCode::DnsBlocked);
  auto loop = rule.Dialable("api.example.com", {A("127.0.0.1")});
  ASSERT_FALSE(loop);
  EXPECT_EQ(FailureOf(loop.error()), FailureCode::DnsBlocked);
  // A sink beside a real address: the real one only.
  auto mixed = rule.Dialable("api.example.com", {A("0.0.0.0"), A("198.51.100.7")});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, std::vector<asio::ip::address>{A("198.51.100.7")});
  // What the user wrote as an address, and localhost, are dialled as they are.
  for (const char* host : {"127.0.0.1", "0.0.0.0", "::1", "localhost", "LocalHost.", "db.localhost"}) {
    auto kept = rule.Dialable(host, {A("127.0.0.1")});
    ASSERT_TRUE(kept) << host;
    EXPECT_EQ(kept->size(), 1u) << host;
  }
  // Nothing found stays nothing (the caller's "no suitable address").
  auto none = rule.Dialable("api.example.com", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SinkRule, IPLiterals) {
  for (const char* literal : {"127.0.0.1", "0.0.0.0", "::", "2001:db8::1", "fe80::1%1"})
    EXPECT_TRUE(IsIPLiteral(literal)) << literal;
  // (Short forms such as "1.2.3" and bracketed IPv6 are read differently by each system's parser.)
  for (const char* name : {"", "localhost", "1.2.3.4.5", "example.com", "vpn-eu.example.com"})
    EXPECT_FALSE(IsIPLiteral(name)) << name;
}

}  // namespace
}  // namespace checker
