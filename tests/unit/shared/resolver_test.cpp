// The resolver against name servers of the test's own on loopback (support/fake_dns.hpp), given
// through the settings: what each server answered, for A and AAAA apart, and the result.
// (The system's configuration, port 53 and the hosts file: tests/integration/resolver.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "shared/lookup.hpp"
#include "shared/resolver.hpp"
#include "support/fake_dns.hpp"

using namespace shared;
using namespace std::chrono_literals;
using testsupport::DnsReply;
using testsupport::FakeDns;
using Clock = std::chrono::steady_clock;
using Kind = DnsAnswerKind;

namespace {

std::unique_ptr<FakeDns> Server(const std::string& host = "127.0.0.1") {
  auto dns = FakeDns::Start(host);
  if (!dns) {
    ADD_FAILURE() << dns.error().Text();
    return nullptr;
  }
  return std::move(*dns);
}

// DNS only, the given servers, every address routable (the order is tested apart).
LookupOptions Ask(std::vector<std::string> servers, std::chrono::nanoseconds timeout = 5s) {
  LookupOptions o;
  o.resolver.servers = std::move(servers);
  o.resolver.lookups = "b";
  o.resolver.serverTimeout = timeout;
  o.resolver.rounds = 1;
  o.resolver.usable = [](const asio::ip::address&) { return true; };
  return o;
}

LookupEvidence Look(const std::string& host, const LookupOptions& o, AddressFamily family = AddressFamily::Any,
                    std::chrono::nanoseconds budget = 20s, std::stop_token stop = {}) {
  const auto now = Clock::now();
  return LookupHostWithEvidence(host, family, now, now + budget, stop, o);
}

// "server type kind" of every answer, in order, the server as "s1", "s2".
std::vector<std::string> AnswersText(const LookupEvidence& e, const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const auto& a : e.answers) {
    std::string s = "s?";
    for (std::size_t i = 0; i < servers.size(); ++i)
      if (a.serverText == servers[i]) s = "s" + std::to_string(i + 1);
    out.push_back(s + " " + std::string(DnsRecordTypeName(a.type)) + " " + std::string(DnsAnswerKindName(a.kind)) +
                  (a.counted ? "" : " (for the record)"));
  }
  return out;
}

std::vector<std::string> Texts(const std::vector<asio::ip::address>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

TEST(Resolver, BothFamiliesFromOneServerInTheSystemsOrder) {
  auto dns = Server();
  ASSERT_TRUE(dns);
  dns->Set("app.example.com", DnsReply::With({"192.0.2.10", "192.0.2.11"}), DnsReply::With({"2001:db8::10"}));
  const auto e = Look("app.example.com", Ask({dns->Address()}));
  EXPECT_EQ(e.source, LookupSource::Dns);
  EXPECT_EQ(e.servers, std::vector<std::string>{dns->Address()});
  EXPECT_EQ(AnswersText(e, {dns->Address()}), (std::vector<std::string>{"s1 A addresses", "s1 AAAA addresses"}));
  EXPECT_EQ(Texts(e.addresses), (std::vector<std::string>{"2001:db8::10", "192.0.2.10", "192.0.2.11"}));
  ASSERT_NE(e.Decisive(DnsRecordType::A), nullptr);
  EXPECT_EQ(Texts(e.Decisive(DnsRecordType::A)->addresses), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  EXPECT_TRUE(LookupOutcome(e));
  EXPECT_EQ(dns->Queries("app.example.com", "A"), 1);
  EXPECT_EQ(dns->Queries("app.example.com", "AAAA"), 1);
}

TEST(Resolver, OneFamilyAsksOneRecordType) {
  auto dns = Server();
  ASSERT_TRUE(dns);
  dns->Set("app.example.com", DnsReply::With({"192.0.2.10"}), DnsReply::With({"2001:db8::10"}));
  const auto e = Look("app.example.com", Ask({dns->Address()}), AddressFamily::IPv6);
  EXPECT_EQ(AnswersText(e, {dns->Address()}), std::vector<std::string>{"s1 AAAA addresses"});
  EXPECT_EQ(Texts(e.addresses), std::vector<std::string>{"2001:db8::10"});
  EXPECT_EQ(dns->Queries("", "A"), 0);
}

TEST(Resolver, EachAnswerKindPerFamily) {
  using R = DnsReply;
  struct Case {
    const char* name;
    DnsReply a, aaaa;
    std::vector<std::string> answers;
    std::vector<std::string> addresses;
    std::vector<base::Error> is;
  };
  const std::vector<Case> cases = {
      {"NODATA for AAAA", R::With({"192.0.2.10"}), R::Of(R::Kind::NoData), {"s1 A addresses", "s1 AAAA nodata"},
       {"192.0.2.10"}, {}},
      {"NODATA for A", R::Of(R::Kind::NoData), R::With({"2001:db8::10"}), {"s1 A nodata", "s1 AAAA addresses"},
       {"2001:db8::10"}, {}},
      {"NXDOMAIN", R::Of(R::Kind::NxDomain), R::Of(R::Kind::NxDomain), {"s1 A nxdomain", "s1 AAAA nxdomain"}, {},
       {ErrNoSuchHost}},
      {"SERVFAIL", R::Of(R::Kind::ServFail), R::Of(R::Kind::ServFail), {"s1 A servfail", "s1 AAAA servfail"}, {},
       {ErrLookupUnanswered, ErrNameServerFailure}},
      {"REFUSED", R::Of(R::Kind::Refused), R::Of(R::Kind::Refused), {"s1 A refused", "s1 AAAA refused"}, {},
       {ErrLookupUnanswered, ErrNameServerRefused}},
      {"SERVFAIL for AAAA only", R::With({"192.0.2.10"}), R::Of(R::Kind::ServFail),
       {"s1 A addresses", "s1 AAAA servfail"}, {"192.0.2.10"}, {}},
      {"FORMERR", R::Of(R::Kind::FormErr), R::Of(R::Kind::NoData), {"s1 A other", "s1 AAAA nodata"}, {},
       {ErrLookupUnanswered}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dns = Server();
    ASSERT_TRUE(dns);
    dns->Set("app.example.com", c.a, c.aaaa);
    const auto e = Look("app.example.com", Ask({dns->Address()}));
    EXPECT_EQ(AnswersText(e, {dns->Address()}), c.answers);
    EXPECT_EQ(Texts(e.addresses), c.addresses);
    auto r = LookupOutcome(e);
    EXPECT_EQ(r.has_value(), !c.addresses.empty());
    if (!r) {
      for (const auto& err : c.is) EXPECT_TRUE(r.error().Is(err)) << r.error().Text() << " is not " << err.Text();
    }
  }
}

TEST(Resolver, AFailingFirstServerPassesTheNameToTheSecond) {
  auto first = Server();
  auto second = Server();
  ASSERT_TRUE(first && second);
  first->Set("app.example.com", DnsReply::Of(DnsReply::Kind::ServFail), DnsReply::Of(DnsReply::Kind::Refused));
  second->Set("app.example.com", DnsReply::With({"192.0.2.10"}), DnsReply::Of(DnsReply::Kind::NoData));
  const std::vector<std::string> servers = {first->Address(), second->Address()};
  const auto e = Look("app.example.com", Ask(servers));
  EXPECT_EQ(AnswersText(e, servers), (std::vector<std::string>{"s1 A servfail", "s1 AAAA refused", "s2 A addresses",
                                                               "s2 AAAA nodata"}));
  EXPECT_EQ(Texts(e.addresses), std::vector<std::string>{"192.0.2.10"});
}

TEST(Resolver, ASilentFirstServerWaitsItsTimeAndTheSecondAnswers) {
  auto first = Server();
  auto second = Server();
  ASSERT_TRUE(first && second);
  first->Set("app.example.com", DnsReply::Of(DnsReply::Kind::Silent), DnsReply::Of(DnsReply::Kind::Silent));
  second->Set("app.example.com", DnsReply::With({"192.0.2.10"}), DnsReply::With({"2001:db8::10"}));
  const std::vector<std::string> servers = {first->Address(), second->Address()};
  const auto e = Look("app.example.com", Ask(servers, 300ms));
  EXPECT_EQ(AnswersText(e, servers), (std::vector<std::string>{"s1 A no_answer", "s1 AAAA no_answer",
                                                               "s2 A addresses", "s2 AAAA addresses"}));
  EXPECT_FALSE(e.ranOutOfTime);
  EXPECT_TRUE(LookupOutcome(e));
  // The first server's wait is c-ares' own timer: the second was asked after it.
  EXPECT_GE(e.answers[2].started, e.answers[0].started + e.answers[0].duration);
  EXPECT_EQ(first->Queries(), 2);
}

TEST(Resolver, NxdomainStandsAndTheOtherServerIsAskedForTheRecord) {
  auto filter = Server();
  auto other = Server();
  ASSERT_TRUE(filter && other);
  filter->Set("app.example.com", DnsReply::Of(DnsReply::Kind::NxDomain), DnsReply::Of(DnsReply::Kind::NxDomain));
  other->Set("app.example.com", DnsReply::With({"192.0.2.10"}), DnsReply::Of(DnsReply::Kind::NoData));
  const std::vector<std::string> servers = {filter->Address(), other->Address()};
  const auto e = Look("app.example.com", Ask(servers));
  EXPECT_EQ(AnswersText(e, servers),
            (std::vector<std::string>{"s1 A nxdomain", "s1 AAAA nxdomain", "s2 A addresses (for the record)",
                                      "s2 AAAA nodata (for the record)"}));
  EXPECT_TRUE(e.addresses.empty()) << "the system goes by the first server's answer";
  auto r = LookupOutcome(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoSuchHost));
}

TEST(Resolver, APortWhereNothingServesDnsIsRefusedAtOnce) {
  // A free port: bound and closed again.
  unsigned short port = 0;
  {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = s.local_endpoint().port();
  }
  auto second = Server();
  ASSERT_TRUE(second);
  second->Set("app.example.com", DnsReply::With({"192.0.2.10"}), DnsReply::Of(DnsReply::Kind::NoData));
  const std::string closed = "127.0.0.1:" + std::to_string(port);
  const auto e = Look("app.example.com", Ask({closed, second->Address()}, 10s), AddressFamily::IPv4);
  ASSERT_GE(e.answers.size(), 2u);
  EXPECT_EQ(e.answers[0].kind, Kind::PortRefused);
  EXPECT_LT(e.answers[0].duration, 10s) << "a refusal needs no wait";
#if defined(__linux__)
  ASSERT_TRUE(e.answers[0].icmp);
  EXPECT_EQ(e.answers[0].icmp->type, 3);
  EXPECT_EQ(e.answers[0].icmp->code, 3);
  EXPECT_EQ(e.answers[0].icmp->source, asio::ip::make_address("127.0.0.1"));
#endif
  EXPECT_EQ(e.answers[1].kind, Kind::Addresses);

  const auto alone = Look("app.example.com", Ask({closed}, 10s), AddressFamily::IPv4);
  auto r = LookupOutcome(alone);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNameServerPortRefused)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "lookup app.example.com: " + closed + " refused the query's port (nothing serves DNS there)");
}

TEST(Resolver, TheBudgetEndsTheWaitForASilentServer) {
  auto dns = Server();
  ASSERT_TRUE(dns);
  dns->Set("app.example.com", DnsReply::Of(DnsReply::Kind::Silent), DnsReply::Of(DnsReply::Kind::Silent));
  const auto start = Clock::now();
  const auto e = Look("app.example.com", Ask({dns->Address()}, 60s), AddressFamily::Any, 300ms);
  EXPECT_LT(Clock::now() - start, 30s) << "the server's own wait is a minute";
  EXPECT_TRUE(e.ranOutOfTime);
  EXPECT_EQ(AnswersText(e, {dns->Address()}), (std::vector<std::string>{"s1 A no_answer", "s1 AAAA no_answer"}));
  auto r = LookupOutcome(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrLookupTimeout));
  EXPECT_EQ(r.error().Text(), "lookup app.example.com: i/o timeout");
}

TEST(Resolver, AStopEndsTheLookupAtOnce) {
  auto dns = Server();
  ASSERT_TRUE(dns);
  dns->Set("app.example.com", DnsReply::Of(DnsReply::Kind::Silent), DnsReply::Of(DnsReply::Kind::Silent));
  std::stop_source stop;
  std::thread stopper([&] {
    // Polls for the query: the lookup then waits for the answer.
    for (int i = 0; i < 6000 && dns->Queries() == 0; ++i) std::this_thread::sleep_for(5ms);  // poll interval
    stop.request_stop();
  });
  const auto e = Look("app.example.com", Ask({dns->Address()}, 60s), AddressFamily::Any, 60s, stop.get_token());
  stopper.join();
  EXPECT_TRUE(e.stopped);
  ASSERT_FALSE(e.answers.empty());
  EXPECT_EQ(e.answers.back().kind, Kind::Abandoned);
  auto r = LookupOutcome(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
}

TEST(Resolver, AnIPv6NameServer) {
  auto dns = FakeDns::Start("::1");
  if (!dns) GTEST_SKIP() << "no IPv6 loopback here: " << dns.error().Text();
  (*dns)->Set("app.example.com", DnsReply::With({"192.0.2.10"}), DnsReply::Of(DnsReply::Kind::NoData));
  const auto e = Look("app.example.com", Ask({(*dns)->Address()}));
  ASSERT_EQ(e.answers.size(), 2u);
  EXPECT_EQ(e.answers[0].serverText, (*dns)->Address());
  EXPECT_EQ(Texts(e.addresses), std::vector<std::string>{"192.0.2.10"});
}

TEST(Resolver, TheCoroutineFormOnTheCallersIoContext) {
  auto dns = Server();
  ASSERT_TRUE(dns);
  dns->Set("app.example.com", DnsReply::With({"192.0.2.10"}), DnsReply::Of(DnsReply::Kind::NoData));
  asio::io_context io;
  std::optional<LookupEvidence> got;
  const auto now = Clock::now();
  ResolverSettings s = Ask({dns->Address()}).resolver;
  asio::co_spawn(io, Resolve("app.example.com", AddressFamily::Any, now - 1s, now + 10s, s),
                 [&](std::exception_ptr, LookupEvidence e) { got = std::move(e); });
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(Texts(got->addresses), std::vector<std::string>{"192.0.2.10"});
  EXPECT_GE(got->started, 1s) << "counted from the check's start";
}

TEST(ResolverConfig, SettingsOverTheSystems) {
  ResolverSettings s;
  s.servers = {"192.0.2.53", "192.0.2.54:5353", "[2001:db8::53]:53", "2001:db8::54"};
  s.serverTimeout = 2s;
  s.rounds = 3;
  s.lookups = "b";
  auto c = ReadResolverConfig(s);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->servers, (std::vector<std::string>{"192.0.2.53:53", "192.0.2.54:5353", "[2001:db8::53]:53",
                                                  "[2001:db8::54]:53"}));
  EXPECT_EQ(c->serverTimeout, 2s);
  EXPECT_EQ(c->rounds, 3);
  EXPECT_EQ(c->lookups, "b");

  s.servers = {"name.server.example"};
  auto bad = ReadResolverConfig(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "resolver: bad name server name.server.example");

  auto system = ReadResolverConfig();
  ASSERT_TRUE(system) << system.error().Text();
  EXPECT_FALSE(system->servers.empty()) << "c-ares falls back to a loopback server at least";
}

}  // namespace
