// Every check ends within its own time budget when the name server never answers: the lookup is
// abandoned, never waited for. Budgets are shortened to 1 s; the resolver itself would wait 30 s.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/context.hpp"
#include "checker/build_constants.hpp"
#include "checker/probes/clock_check.hpp"
#include "checker/probes/https_probe.hpp"
#include "checker/probes/openvpn_probe.hpp"
#include "checker/probes/public_ip.hpp"
#include "checker/probes/regions.hpp"
#include "checker/probes/tcp_probe.hpp"
#include "shared/lookup.hpp"
#include "support/dead_dns.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBudget = 1000ms;
// The bound every check must keep: its budget plus a slack for a busy machine,
// far below the 30 s the resolver itself would wait for the name server.
constexpr auto kBound = kBudget + 10s;

// What a check returned: nullopt on success, else the error's text.
using Outcome = std::optional<std::string>;

Outcome FromCheck(const checker::CheckResult& r) {
  if (r.ok) return std::nullopt;
  return r.error ? r.error->Text() : std::string("failure without an error");
}
template <class T>
Outcome FromResult(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error().Text();
}

// The limits a check gets: its time budget, and the token that stops it (Ctrl+C).
struct Limits {
  std::chrono::milliseconds budget;
  std::stop_token stop;
};

checker::HttpOptions Http(const Limits& l) {
  checker::HttpOptions o;
  o.timeout = l.budget;
  o.stop = l.stop;
  return o;
}

struct Case {
  std::string name;
  std::function<Outcome(const Limits&)> run;
  std::string expected;  // a part of the error text when the budget ends the check
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BoundedLookup : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto dns = testsupport::DeadDns::Get();
    ASSERT_TRUE(dns) << dns.error().Text();
    dns_ = *dns;
    dns_->TakeQueries();
  }
  testsupport::DeadDns* dns_ = nullptr;
};

TEST_P(BoundedLookup, CheckEndsWithinItsBudget) {
  const auto start = Clock::now();
  const Outcome outcome = GetParam().run({kBudget, {}});
  const auto took = Clock::now() - start;

  ASSERT_TRUE(outcome.has_value()) << "the check succeeded without a name server";
  EXPECT_NE(outcome->find(GetParam().expected), std::string::npos) << *outcome;
  EXPECT_LT(took, kBound) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms: " << *outcome;
  EXPECT_GE(dns_->TakeQueries(), 1) << "the check never asked the name server";
}

// A stop ends the wait for the name server at once: the check, given a minute, is stopped once the
// name server has the query, and ends well within its budget, cancelled.
TEST_P(BoundedLookup, StopEndsTheCheckAtOnce) {
  std::stop_source stop;
  std::thread stopper([&] {
    // Polls for the query: the check is then waiting for the answer.
    for (int i = 0; i < 6000 && dns_->TakeQueries() == 0; ++i) std::this_thread::sleep_for(10ms);  // poll interval
    stop.request_stop();
  });
  const auto start = Clock::now();
  const Outcome outcome = GetParam().run({60s, stop.get_token()});
  const auto took = Clock::now() - start;
  stopper.join();

  ASSERT_TRUE(outcome.has_value()) << "the check succeeded without a name server";
  EXPECT_NE(outcome->find("context canceled"), std::string::npos) << *outcome;
  // Generous: the budget is a minute, the resolver's own time-out half of it.
  EXPECT_LT(took, 15s) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms: " << *outcome;
}

INSTANTIATE_TEST_SUITE_P(
    Checks, BoundedLookup,
    ::testing::Values(
        Case{"TCP",
             [](const Limits& l) {
               return FromCheck(checker::checkTCP("broker.deaddns.test", 443, {.timeout = l.budget, .stop = l.stop}));
             },
             "dial tcp4 broker.deaddns.test:443: lookup broker.deaddns.test: i/o timeout"},
        Case{"HTTPS",
             [](const Limits& l) {
               checker::HttpsProbeOptions o;
               o.systemRoots = false;
               o.timeout = l.budget;
               o.stop = l.stop;
               return FromCheck(checker::checkHTTPS("web.deaddns.test", 443, o));
             },
             "dial tcp4 web.deaddns.test:443: lookup web.deaddns.test: i/o timeout"},
        Case{"OpenVPNOverUDP",
             [](const Limits& l) {
               checker::OpenVPNProbeOptions o;
               o.deadline = l.budget;
               o.caPEM = std::string(checker::build::kCloudRootCA);
               o.stop = l.stop;
               return FromCheck(checker::checkOpenVPNExtended("vpn.deaddns.test", 1194, "udp", o));
             },
             "dial udp vpn.deaddns.test:1194: context deadline exceeded"},
        Case{"OpenVPNOverTCP",
             [](const Limits& l) {
               checker::OpenVPNProbeOptions o;
               o.deadline = l.budget;
               o.caPEM = std::string(checker::build::kCloudRootCA);
               o.stop = l.stop;
               return FromCheck(checker::checkOpenVPNExtended("vpn.deaddns.test", 443, "tcp", o));
             },
             "dial tcp vpn.deaddns.test:443: context deadline exceeded"},
        // The HTTP requests look names up as the probes do (libcurl resolves nothing itself).
        Case{"PublicAddress",
             [](const Limits& l) { return FromResult(checker::getPublicIp("https://app.deaddns.test", Http(l))); },
             "Get \"https://app.deaddns.test/svc/core/api/v1/organizations/myIp\": lookup app.deaddns.test: i/o timeout"},
        Case{"Regions",
             [](const Limits& l) { return FromResult(checker::getRegions("https://app.deaddns.test", Http(l))); },
             "Get \"https://app.deaddns.test/svc/vpn2/api/v1/regions?details=true\": lookup app.deaddns.test: i/o "
             "timeout"},
        Case{"NTP",
             [](const Limits& l) {
               checker::NtpOptions o;
               o.server = "ntp.deaddns.test";
               o.timeout = l.budget;
               o.stop = l.stop;
               return FromResult(checker::QueryClockOffset(o));
             },
             "ntp: lookup ntp.deaddns.test: i/o timeout"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// An HTTP request's lookup error is the lookup's own inside: a caller can tell a lookup that ran
// out of time, or was stopped, from the rest.
TEST(HttpLookup, ErrorWrapsTheLookupsOwn) {
  auto dns = testsupport::DeadDns::Get();
  ASSERT_TRUE(dns) << dns.error().Text();
  auto late = checker::getPublicIp("https://app.deaddns.test", Http({300ms, {}}));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(shared::ErrLookupTimeout)) << late.error().Text();
  std::stop_source stop;
  stop.request_stop();
  auto stopped = checker::getRegions("https://app.deaddns.test", Http({60s, stop.get_token()}));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled)) << stopped.error().Text();
}

// The engine's lookup on its own: the dial's io_context can go at once, while the lookup's thread
// is still waiting for the name server.
TEST(AbandonedLookup, LeavesNothingForTheIoContextToWaitFor) {
  auto dns = testsupport::DeadDns::Get();
  ASSERT_TRUE(dns) << dns.error().Text();
  (*dns)->TakeQueries();

  const auto start = Clock::now();
  std::optional<base::Result<std::vector<asio::ip::address>>> result;
  {
    asio::io_context io;
    asio::co_spawn(io,
                   shared::AsyncLookupHost(base::Context::WithTimeout(300ms), "vpn.deaddns.test",
                                           shared::AddressFamily::Any),
                   [&](std::exception_ptr, base::Result<std::vector<asio::ip::address>> r) { result = std::move(r); });
    io.run();
  }  // the io_context is destroyed here
  const auto took = Clock::now() - start;

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), base::ErrDeadlineExceeded) << result->error().Text();
  EXPECT_LT(took, 300ms + 10s);  // the resolver itself would wait 30 s
  EXPECT_GE((*dns)->TakeQueries(), 1);
}

// A pending lookup whose io_context is destroyed under it: the coroutine's frame goes with the
// io_context, and the lookup's thread, still waiting, touches none of it.
TEST(AbandonedLookup, SurvivesItsIoContextBeingDestroyedMidWait) {
  auto dns = testsupport::DeadDns::Get();
  ASSERT_TRUE(dns) << dns.error().Text();
  (*dns)->TakeQueries();

  bool completed = false;
  const auto start = Clock::now();
  {
    asio::io_context io;
    asio::co_spawn(io,
                   shared::AsyncLookupHost(base::Context::Background(), "gone.deaddns.test",
                                           shared::AddressFamily::IPv4),
                   [&](std::exception_ptr, base::Result<std::vector<asio::ip::address>>) { completed = true; });
    io.run_for(100ms);
  }
  EXPECT_FALSE(completed);
  EXPECT_LT(Clock::now() - start, 10s);  // not the resolver's 30 s
  EXPECT_GE((*dns)->TakeQueries(), 1);

  // The blocking form leaves its lookup behind at the deadline, with the timeout's text.
  auto r = shared::LookupHost("blocking.deaddns.test", shared::AddressFamily::IPv4, Clock::now() + 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(shared::ErrLookupTimeout));
  EXPECT_EQ(r.error().Text(), "lookup blocking.deaddns.test: i/o timeout");
}

}  // namespace
