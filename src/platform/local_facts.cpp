// The pure part of the local facts: tables in, facts out.
#include "platform/local_facts.hpp"

#include <algorithm>
#include <sstream>

namespace platform {

// Turns rows of network tables into a summary of the local network, and probe results into a
// verdict on each gateway. GatherLocalFacts drives the sequence: it reads the tables, has
// FactsOfTables pick the default routes, main interface and gateways, then optionally has the
// gateways probed, which updates them in place. JudgeGateway weighs one probe's evidence,
// strongest first. KindOf and Text classify and print addresses on the way, and the name functions
// give the enums fixed spellings. The code keeps no state between calls.
std::string_view NeighbourStateName(NeighbourState state) {
  switch (state) {
    case NeighbourState::None: return "none";
    case NeighbourState::Incomplete: return "incomplete";
    case NeighbourState::Reachable: return "reachable";
    case NeighbourState::Stale: return "stale";
    case NeighbourState::Delay: return "delay";
    case NeighbourState::Probe: return "probe";
    case NeighbourState::Failed: return "failed";
    case NeighbourState::Permanent: return "permanent";
    case NeighbourState::NoArp: return "noarp";
  }
  return "none";
}

std::string_view AddressKindName(AddressKind kind) {
  switch (kind) {
    case AddressKind::IPv4: return "ipv4";
    case AddressKind::IPv4LinkLocal: return "ipv4_link_local";
    case AddressKind::IPv6Global: return "ipv6_global";
    case AddressKind::IPv6UniqueLocal: return "ipv6_unique_local";
    case AddressKind::IPv6LinkLocal: return "ipv6_link_local";
    case AddressKind::Other: return "other";
  }
  return "other";
}

std::string_view GatewayAnswerName(GatewayAnswer answer) {
  switch (answer) {
    case GatewayAnswer::NotAsked: return "not_asked";
    case GatewayAnswer::Answered: return "answered";
    case GatewayAnswer::Silent: return "silent";
    case GatewayAnswer::Unknown: return "unknown";
  }
  return "not_asked";
}

std::string_view GatewayEvidenceName(GatewayEvidence evidence) {
  switch (evidence) {
    case GatewayEvidence::None: return "none";
    case GatewayEvidence::EchoReply: return "echo_reply";
    case GatewayEvidence::IcmpError: return "icmp_error";
    case GatewayEvidence::NeighbourResolved: return "neighbour_resolved";
    case GatewayEvidence::NeighbourFailed: return "neighbour_failed";
    case GatewayEvidence::NeighbourUnresolved: return "neighbour_unresolved";
  }
  return "none";
}

// Sorts by leading bytes, with the special cases tested first so that loopback, unspecified and
// multicast addresses never reach the ordinary kinds.
AddressKind KindOf(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    if (address.is_loopback() || address.is_unspecified() || address.is_multicast() || b[0] == 0) return AddressKind::Other;
    if (b[0] == 169 && b[1] == 254) return AddressKind::IPv4LinkLocal;
    return AddressKind::IPv4;
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return KindOf(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  if (v6.is_loopback() || v6.is_unspecified() || v6.is_multicast()) return AddressKind::Other;
  if (v6.is_link_local()) return AddressKind::IPv6LinkLocal;
  // The mask drops the lowest bit of the first byte, so both 0xfc and 0xfd match, which is the
  // whole of fc00::/7.
  if ((v6.to_bytes()[0] & 0xfe) == 0xfc) return AddressKind::IPv6UniqueLocal;
  return AddressKind::IPv6Global;
}

namespace {

// The address's text without a zone ("fe80::1", not "fe80::1%3").
std::string Text(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    // Asio prints a nonzero scope id as a "%" suffix; clearing it on this copy leaves the caller's
    // address alone.
    v6.scope_id(0);
    return v6.to_string();
  }
  return a.to_string();
}

// Compares IPv6 by bytes alone because Asio's == also compares scope ids, and the same neighbour
// may be listed with a zone in one table and without it in another.
bool SameAddress(const asio::ip::address& a, const asio::ip::address& b) {
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
}

}  // namespace

bool LocalFacts::OnlyLinkLocal() const {
  // The empty check matters: all_of is true for an empty range, so an interface without addresses
  // would otherwise count as link-local only.
  if (!mainInterface || mainInterface->addresses.empty()) return false;
  return std::all_of(mainInterface->addresses.begin(), mainInterface->addresses.end(), [](const InterfaceAddress& a) {
    return a.kind == AddressKind::IPv4LinkLocal || a.kind == AddressKind::IPv6LinkLocal;
  });
}

LocalFacts FactsOfTables(const NetworkTables& tables) {
  LocalFacts facts;
  // The default route of each family: the lowest metric wins, the first listed on a tie.
  auto best = [&](bool v6) -> const RouteRow* {
    const RouteRow* found = nullptr;
    for (const auto& r : tables.routes)
      if (r.v6 == v6 && r.prefixLength == 0 && (found == nullptr || r.metric < found->metric)) found = &r;
    return found;
  };
  const RouteRow* v4 = best(false);
  const RouteRow* v6 = best(true);
  facts.defaultRouteV4 = v4 != nullptr;
  facts.defaultRouteV6 = v6 != nullptr;

  auto link = [&](int index) -> const LinkRow* {
    for (const auto& l : tables.links)
      if (l.index == index) return &l;
    return nullptr;
  };
  const LinkRow* chosen = nullptr;
  if (v4 != nullptr) chosen = link(v4->index);
  // IPv6's route decides only when IPv4 has no default route or its index matches no link row.
  if (chosen == nullptr && v6 != nullptr) chosen = link(v6->index);
  const bool viaRoute = chosen != nullptr;
  if (chosen == nullptr) {
    // No default route: the interface to look at is the first one up that is not loopback,
    // one with a link before one without.
    for (bool needCarrier : {true, false}) {
      for (const auto& l : tables.links)
        if (!l.loopback && l.up && (l.carrier || !needCarrier)) {
          chosen = &l;
          break;
        }
      if (chosen != nullptr) break;
    }
  }
  if (chosen != nullptr) {
    LocalInterface i;
    i.name = chosen->name;
    i.index = chosen->index;
    i.mtu = chosen->mtu;
    i.up = chosen->up;
    i.carrier = chosen->carrier;
    i.carriesDefaultRoute = viaRoute;
    for (const auto& a : tables.addresses)
      if (a.index == chosen->index) i.addresses.push_back({Text(a.address), a.prefixLength, KindOf(a.address)});
    facts.mainInterface = std::move(i);
  }

  for (const RouteRow* r : {v4, v6}) {
    // A default route may have no gateway, as on a point-to-point link; it still sets the
    // defaultRoute flag but adds no entry here.
    if (r == nullptr || !r->gateway) continue;
    Gateway g;
    g.address = Text(*r->gateway);
    g.v6 = r->v6;
    g.interfaceIndex = r->index;
    if (const LinkRow* l = link(r->index)) g.interfaceName = l->name;
    for (const auto& n : tables.neighbours)
      if (n.index == r->index && SameAddress(n.address, *r->gateway)) g.neighbourBefore = n.state;
    // Without a probe the two states stay equal; JudgeGateway later overwrites only the final one.
    g.neighbourAfter = g.neighbourBefore;
    facts.gateways.push_back(std::move(g));
  }
  for (const auto& s : tables.nameServers) facts.nameServers.push_back(Text(s));
  return facts;
}

std::vector<asio::ip::address> ParseResolvConf(std::string_view text) {
  std::vector<asio::ip::address> out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, value;
    // Needs two words on the line, so blank lines and a bare "nameserver" are skipped; words after
    // the address are ignored.
    if (!(words >> key >> value) || key != "nameserver") continue;
    // A zone is kept only as a number: a zone by name is this system's to resolve, and the
    // address is what the facts show.
    std::string zone;
    // The zone is cut off before parsing, so an unresolvable zone name cannot make the address
    // itself be rejected.
    if (const auto percent = value.find('%'); percent != std::string::npos) {
      zone = value.substr(percent + 1);
      value.resize(percent);
    }
    std::error_code ec;
    auto a = asio::ip::make_address(value, ec);
    if (ec) continue;
    if (a.is_v6() && !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      auto v6 = a.to_v6();
      // Nine digits at most keep the value within 999999999, which fits a 32-bit unsigned, so
      // stoul cannot throw on a long zone. The digit check above rules out its other exception.
      v6.scope_id(static_cast<unsigned>(std::stoul(zone.substr(0, 9))));
      a = v6;
    }
    out.push_back(a);
  }
  return out;
}

// The order of the tests is the ranking: a direct reply outweighs the neighbour table, so a
// gateway that sent an echo reply is Answered even if its entry reads Failed.
void JudgeGateway(Gateway& gateway, const GatewayProbe& probe) {
  gateway.neighbourAfter = probe.after;
  // Cleared first so that a round trip from an earlier judgement cannot survive one without an
  // echo reply.
  gateway.roundTrip.reset();
  if (probe.echoReply) {
    gateway.answer = GatewayAnswer::Answered;
    gateway.evidence = GatewayEvidence::EchoReply;
    gateway.roundTrip = probe.roundTrip;
    return;
  }
  if (probe.icmpErrorFromGateway) {
    gateway.answer = GatewayAnswer::Answered;
    gateway.evidence = GatewayEvidence::IcmpError;
    return;
  }
  switch (probe.after) {
    // Counts as an answer even when nothing was sent, since the entry itself shows a recent
    // confirmation.
    case NeighbourState::Reachable:
      gateway.answer = GatewayAnswer::Answered;
      gateway.evidence = GatewayEvidence::NeighbourResolved;
      return;
    case NeighbourState::Failed:
      // Silence can only be claimed if something was sent; otherwise the answer is NotAsked, while
      // the evidence still records the failed entry.
      gateway.answer = probe.sent ? GatewayAnswer::Silent : GatewayAnswer::NotAsked;
      gateway.evidence = GatewayEvidence::NeighbourFailed;
      return;
    case NeighbourState::None:
    case NeighbourState::Incomplete:
      gateway.answer = probe.sent ? GatewayAnswer::Silent : GatewayAnswer::NotAsked;
      gateway.evidence = probe.sent ? GatewayEvidence::NeighbourUnresolved : GatewayEvidence::None;
      return;
    case NeighbourState::Stale:
    case NeighbourState::Delay:
    case NeighbourState::Probe:
      // These entries hold an address learned earlier, so a missing reply proves neither presence
      // nor absence.
      gateway.answer = probe.sent ? GatewayAnswer::Unknown : GatewayAnswer::NotAsked;
      gateway.evidence = GatewayEvidence::None;
      return;
    case NeighbourState::Permanent:
    case NeighbourState::NoArp:
      gateway.answer = GatewayAnswer::NotAsked;
      gateway.evidence = GatewayEvidence::None;
      return;
  }
}

LocalFacts GatherLocalFacts(const GatherOptions& options) {
  auto tables = ReadNetworkTables(options);
  if (!tables) {
    // On failure only problem is set; the other fields keep their defaults, so callers must check
    // it before reading "no default route" as a finding.
    LocalFacts facts;
    facts.problem = tables.error().Text();
    return facts;
  }
  auto facts = FactsOfTables(*tables);
  if (options.probeGateways) ProbeGateways(facts.gateways, options);
  return facts;
}

}  // namespace platform
