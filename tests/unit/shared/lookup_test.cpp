// The abandonable lookup with what needs no name server: literals and the hosts file's localhost.
// (Lookups against a name server that never answers are integration tests: tests/integration/lookups.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "shared/lookup.hpp"
#include "support/asio_run.hpp"

using namespace shared;
using namespace std::chrono_literals;
using testsupport::RunAwaitable;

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
    auto lookup = PendingLookup::Start(c.host, c.family);
    auto r = lookup.TryResult();  // no waiting at all
    ASSERT_TRUE(r.has_value()) << c.host;
    ASSERT_TRUE(*r) << c.host;
    ASSERT_EQ((*r)->size(), 1u);
    EXPECT_EQ((*r)->front(), asio::ip::make_address(c.host));
  }
}

TEST(Lookup, LocalhostFromTheHostsFile) {
  auto v4 = LookupHost("localhost", AddressFamily::IPv4, PendingLookup::Clock::now() + 10s);
  ASSERT_TRUE(v4) << v4.error().Text();
  ASSERT_FALSE(v4->empty());
  for (const auto& a : *v4) EXPECT_TRUE(a.is_v4()) << a.to_string();
  EXPECT_EQ(std::count(v4->begin(), v4->end(), asio::ip::make_address("127.0.0.1")), 1) << "no duplicates";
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

TEST(Lookup, APastDeadlineStillTakesWhatHasFinished) {
  // A literal is finished before anyone waits: a deadline already past does not hide it.
  auto r = LookupHost("127.0.0.1", AddressFamily::IPv4, PendingLookup::Clock::now() - 1s);
  ASSERT_TRUE(r) << r.error().Text();
}

}  // namespace
