#pragma once
// What the local network gives this computer: the interface that carries the default route, its
// addresses and MTU, the default gateways and whether each answers, and the configured name
// servers. Read-only and without privileges.
//
// Two parts. The system part reads the system's tables (Linux: netlink through libnl, and
// /etc/resolv.conf; Windows: the IP Helper API) into NetworkTables, and asks each gateway once
// (ProbeGateways). The pure part, FactsOfTables and JudgeGateway, turns what was read into the
// facts; it is tested with hand-made tables.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.hpp"

namespace platform {

// ---- The system's tables, as read ----

// A neighbour entry's state (ARP for IPv4, neighbour discovery for IPv6), as Linux names them;
// Windows' states map onto the same.
enum class NeighbourState {
  None,        // no entry
  Incomplete,  // asked, no answer yet
  Reachable,   // answered, and confirmed recently
  Stale,       // answered once; not confirmed lately
  Delay,       // stale and used: waiting for a confirmation before asking again
  Probe,       // asking again
  Failed,      // asked, and no answer came
  Permanent,   // set by hand: says nothing about answers
  NoArp,       // a link without neighbours (point-to-point)
};

// "none", "incomplete", "reachable", "stale", "delay", "probe", "failed", "permanent", "noarp".
std::string_view NeighbourStateName(NeighbourState state);

struct LinkRow {
  int index = 0;
  std::string name;
  unsigned mtu = 0;
  bool up = false;       // configured up
  bool carrier = false;  // the link is there (a cable, an associated Wi-Fi)
  bool loopback = false;
};

struct AddressRow {
  int index = 0;  // the interface's
  asio::ip::address address;
  int prefixLength = 0;
  bool tentative = false;  // IPv6 duplicate address detection not finished
};

// A unicast route of the main table.
struct RouteRow {
  int index = 0;  // the interface's
  bool v6 = false;
  int prefixLength = 0;  // 0: a default route
  std::optional<asio::ip::address> gateway;
  std::uint32_t metric = 0;
};

struct NeighbourRow {
  int index = 0;
  asio::ip::address address;
  NeighbourState state = NeighbourState::None;
};

struct NetworkTables {
  std::vector<LinkRow> links;
  std::vector<AddressRow> addresses;
  std::vector<RouteRow> routes;
  std::vector<NeighbourRow> neighbours;
  std::vector<asio::ip::address> nameServers;  // in the order the system asks them
};

// ---- The facts ----

enum class AddressKind {
  IPv4,             // an IPv4 address from DHCP or set by hand
  IPv4LinkLocal,    // 169.254.0.0/16: chosen by the computer itself when DHCP did not answer
  IPv6Global,       // 2000::/3 and every other global unicast
  IPv6UniqueLocal,  // fc00::/7
  IPv6LinkLocal,    // fe80::/10
  Other,            // loopback, unspecified, multicast
};

// "ipv4", "ipv4_link_local", "ipv6_global", "ipv6_unique_local", "ipv6_link_local", "other".
std::string_view AddressKindName(AddressKind kind);
AddressKind KindOf(const asio::ip::address& address);

struct InterfaceAddress {
  std::string address;  // without the zone
  int prefixLength = 0;
  AddressKind kind = AddressKind::Other;
};

struct LocalInterface {
  std::string name;
  int index = 0;
  unsigned mtu = 0;
  bool up = false;
  bool carrier = false;
  bool carriesDefaultRoute = false;  // false: no default route, and this is the first interface
                                     // that is up and not loopback (the one to look at)
  std::vector<InterfaceAddress> addresses;  // in the order the system lists them
};

// Whether a gateway answers, as far as the evidence goes.
enum class GatewayAnswer {
  NotAsked,  // the gathering did not ask (or could not send anything)
  Answered,  // an echo reply, an ICMP error from it, or its neighbour entry resolved
  Silent,    // its neighbour entry failed, or stayed unresolved for the whole wait
  Unknown,   // no answer, but an entry from before: it answered once, and nothing now says it is gone
};

// "not_asked", "answered", "silent", "unknown".
std::string_view GatewayAnswerName(GatewayAnswer answer);

// What decided it.
enum class GatewayEvidence {
  None,
  EchoReply,          // an ICMP echo reply (the round trip is measured)
  IcmpError,          // an ICMP error from the gateway itself (port unreachable to a datagram)
  NeighbourResolved,  // its neighbour entry is reachable
  NeighbourFailed,    // the system asked and got no answer
  NeighbourUnresolved,  // no answer within the wait
};

// "none", "echo_reply", "icmp_error", "neighbour_resolved", "neighbour_failed", "neighbour_unresolved".
std::string_view GatewayEvidenceName(GatewayEvidence evidence);

struct Gateway {
  std::string address;  // without the zone
  bool v6 = false;
  int interfaceIndex = 0;
  std::string interfaceName;
  GatewayAnswer answer = GatewayAnswer::NotAsked;
  GatewayEvidence evidence = GatewayEvidence::None;
  NeighbourState neighbourBefore = NeighbourState::None;  // when the gathering began
  NeighbourState neighbourAfter = NeighbourState::None;   // when it ended
  std::optional<std::chrono::microseconds> roundTrip;     // with an echo reply
};

struct LocalFacts {
  std::optional<LocalInterface> mainInterface;  // the default route's (IPv4's first), or the one to look at
  bool defaultRouteV4 = false;
  bool defaultRouteV6 = false;
  std::vector<Gateway> gateways;         // the default routes' gateways: IPv4's, then IPv6's
  std::vector<std::string> nameServers;  // in order
  std::optional<std::string> problem;    // the tables could not be read: why

  bool HasDefaultRoute() const { return defaultRouteV4 || defaultRouteV6; }
  // The interface has addresses, and none but IPv4 link-local and IPv6 link-local ones: DHCP
  // did not answer (and no router advertised an IPv6 prefix).
  bool OnlyLinkLocal() const;
};

// The facts of the tables: the default route of each family with the lowest metric, its
// interface (IPv4's when both exist), their gateways with the neighbour state they had, and
// the name servers. Gateways are NotAsked.
LocalFacts FactsOfTables(const NetworkTables& tables);

// The name servers of a resolv.conf text, in order ("nameserver <address>" lines; an IPv6
// address may carry a zone after '%', kept when it is a number); other lines and unreadable
// addresses are passed over.
std::vector<asio::ip::address> ParseResolvConf(std::string_view text);

// What asking one gateway showed.
struct GatewayProbe {
  bool sent = false;                                  // something was sent towards it
  bool echoReply = false;                             // an ICMP echo reply came
  std::optional<std::chrono::microseconds> roundTrip;  // its round trip
  bool icmpErrorFromGateway = false;                  // an ICMP error came, sent by the gateway itself
  NeighbourState after = NeighbourState::None;        // its neighbour entry at the end
};

// Fills the gateway's answer, evidence and final state from the probe: an echo reply, an ICMP
// error from it or a reachable entry mean it answered; a failed entry, or none or an incomplete
// one after the wait, mean it is silent; a stale, delayed or probing entry with no answer is
// unknown; a permanent or no-ARP entry, or nothing sent, decides nothing (NotAsked then).
void JudgeGateway(Gateway& gateway, const GatewayProbe& probe);

// ---- The system part ----

struct GatherOptions {
  // Ask each gateway (an ICMP echo where the system allows one without privileges: Linux ping
  // sockets when net.ipv4.ping_group_range holds the caller's group, Windows always; otherwise
  // a datagram to a port nothing serves, whose neighbour resolution and ICMP error answer), and
  // wait for the answer at most this long, all gateways at once.
  bool probeGateways = true;
  std::chrono::milliseconds gatewayWait{1000};
  // Where Linux's resolver configuration is.
  std::string resolvConf = "/etc/resolv.conf";
};

// The system's tables. Errors: the system's tables could not be read ("netlink: ...",
// "GetAdaptersAddresses: ...").
base::Result<NetworkTables> ReadNetworkTables(const GatherOptions& options = {});

// Asks the gateways as GatherOptions says, all at once, and judges each (JudgeGateway).
void ProbeGateways(std::vector<Gateway>& gateways, const GatherOptions& options = {});

// The facts of this computer's network now: the tables, their facts, then the gateways asked
// (unless options.probeGateways is false). A failure to read the tables is the facts' problem.
LocalFacts GatherLocalFacts(const GatherOptions& options = {});

}  // namespace platform
