// The abandonable lookup with what needs no name server: literals and the hosts file's localhost.
// (Lookups against a name server that never answers are integration tests: tests/integration/lookups.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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

namespace {

// A resolver whose first call hangs (as one can under Wine): the lookup asks once more after
// askAgainAfter, takes that answer, and never asks a third time. A resolver that answers at once is
// asked once.
TEST(Lookup, AHangingResolverCallIsJoinedByOneMore) {
  struct Resolver {
    std::mutex mu;
    std::condition_variable released;
    bool release = false;
    int calls = 0;
  };
  auto r = std::make_shared<Resolver>();  // outlives the test: the hanging call's thread holds it
  LookupOptions options;
  options.askAgainAfter = 50ms;
  options.resolve = [r](const std::string&, AddressFamily) -> base::Result<PendingLookup::Addresses> {
    std::unique_lock lock(r->mu);
    if (++r->calls == 1) r->released.wait(lock, [&] { return r->release; });  // the hang
    return PendingLookup::Addresses{asio::ip::make_address("192.0.2.9")};
  };
  // Generous: the answer comes after about 50 ms; the deadline only keeps a failure from hanging.
  auto found = LookupHost("slow.test", AddressFamily::Any, PendingLookup::Clock::now() + 60s, {}, options);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, PendingLookup::Addresses{asio::ip::make_address("192.0.2.9")});
  {
    std::lock_guard lock(r->mu);
    EXPECT_EQ(r->calls, 2);
    r->release = true;
  }
  r->released.notify_all();

  // The async wait asks again the same way.
  auto hung = std::make_shared<Resolver>();
  options.resolve = [hung](const std::string&, AddressFamily) -> base::Result<PendingLookup::Addresses> {
    std::unique_lock lock(hung->mu);
    if (++hung->calls == 1) hung->released.wait(lock, [&] { return hung->release; });
    return PendingLookup::Addresses{asio::ip::make_address("192.0.2.10")};
  };
  auto lookup = PendingLookup::Start("slow.test", AddressFamily::Any, options);
  lookup.AskAgainIfSlow(PendingLookup::Clock::now());  // too early: nothing happens
  auto waited = lookup.WaitUntil(PendingLookup::Clock::now() + 60s);
  ASSERT_TRUE(waited.has_value() && *waited);
  EXPECT_EQ((*waited)->front(), asio::ip::make_address("192.0.2.10"));
  lookup.AskAgainIfSlow(PendingLookup::Clock::now() + 1h);  // answered: nothing more is asked
  {
    std::lock_guard lock(hung->mu);
    EXPECT_EQ(hung->calls, 2);
    hung->release = true;
  }
  hung->released.notify_all();

  // A resolver that answers at once is asked once.
  auto quick = std::make_shared<int>(0);
  options.resolve = [quick](const std::string&, AddressFamily) -> base::Result<PendingLookup::Addresses> {
    ++*quick;
    return PendingLookup::Addresses{asio::ip::make_address("192.0.2.11")};
  };
  auto once = LookupHost("quick.test", AddressFamily::Any, PendingLookup::Clock::now() + 60s, {}, options);
  ASSERT_TRUE(once);
  EXPECT_EQ(*quick, 1);
}

}  // namespace
