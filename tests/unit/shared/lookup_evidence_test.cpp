// A lookup's result and error from hand-made evidence, and the system's order of addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.hpp"
#include "shared/lookup_evidence.hpp"

using namespace shared;

namespace {

using Kind = DnsAnswerKind;
using Type = DnsRecordType;

// An answer with counted false was asked for the record only and must not influence the lookup's
// result. Index 0 gives the first server's text and any other index the second's, matching the
// list that Dns sets up.
DnsServerAnswer Answer(std::size_t server, Type type, Kind kind, bool counted = true) {
  DnsServerAnswer a;
  a.server = server;
  a.serverText = server == 0 ? "192.0.2.53:53" : "192.0.2.54:53";
  a.type = type;
  a.kind = kind;
  a.counted = counted;
  return a;
}

// Evidence of a lookup that asked two servers and found nothing: no addresses are set, so
// LookupOutcome yields an error unless a test adds some.
LookupEvidence Dns(std::vector<DnsServerAnswer> answers) {
  LookupEvidence e;
  e.host = "app.example.com";
  e.servers = {"192.0.2.53:53", "192.0.2.54:53"};
  e.answers = std::move(answers);
  return e;
}

// Each row checks the message and also which errors it matches, since callers can tell cases apart
// by Is and not by text. The isNot list catches an error that matches too much.
TEST(LookupOutcome, ErrorsSayWhatTheServersDid) {
  struct Case {
    const char* name;
    LookupEvidence evidence;
    std::string text;
    std::vector<base::Error> is;
    std::vector<base::Error> isNot;
  };
  LookupEvidence stopped = Dns({});
  stopped.stopped = true;
  // The evidence holds an unanswered query as well, yet running out of time takes precedence: the
  // error is the timeout and must not also match ErrLookupUnanswered.
  LookupEvidence late = Dns({Answer(0, Type::A, Kind::NoAnswer)});
  late.ranOutOfTime = true;
  // Built without Dns because a lookup in the hosts file has no servers and no answers. An empty
  // result from that source means the host does not exist, not that nobody answered.
  LookupEvidence hosts;
  hosts.host = "app.example.com";
  hosts.source = LookupSource::HostsFile;
  LookupEvidence noServers = Dns({});
  noServers.servers.clear();
  DnsServerAnswer unreachable = Answer(0, Type::A, Kind::Unreachable);
  unreachable.detail = "Network is unreachable";
  // In the NXDOMAIN row the second server did have addresses, but its answer is not counted, so
  // the host stays not found. A server that treated A and AAAA alike gets one phrase, as in the
  // SERVFAIL row; where the two differ, as in the REFUSED row, each type is named.
  const std::vector<Case> cases = {
      {"stopped", stopped, "lookup app.example.com: context canceled", {base::ErrCanceled}, {}},
      {"out of time", late, "lookup app.example.com: i/o timeout", {ErrLookupTimeout}, {ErrLookupUnanswered}},
      {"not in the hosts file", hosts, "lookup app.example.com: Host not found (authoritative)", {ErrNoSuchHost}, {}},
      {"NXDOMAIN for both",
       Dns({Answer(0, Type::A, Kind::NoSuchName), Answer(0, Type::AAAA, Kind::NoSuchName),
            Answer(1, Type::A, Kind::Addresses, false)}),
       "lookup app.example.com: Host not found (authoritative)",
       {ErrNoSuchHost},
       {ErrLookupUnanswered}},
      {"NODATA and NXDOMAIN", Dns({Answer(0, Type::A, Kind::NoData), Answer(0, Type::AAAA, Kind::NoSuchName)}),
       "lookup app.example.com: Host not found (authoritative)", {ErrNoSuchHost}, {}},
      {"SERVFAIL, then silence",
       Dns({Answer(0, Type::A, Kind::ServerFailure), Answer(0, Type::AAAA, Kind::ServerFailure),
            Answer(1, Type::A, Kind::NoAnswer), Answer(1, Type::AAAA, Kind::NoAnswer)}),
       "lookup app.example.com: 192.0.2.53:53 answered SERVFAIL, 192.0.2.54:53 did not answer",
       {ErrLookupUnanswered, ErrNameServerFailure},
       {ErrNameServerRefused, ErrNoSuchHost}},
      {"REFUSED for A, silence for AAAA",
       Dns({Answer(0, Type::A, Kind::Refused), Answer(0, Type::AAAA, Kind::NoAnswer)}),
       "lookup app.example.com: 192.0.2.53:53 A answered REFUSED, AAAA did not answer",
       {ErrLookupUnanswered, ErrNameServerRefused},
       {ErrNameServerFailure}},
      {"nothing serves DNS there", Dns({Answer(0, Type::A, Kind::PortRefused)}),
       "lookup app.example.com: 192.0.2.53:53 refused the query's port (nothing serves DNS there)",
       {ErrLookupUnanswered, ErrNameServerPortRefused},
       {}},
      {"no route", Dns({unreachable}),
       "lookup app.example.com: 192.0.2.53:53 could not be reached: Network is unreachable",
       {ErrLookupUnanswered, ErrNameServerUnreachable},
       {ErrNameServerPortRefused}},
      {"no servers", noServers, "lookup app.example.com: no name server to ask", {ErrLookupUnanswered}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LookupOutcome(c.evidence);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    // One error may match several others: the SERVFAIL row is both the general ErrLookupUnanswered
    // and the specific ErrNameServerFailure.
    for (const auto& e : c.is) EXPECT_TRUE(r.error().Is(e)) << e.Text();
    for (const auto& e : c.isNot) EXPECT_FALSE(r.error().Is(e)) << e.Text();
  }
}

TEST(LookupOutcome, AddressesFoundAreTheResult) {
  auto e = Dns({Answer(0, Type::A, Kind::Addresses)});
  e.addresses = {asio::ip::make_address("192.0.2.10")};
  auto r = LookupOutcome(e);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, e.addresses);
}

// For A the second server's NXDOMAIN is final and beats the SERVFAIL before it. For AAAA no
// counted answer is final, so the last counted one, NoAnswer, decides, although addresses follow
// it that were asked for the record only. With no answers at all the result is null, which callers
// must check.
TEST(LookupEvidence, TheDecisiveAnswerIsTheCountedFinalOneElseTheLastCounted) {
  auto e = Dns({Answer(0, Type::A, Kind::ServerFailure), Answer(1, Type::A, Kind::NoSuchName),
                Answer(0, Type::AAAA, Kind::ServerFailure), Answer(1, Type::AAAA, Kind::NoAnswer),
                Answer(1, Type::AAAA, Kind::Addresses, false)});
  ASSERT_NE(e.Decisive(Type::A), nullptr);
  EXPECT_EQ(e.Decisive(Type::A)->server, 1u);
  EXPECT_EQ(e.Decisive(Type::A)->kind, Kind::NoSuchName);
  ASSERT_NE(e.Decisive(Type::AAAA), nullptr);
  EXPECT_EQ(e.Decisive(Type::AAAA)->kind, Kind::NoAnswer) << "not the answer for the record";
  EXPECT_EQ(Dns({}).Decisive(Type::A), nullptr);
}

std::vector<std::string> Texts(const std::vector<asio::ip::address>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

std::vector<asio::ip::address> Addresses(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* t : texts) out.push_back(asio::ip::make_address(t));
  return out;
}

// Whether an address can be reached is passed in as a function, so the order does not depend on
// the routes of the machine that runs the test.
TEST(SystemOrder, RoutesFirstThenThePolicyTablesPrecedence) {
  const auto all = [](const asio::ip::address&) { return true; };
  // The test for IPv4 has to come first: to_v6 throws on an IPv4 address, and the short circuit
  // keeps it from being called. The IPv6 loopback stays usable because it needs no route.
  const auto noIPv6 = [](const asio::ip::address& a) { return a.is_v4() || a.to_v6().is_loopback(); };
  struct Case {
    const char* name;
    std::vector<asio::ip::address> in;
    std::function<bool(const asio::ip::address&)> usable;
    std::vector<std::string> out;
  };
  // An unusable address moves to the end but is not dropped. Among the usable ones the higher
  // precedence goes first, for instance 35, 30, 5 and 3 in the row with ULA, 6to4 and Teredo, and
  // equal ones keep the order of the answer.
  const std::vector<Case> cases = {
      {"IPv6 before IPv4", Addresses({"192.0.2.1", "2001:db8::1", "192.0.2.2"}), all,
       {"2001:db8::1", "192.0.2.1", "192.0.2.2"}},
      {"no IPv6 route: IPv4 first", Addresses({"2001:db8::1", "192.0.2.1"}), noIPv6, {"192.0.2.1", "2001:db8::1"}},
      {"loopback first", Addresses({"127.0.0.1", "::1"}), all, {"::1", "127.0.0.1"}},
      {"IPv4 before ULA, 6to4 and Teredo", Addresses({"fd00::1", "2002:c000:201::1", "2001:0:4136::1", "192.0.2.1"}),
       all, {"192.0.2.1", "2002:c000:201::1", "2001:0:4136::1", "fd00::1"}},
      {"the answer's order otherwise, once each", Addresses({"192.0.2.9", "192.0.2.1", "192.0.2.9"}), all,
       {"192.0.2.9", "192.0.2.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(SystemOrder(c.in, c.usable)), c.out) << c.name;
}

TEST(SystemOrder, PrecedenceOfTheDefaultPolicyTable) {
  struct Case {
    const char* address;
    int precedence;
  };
  const Case cases[] = {{"::1", 50},        {"2001:db8::1", 40},  {"192.0.2.1", 35},     {"::ffff:192.0.2.1", 35},
                        {"2002::1", 30},    {"2001:0::5", 5},     {"fc00::1", 3},        {"fdff::1", 3},
                        {"::192.0.2.1", 1}, {"fec0::1", 1},       {"3ffe::1", 1},        {"fe80::1", 40}};
  for (const auto& c : cases) EXPECT_EQ(Precedence(asio::ip::make_address(c.address)), c.precedence) << c.address;
}

}  // namespace
