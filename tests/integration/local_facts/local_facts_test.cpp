// The local facts gathered from a real kernel: this namespace's end of a veth pair to a router
// namespace, set up as a DHCP client would (or as one whose DHCP got no answer), and the router
// answering, silent, or with its side of the link down.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/local_facts.hpp"
#include "support/netns.hpp"
#include "support/router_lan.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using platform::AddressKind;
using platform::GatewayAnswer;
using platform::GatewayEvidence;
using testsupport::LanOptions;
using testsupport::RouterLan;

// Each test builds a LAN in some state, gathers the facts once and checks them. The interfaces and
// routes come from the kernel, but the name servers are read from a file the fixture writes, so
// the machine's own resolver settings play no part.
class LocalFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = testsupport::RequirePrivateNetworkNamespace();
    ASSERT_TRUE(ns) << ns.error().Text();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything reads it. The comment, `search` and `options` lines are there to be passed over:
    // only the two `nameserver` addresses may come out, in this order.
    std::ofstream(dir_.Path() / "resolv.conf") << "# written by the test\nsearch lan.example\n"
                                               << "nameserver 10.203.0.1\nnameserver fd00:203::53\noptions ndots:1\n";
    options_.resolvConf = (dir_.Path() / "resolv.conf").string();
  }

  std::unique_ptr<RouterLan> Lan(LanOptions options = {}) {
    auto lan = RouterLan::Start(options);
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // here and null returned, so each caller must assert on the pointer before going on.
    EXPECT_TRUE(lan) << (lan ? "" : lan.error().Text());
    return lan ? std::move(*lan) : nullptr;
  }

  // Returns the first gateway of the family, or null if there is none. The pointer refers into
  // `f`, so the facts must outlive it.
  static const platform::Gateway* GatewayOf(const platform::LocalFacts& f, bool v6) {
    for (const auto& g : f.gateways)
      if (g.v6 == v6) return &g;
    return nullptr;
  }

  testsupport::TempDir dir_;
  platform::GatherOptions options_;
};

TEST_F(LocalFactsTest, ANetworkAsDhcpLeftItHasItsInterfaceAddressesGatewaysAndNameServers) {
  auto lan = Lan();
  ASSERT_TRUE(lan);
  const auto facts = platform::GatherLocalFacts(options_);
  ASSERT_FALSE(facts.problem) << *facts.problem;
  ASSERT_TRUE(facts.mainInterface);
  EXPECT_EQ(facts.mainInterface->name, RouterLan::kInterface);
  EXPECT_TRUE(facts.mainInterface->carriesDefaultRoute);
  EXPECT_EQ(facts.mainInterface->mtu, 1400u);
  EXPECT_TRUE(facts.mainInterface->up);
  EXPECT_TRUE(facts.mainInterface->carrier);
  auto kinds = [&](AddressKind k) {
    std::vector<std::string> out;
    for (const auto& a : facts.mainInterface->addresses)
      if (a.kind == k) out.push_back(a.address + "/" + std::to_string(a.prefixLength));
    return out;
  };
  EXPECT_EQ(kinds(AddressKind::IPv4), (std::vector<std::string>{"10.203.0.2/24"}));
  EXPECT_EQ(kinds(AddressKind::IPv6Global), (std::vector<std::string>{"2001:db8:203::2/64"}));
  EXPECT_EQ(kinds(AddressKind::IPv6UniqueLocal), (std::vector<std::string>{"fd00:203::2/64"}));
  // Only counted, because the test does not set this address and so cannot name it.
  EXPECT_EQ(kinds(AddressKind::IPv6LinkLocal).size(), 1u);
  EXPECT_FALSE(facts.OnlyLinkLocal());
  EXPECT_TRUE(facts.defaultRouteV4);
  EXPECT_TRUE(facts.defaultRouteV6);
  EXPECT_EQ(facts.nameServers, (std::vector<std::string>{"10.203.0.1", "fd00:203::53"}));

  // No ping sockets in a new namespace (net.ipv4.ping_group_range is "1 0"): the gateways'
  // neighbour entries, resolved by the datagram sent towards them, or their ICMP answer to it.
  ASSERT_EQ(facts.gateways.size(), 2u);
  for (const auto& g : facts.gateways) {
    SCOPED_TRACE(g.address);
    EXPECT_EQ(g.interfaceName, RouterLan::kInterface);
    EXPECT_EQ(g.answer, GatewayAnswer::Answered) << platform::GatewayEvidenceName(g.evidence);
    // Either kind of evidence proves the gateway is there, and which one is seen may vary. Neither
    // carries a measured time, hence no round trip.
    EXPECT_TRUE(g.evidence == GatewayEvidence::NeighbourResolved || g.evidence == GatewayEvidence::IcmpError)
        << platform::GatewayEvidenceName(g.evidence);
    EXPECT_FALSE(g.roundTrip);
  }
  EXPECT_EQ(GatewayOf(facts, false)->address, RouterLan::kGateway4);
  EXPECT_EQ(GatewayOf(facts, true)->address, RouterLan::kGateway6);
}

TEST_F(LocalFactsTest, WhereUnprivilegedPingIsAllowedTheGatewaysAnswerAnEchoWithARoundTrip) {
  auto lan = Lan();
  ASSERT_TRUE(lan);
  // The range now covers every group, which lets an ordinary process open ping sockets. It must be
  // set before the facts are gathered, as it decides whether an echo can be sent at all.
  ASSERT_TRUE(testsupport::Run({"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"}));
  const auto facts = platform::GatherLocalFacts(options_);
  ASSERT_EQ(facts.gateways.size(), 2u);
  for (const auto& g : facts.gateways) {
    SCOPED_TRACE(g.address);
    EXPECT_EQ(g.answer, GatewayAnswer::Answered);
    EXPECT_EQ(g.evidence, GatewayEvidence::EchoReply);
    ASSERT_TRUE(g.roundTrip);
    EXPECT_GT(g.roundTrip->count(), 0);
  }
}

TEST_F(LocalFactsTest, AGatewayThatAnswersNothingIsSilentOnALinkThatIsUp) {
  auto lan = Lan();
  ASSERT_TRUE(lan);
  ASSERT_TRUE(lan->RouterSilent());
  const auto facts = platform::GatherLocalFacts(options_);
  ASSERT_TRUE(facts.mainInterface);
  // The carrier is what tells this case from a link that is down: the gateways are silent in both.
  EXPECT_TRUE(facts.mainInterface->carrier);
  ASSERT_EQ(facts.gateways.size(), 2u);
  for (const auto& g : facts.gateways) {
    SCOPED_TRACE(g.address);
    EXPECT_EQ(g.answer, GatewayAnswer::Silent) << platform::GatewayEvidenceName(g.evidence);
    // The kernel may have given up on the neighbour or still be trying when its entry is read, so
    // both states are accepted.
    EXPECT_TRUE(g.evidence == GatewayEvidence::NeighbourFailed || g.evidence == GatewayEvidence::NeighbourUnresolved);
  }
}

TEST_F(LocalFactsTest, WithTheRoutersSideDownTheLinkHasNoCarrierAndTheGatewayIsSilent) {
  auto lan = Lan();
  ASSERT_TRUE(lan);
  // A veth end loses its carrier when its peer goes down, although this side is still configured.
  // The interface and its IPv4 gateway must therefore still be reported.
  ASSERT_TRUE(lan->RouterLinkDown());
  const auto facts = platform::GatherLocalFacts(options_);
  ASSERT_TRUE(facts.mainInterface);
  EXPECT_EQ(facts.mainInterface->name, RouterLan::kInterface);
  EXPECT_FALSE(facts.mainInterface->carrier);
  const auto* g = GatewayOf(facts, false);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->answer, GatewayAnswer::Silent) << platform::GatewayEvidenceName(g->evidence);
}

TEST_F(LocalFactsTest, OnlyALinkLocalAddressMeansDhcpDidNotAnswer) {
  LanOptions o;
  o.linkLocalOnly = true;
  auto lan = Lan(o);
  ASSERT_TRUE(lan);
  const auto facts = platform::GatherLocalFacts(options_);
  EXPECT_FALSE(facts.HasDefaultRoute());
  EXPECT_TRUE(facts.gateways.empty());
  ASSERT_TRUE(facts.mainInterface);
  // With no default route to point to it, the interface must still be chosen as the main one, or
  // the facts could not show its link-local address.
  EXPECT_EQ(facts.mainInterface->name, RouterLan::kInterface);
  EXPECT_FALSE(facts.mainInterface->carriesDefaultRoute);
  EXPECT_TRUE(facts.OnlyLinkLocal());
  ASSERT_FALSE(facts.mainInterface->addresses.empty());
  // Searches the whole list, as the interface may hold an IPv6 link-local address as well.
  EXPECT_TRUE(std::any_of(facts.mainInterface->addresses.begin(), facts.mainInterface->addresses.end(), [](const auto& a) {
    return a.kind == AddressKind::IPv4LinkLocal && a.address == "169.254.12.34" && a.prefixLength == 16;
  }));
}

TEST_F(LocalFactsTest, AddressesWithoutADefaultRouteAreNoRouteOut) {
  LanOptions o;
  o.defaultRoute = false;
  auto lan = Lan(o);
  ASSERT_TRUE(lan);
  const auto facts = platform::GatherLocalFacts(options_);
  EXPECT_FALSE(facts.defaultRouteV4);
  EXPECT_FALSE(facts.defaultRouteV6);
  EXPECT_TRUE(facts.gateways.empty());
  ASSERT_TRUE(facts.mainInterface);
  EXPECT_FALSE(facts.mainInterface->carriesDefaultRoute);
  // Sets this case apart from unanswered DHCP: both lack a default route, but here the interface
  // has ordinary addresses.
  EXPECT_FALSE(facts.OnlyLinkLocal());
}

}  // namespace
