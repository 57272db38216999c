// The bounded lookups with what needs no name server: literals and the hosts file's localhost.
// (Lookups against name servers of the test's own: resolver_test.cpp here, and
// tests/integration/lookups and tests/integration/resolver with the system's configuration.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "shared/lookup.hpp"
#include "support/asio_run.hpp"

using namespace shared;
using namespace std::chrono_literals;
using testsupport::RunAwaitable;
using Clock = std::chrono::steady_clock;

namespace {

TEST(Lookup, LiteralsCompleteAtOnceAsThemselves) {
  struct Case {
    const char* host;
    AddressFamily family;
  };
  const Case cases[] = {
      {"192.0.2.7", AddressFamily::Any},
      {"192.0.2.7", AddressFamily::IPv6},  // the caller filters; no resolver is asked
      {"2001:db8::1", AddressFamily::IPv4},
      {"::1", AddressFamily::Any},
  };
  for (const auto& c : cases) {
    // A deadline already past: a literal needs no time at all.
    const auto e = LookupHostWithEvidence(c.host, c.family, Clock::now(), Clock::now() - 1s);
    EXPECT_EQ(e.source, LookupSource::Literal) << c.host;
    EXPECT_TRUE(e.answers.empty()) << c.host;
    auto r = LookupOutcome(e);
    ASSERT_TRUE(r) << c.host;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front(), asio::ip::make_address(c.host));
  }
}

TEST(Lookup, LocalhostFromTheHostsFile) {
  auto v4 = LookupHost("localhost", AddressFamily::IPv4, Clock::now() + 10s);
  ASSERT_TRUE(v4) << v4.error().Text();
  ASSERT_FALSE(v4->empty());
  for (const auto& a : *v4) EXPECT_TRUE(a.is_v4()) << a.to_string();
  EXPECT_EQ(std::count(v4->begin(), v4->end(), asio::ip::make_address("127.0.0.1")), 1) << "no duplicates";

  LookupOptions hostsOnly;
  hostsOnly.resolver.lookups = "f";
  const auto e = LookupHostWithEvidence("localhost", AddressFamily::Any, Clock::now(), Clock::now() + 10s, {}, hostsOnly);
  EXPECT_EQ(e.source, LookupSource::HostsFile);
  EXPECT_TRUE(e.answers.empty()) << "no name server was asked";
  EXPECT_FALSE(e.addresses.empty());
}

TEST(Lookup, ANameMissingFromTheHostsFileWhereOnlyItIsReadIsNoSuchHost) {
  LookupOptions hostsOnly;
  hostsOnly.resolver.lookups = "f";
  auto r = LookupHost("surely-not-in-the-hosts-file.invalid", AddressFamily::Any, Clock::now() + 10s, {}, hostsOnly);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoSuchHost));
  EXPECT_EQ(r.error().Text(), "lookup surely-not-in-the-hosts-file.invalid: Host not found (authoritative)");
}

TEST(Lookup, AsyncFormOnAnIoContext) {
  asio::io_context io;
  auto r = RunAwaitable(io, AsyncLookupHost(base::Context::WithTimeout(10s), "localhost", AddressFamily::IPv4));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->empty());

  auto literal = RunAwaitable(io, AsyncLookupHost(base::Context::Background(), "10.1.2.3", AddressFamily::Any));
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<asio::ip::address>{asio::ip::make_address("10.1.2.3")});
}

TEST(Lookup, AnEndedContextIsReturnedAsItIs) {
  asio::io_context io;
  auto cancelled = base::Context::Background();
  cancelled.Cancel();
  auto r = RunAwaitable(io, AsyncLookupHost(cancelled, "localhost", AddressFamily::Any));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::ErrCanceled);

  auto expired = base::Context::WithDeadline(base::Context::Clock::now() - 1s);
  r = RunAwaitable(io, AsyncLookupHost(expired, "localhost", AddressFamily::Any));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::ErrDeadlineExceeded);
}

TEST(Lookup, AStopRequestedBeforeItStartsAsksNothing) {
  std::stop_source stop;
  stop.request_stop();
  auto r = LookupHost("localhost", AddressFamily::Any, Clock::now() + 10s, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_EQ(r.error().Text(), "lookup localhost: context canceled");
}

}  // namespace
