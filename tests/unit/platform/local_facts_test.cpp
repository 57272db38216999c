// The local facts' pure part: hand-made tables in, facts out; a gateway's probe judged.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "platform/local_facts.hpp"

namespace {

using namespace std::chrono_literals;
using platform::AddressKind;
using platform::GatewayAnswer;
using platform::GatewayEvidence;
using platform::NeighbourState;

// Throws on text that is no address, so a typing mistake in a table fails the test instead of
// passing as an empty address.
asio::ip::address A(const char* text) { return asio::ip::make_address(text); }

// A laptop with Wi-Fi (3) and a wired link (2), both with default routes; the wired one's
// metric is lower. A VPN's tun (4) carries a route to its own network only.
platform::NetworkTables Laptop() {
  // Rows refer to each other by interface index, the first field of links, addresses, routes and
  // neighbours alike. The tests change copies of these tables by position, such as links[1] for
  // eth0, so reordering rows here breaks them.
  platform::NetworkTables t;
  t.links = {{1, "lo", 65536, true, true, true},
             {2, "eth0", 1500, true, true, false},
             {3, "wlan0", 1480, true, true, false},
             {4, "tun0", 1420, true, true, false}};
  // eth0 has four addresses of four kinds: IPv4, link-local, global and unique local IPv6. The
  // first test expects them in this order.
  t.addresses = {{1, A("127.0.0.1"), 8, false},
                 {2, A("192.168.1.20"), 24, false},
                 {2, A("fe80::20"), 64, false},
                 {2, A("2001:db8:1::20"), 64, false},
                 {2, A("fd12:3456::20"), 64, false},
                 {3, A("10.1.1.5"), 24, false},
                 {4, A("10.8.0.2"), 24, false}};
  // A prefix length of 0 makes a route a default one. wlan0's row stands first with metric 600, so
  // eth0 with 100 cannot win by table order alone. tun0 has the lowest metric, 0, but its prefix
  // length is 24, so it must not be considered.
  t.routes = {{3, false, 0, A("10.1.1.1"), 600},
              {2, false, 0, A("192.168.1.1"), 100},
              {2, false, 24, std::nullopt, 100},
              {4, false, 24, std::nullopt, 0},
              {2, true, 0, A("fe80::1"), 100},
              {3, true, 0, A("fe80::99"), 600}};
  t.neighbours = {{2, A("192.168.1.1"), NeighbourState::Stale},
                  {2, A("fe80::1"), NeighbourState::Reachable},
                  {3, A("192.168.1.1"), NeighbourState::Failed}};
  t.nameServers = {A("192.168.1.1"), A("2001:db8:1::53")};
  return t;
}

// Four default routes go in and two gateways come out: for each family the route of metric 100
// beats the one of 600, and the IPv4 gateway is listed first. Both winners lie on eth0, which
// makes it the main interface.
TEST(FactsOfTables, TakeTheDefaultRouteWithTheLowestMetricAndItsInterface) {
  const auto f = platform::FactsOfTables(Laptop());
  ASSERT_TRUE(f.mainInterface);
  EXPECT_EQ(f.mainInterface->name, "eth0");
  EXPECT_EQ(f.mainInterface->index, 2);
  EXPECT_EQ(f.mainInterface->mtu, 1500u);
  EXPECT_TRUE(f.mainInterface->carriesDefaultRoute);
  ASSERT_EQ(f.mainInterface->addresses.size(), 4u);
  EXPECT_EQ(f.mainInterface->addresses[0].address, "192.168.1.20");
  EXPECT_EQ(f.mainInterface->addresses[0].kind, AddressKind::IPv4);
  EXPECT_EQ(f.mainInterface->addresses[1].kind, AddressKind::IPv6LinkLocal);
  EXPECT_EQ(f.mainInterface->addresses[2].kind, AddressKind::IPv6Global);
  EXPECT_EQ(f.mainInterface->addresses[3].kind, AddressKind::IPv6UniqueLocal);
  EXPECT_TRUE(f.defaultRouteV4);
  EXPECT_TRUE(f.defaultRouteV6);
  // Each gateway with the state its own interface's entry had (not another interface's).
  ASSERT_EQ(f.gateways.size(), 2u);
  EXPECT_EQ(f.gateways[0].address, "192.168.1.1");
  EXPECT_FALSE(f.gateways[0].v6);
  EXPECT_EQ(f.gateways[0].interfaceName, "eth0");
  EXPECT_EQ(f.gateways[0].neighbourBefore, NeighbourState::Stale);
  // Reading tables asks nobody, so the answer stays NotAsked whatever the neighbour state says.
  // Only JudgeGateway, given a probe, changes it.
  EXPECT_EQ(f.gateways[0].answer, GatewayAnswer::NotAsked);
  EXPECT_EQ(f.gateways[1].address, "fe80::1");
  EXPECT_TRUE(f.gateways[1].v6);
  EXPECT_EQ(f.gateways[1].neighbourBefore, NeighbourState::Reachable);
  EXPECT_EQ(f.nameServers, (std::vector<std::string>{"192.168.1.1", "2001:db8:1::53"}));
  // fe80::20 is among the addresses, but one address of a wider kind is enough to make this false.
  EXPECT_FALSE(f.OnlyLinkLocal());
}

// Without a default route the choice falls back to the order of the links. lo is up and stands
// first, yet is passed over as loopback; eth0 is passed over for its missing carrier.
TEST(FactsOfTables, WithoutADefaultRouteShowTheFirstInterfaceThatIsUp) {
  auto t = Laptop();
  t.routes.clear();
  t.links[1].carrier = false;  // the cable is out of eth0: wlan0, which has a link, comes first
  auto f = platform::FactsOfTables(t);
  EXPECT_FALSE(f.HasDefaultRoute());
  EXPECT_TRUE(f.gateways.empty());
  ASSERT_TRUE(f.mainInterface);
  EXPECT_EQ(f.mainInterface->name, "wlan0");
  EXPECT_FALSE(f.mainInterface->carriesDefaultRoute);

  // Nothing but loopback: no interface.
  t.links = {t.links[0]};
  // The address rows of the removed links are still in the tables, and must not bring an interface
  // back.
  EXPECT_FALSE(platform::FactsOfTables(t).mainInterface);
}

TEST(FactsOfTables, AnIPv6OnlyNetworkUsesTheIPv6DefaultRoutesInterface) {
  auto t = Laptop();
  // Leaves the two IPv6 default routes in their order, so routes[0] below is eth0's, through
  // fe80::1.
  std::erase_if(t.routes, [](const platform::RouteRow& r) { return !r.v6; });
  t.routes[0].metric = 1024;  // eth0's IPv6 default route is now the costlier one
  const auto f = platform::FactsOfTables(t);
  ASSERT_TRUE(f.mainInterface);
  // 600 on wlan0 now beats 1024 on eth0. With no IPv4 default route left, the IPv6 one alone
  // decides the main interface and the only gateway.
  EXPECT_EQ(f.mainInterface->name, "wlan0");
  EXPECT_FALSE(f.defaultRouteV4);
  ASSERT_EQ(f.gateways.size(), 1u);
  EXPECT_EQ(f.gateways[0].address, "fe80::99");
}

TEST(FactsOfTables, OnlyLinkLocalAddressesMeanNoDhcpAnswer) {
  platform::NetworkTables t;
  t.links = {{2, "eth0", 1500, true, true, false}};
  t.addresses = {{2, A("169.254.7.9"), 16, false}, {2, A("fe80::7"), 64, false}};
  const auto f = platform::FactsOfTables(t);
  ASSERT_TRUE(f.mainInterface);
  EXPECT_EQ(f.mainInterface->addresses[0].kind, AddressKind::IPv4LinkLocal);
  EXPECT_TRUE(f.OnlyLinkLocal());
  t.addresses.push_back({2, A("10.0.0.7"), 24, false});
  EXPECT_FALSE(platform::FactsOfTables(t).OnlyLinkLocal());
  t.addresses.clear();
  EXPECT_FALSE(platform::FactsOfTables(t).OnlyLinkLocal()) << "no address at all is another fact";
}

TEST(AddressKinds, AreTheRangesTheyAreNamedFor) {
  struct Case {
    const char* address;
    AddressKind kind;
  };
  const Case cases[] = {
      {"10.0.0.1", AddressKind::IPv4},           {"169.254.0.1", AddressKind::IPv4LinkLocal},
      {"169.253.255.255", AddressKind::IPv4},    {"127.0.0.1", AddressKind::Other},
      {"0.0.0.0", AddressKind::Other},           {"2001:db8::1", AddressKind::IPv6Global},
      {"fc00::1", AddressKind::IPv6UniqueLocal}, {"fdff::1", AddressKind::IPv6UniqueLocal},
      {"fe80::1", AddressKind::IPv6LinkLocal},   {"febf::1", AddressKind::IPv6LinkLocal},
      {"ff02::1", AddressKind::Other},           {"::1", AddressKind::Other},
      {"::ffff:169.254.1.1", AddressKind::IPv4LinkLocal},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::KindOf(A(c.address)), c.kind) << c.address;
}

TEST(ParseResolvConf, ListsTheNameServersInOrder) {
  // Six lines begin with the keyword and four give a server: the one with bad text and the one
  // with no value are dropped without ending the parse. Leading blanks, a tab as separator and
  // trailing blanks are accepted.
  const auto servers = platform::ParseResolvConf(
      "# a comment\nsearch corp.example\nnameserver 10.0.0.53\n  nameserver\t2001:db8::53  \nnameserver fe80::1%eth0\n"
      "nameserver not-an-address\nnameserver\noptions edns0\nnameserver fe80::2%7\n");
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[0], A("10.0.0.53"));
  EXPECT_EQ(servers[1], A("2001:db8::53"));
  EXPECT_TRUE(servers[2].to_v6().is_link_local());
  // A zone given as a name, %eth0, keeps the address but leaves its scope at 0, while the numeric
  // %7 is kept as 7. A caller cannot tell the interface from the first one.
  EXPECT_EQ(servers[2].to_v6().scope_id(), 0u);
  EXPECT_EQ(servers[3].to_v6().scope_id(), 7u);
  EXPECT_TRUE(platform::ParseResolvConf("").empty());
}

TEST(JudgeGateway, SaysOnlyWhatTheProbeShowed) {
  struct Case {
    const char* name;
    platform::GatewayProbe probe;
    GatewayAnswer answer;
    GatewayEvidence evidence;
  };
  // Sets a round-trip time only together with an echo reply, which is what the check on roundTrip
  // below relies on.
  auto probe = [](bool sent, bool echo, bool icmp, NeighbourState after) {
    platform::GatewayProbe p;
    p.sent = sent;
    p.echoReply = echo;
    if (echo) p.roundTrip = 850us;
    p.icmpErrorFromGateway = icmp;
    p.after = after;
    return p;
  };
  // Direct answers come first: an echo or the gateway's own ICMP error counts even where the
  // neighbour entry is only Stale. Without one the entry decides. Stale and Delay can rest on
  // older knowledge, so they prove nothing either way. NoArp and Permanent entries are not
  // resolved by asking, so silence there is not held against the gateway. With nothing sent, even
  // Incomplete does not mean Silent.
  const Case cases[] = {
      {"echo", probe(true, true, false, NeighbourState::Reachable), GatewayAnswer::Answered, GatewayEvidence::EchoReply},
      {"its ICMP error", probe(true, false, true, NeighbourState::Stale), GatewayAnswer::Answered, GatewayEvidence::IcmpError},
      {"resolved", probe(true, false, false, NeighbourState::Reachable), GatewayAnswer::Answered,
       GatewayEvidence::NeighbourResolved},
      {"failed", probe(true, false, false, NeighbourState::Failed), GatewayAnswer::Silent, GatewayEvidence::NeighbourFailed},
      {"still incomplete", probe(true, false, false, NeighbourState::Incomplete), GatewayAnswer::Silent,
       GatewayEvidence::NeighbourUnresolved},
      {"no entry at all", probe(true, false, false, NeighbourState::None), GatewayAnswer::Silent,
       GatewayEvidence::NeighbourUnresolved},
      {"stale, nothing new", probe(true, false, false, NeighbourState::Stale), GatewayAnswer::Unknown, GatewayEvidence::None},
      {"delay", probe(true, false, false, NeighbourState::Delay), GatewayAnswer::Unknown, GatewayEvidence::None},
      {"a point-to-point link", probe(true, false, false, NeighbourState::NoArp), GatewayAnswer::NotAsked,
       GatewayEvidence::None},
      {"a static entry", probe(true, false, false, NeighbourState::Permanent), GatewayAnswer::NotAsked,
       GatewayEvidence::None},
      {"nothing sent", probe(false, false, false, NeighbourState::Incomplete), GatewayAnswer::NotAsked,
       GatewayEvidence::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Gateway g;
    // A state from before the probe, set so that the loop can show that judging fills in
    // neighbourAfter and leaves this one alone.
    g.neighbourBefore = NeighbourState::Stale;
    platform::JudgeGateway(g, c.probe);
    EXPECT_EQ(g.answer, c.answer) << platform::GatewayAnswerName(g.answer);
    EXPECT_EQ(g.evidence, c.evidence) << platform::GatewayEvidenceName(g.evidence);
    EXPECT_EQ(g.neighbourAfter, c.probe.after);
    EXPECT_EQ(g.neighbourBefore, NeighbourState::Stale);
    EXPECT_EQ(g.roundTrip.has_value(), c.evidence == GatewayEvidence::EchoReply);
    // Judging the same probe again changes nothing.
    const auto once = g;
    platform::JudgeGateway(g, c.probe);
    EXPECT_EQ(g.answer, once.answer);
    EXPECT_EQ(g.evidence, once.evidence);
  }
}

// The system's own tables read without asking anyone: no gateway is sent anything. On Linux
// the tables of whatever namespace the test runs in; on Windows (under Wine, in CI a private
// namespace with loopback only) what the IP Helper API gives, which must not crash.
TEST(ReadNetworkTables, ReadsTheSystemsTablesWithoutAskingTheGateways) {
  platform::GatherOptions o;
  o.probeGateways = false;
  const auto facts = platform::GatherLocalFacts(o);
  // The text after << is evaluated only when the assertion fails, so the empty optional is not
  // dereferenced on success. The same holds for tables.error() below.
  ASSERT_FALSE(facts.problem) << *facts.problem;
  for (const auto& g : facts.gateways) EXPECT_EQ(g.answer, GatewayAnswer::NotAsked);
  // The tables are read a second time because the facts do not carry them. Loopback never becomes
  // the main interface, so only the raw links can show that something was read.
  auto tables = platform::ReadNetworkTables(o);
  ASSERT_TRUE(tables) << tables.error().Text();
  EXPECT_FALSE(tables->links.empty()) << "every system has at least a loopback interface";

  // What this system gave, where the test log shows it (Wine's IP Helper has a shape of its own).
  std::string seen = fmt::format("{} links, {} addresses, {} routes, {} neighbours; interface ", tables->links.size(),
                                 tables->addresses.size(), tables->routes.size(), tables->neighbours.size());
  // Having no main interface is a valid result, as where there is only loopback, so it is logged
  // and not asserted.
  if (facts.mainInterface) {
    const auto& i = *facts.mainInterface;
    seen += fmt::format("{} (index {}, mtu {}, up {}, carrier {}, default route {}):", i.name, i.index, i.mtu, i.up,
                        i.carrier, i.carriesDefaultRoute);
    for (const auto& a : i.addresses)
      seen += fmt::format(" {}/{} {}", a.address, a.prefixLength, platform::AddressKindName(a.kind));
  } else {
    seen += "none";
  }
  for (const auto& g : facts.gateways) seen += fmt::format("; gateway {} on {}", g.address, g.interfaceName);
  for (const auto& s : facts.nameServers) seen += "; name server " + s;
  // Printed through %s, since an address with a zone contains a percent sign that printf would
  // otherwise take for a format.
  std::printf("[ seen     ] %s\n", seen.c_str());
}

}  // namespace
