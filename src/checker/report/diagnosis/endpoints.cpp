// Endpoints and ports: a host that answers on no port while its peers answer,
// a port that a filter blocks while the host answers on another, and an
// endpoint that refuses, where nothing tells the service's no from a filter's.
#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/diagnosis/texts.hpp"

namespace checker::diagnosis {

namespace {

using FC = FailureCode;

// ---- endpoint_down: one host unreached on every port -------------------------------------

struct Down {
  std::vector<texts::DownServer> servers;
  Items down;
};

std::optional<Claim<Down>> EndpointDownMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  Down d;
  std::vector<std::string> servers;
  for (const auto& c : facts.Checks())
    if (c.IsTest()) servers.push_back(c.server);
  for (const auto& server : texts::Distinct(servers)) {
    const Items at = facts.Select([&](const Check& c) { return c.IsTest() && c.server == server; });
    // Silent or refused on every port it was tried on, more than one, none a filter's word.
    if (at.size() < 2 || !std::all_of(at.begin(), at.end(), [&](const Check* c) {
          return open.Has(*c) && c->Unreached() && !c->RejectedByFilter();
        }))
      continue;
    const bool vpn = at.front()->Vpn();
    const bool allSilent = std::all_of(at.begin(), at.end(), [](const Check* c) { return c->Silent(); });
    // Hosts of the same kind answer: the other VPN servers, or the same ports
    // at other hosts. A VPN server that refuses everywhere while no other VPN
    // server answers is told as refused: the refusal may be a filter's.
    const Items peers = facts.Select([&](const Check& c) {
      if (!c.IsTest() || c.server == server || !c.ServiceAnswered()) return false;
      if (vpn && c.Vpn()) return true;
      if (vpn && !allSilent) return false;
      return std::any_of(at.begin(), at.end(), [&](const Check* a) { return a->Port() == c.Port(); });
    });
    if (peers.empty()) continue;
    texts::DownServer s;
    s.hosts = Hosts(at);
    s.region = at.front()->region;
    for (const auto* c : at) s.ports.push_back({c->Port(), c->kind == Kind::VpnUdp});
    s.refusedToo = std::any_of(at.begin(), at.end(), [](const Check* c) { return c->Refused(); });
    s.allRefused = std::all_of(at.begin(), at.end(), [](const Check* c) { return c->Refused(); });
    s.vpnPeers = vpn && std::any_of(peers.begin(), peers.end(), [](const Check* c) { return c->Vpn(); });
    d.servers.push_back(std::move(s));
    d.down = Concat(d.down, at);
  }
  if (d.down.empty()) return std::nullopt;
  return Claim<Down>{facts.ImpactOf(d.down), d.down, d};
}

Said EndpointDownSay(const Facts&, const Claim<Down>& claim) {
  return texts::EndpointDown(claim.params.servers, Hosts(claim.params.down));
}

// ---- port_blocked: a filter's no, or silence where the host answers elsewhere --------------

struct Blocked {
  std::vector<texts::BlockedPort> ports;
  std::vector<std::string> allow;
  std::int64_t resent = 0;
};

std::optional<Claim<Blocked>> PortBlockedMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  Blocked b;
  b.resent = facts.ResentWhereAnswered();
  Items blocked;
  for (const auto& c : facts.Checks()) {
    if (!c.IsTest() || !open.Has(c)) continue;
    if (c.RejectedByFilter()) {
      texts::BlockedPort p;
      p.endpoint = c.Endpoint();
      p.filter = true;
      if (c.icmp != nullptr && c.icmp->source)
        p.icmp = texts::IcmpWords{c.icmp->source->to_string(), c.icmp->type, c.icmp->code,
                                  c.icmp->AdministrativelyProhibited()};
      b.ports.push_back(std::move(p));
      blocked.push_back(&c);
      continue;
    }
    // Reset right after connect, and again on the second try: a rule, not a one-off.
    const bool resetTwice = c.FailedWith({FC::ConnectionReset, FC::Eof}) && c.AtFirstStep() &&
                            c.CutTwiceRightAfterConnect();
    if (!c.Silent() && !resetTwice) continue;
    // Dropped, or reset, while the same server answers on another port.
    const Check* answering = nullptr;
    for (const auto& o : facts.Checks())
      if (&o != &c && o.IsTest() && o.server == c.server && o.ServiceAnswered() && answering == nullptr) answering = &o;
    if (answering == nullptr) continue;
    texts::BlockedPort p;
    p.endpoint = c.Endpoint();
    p.answering = answering->Endpoint();
    p.resetTwice = resetTwice;
    // A region's endpoints may be two hosts: then the other one answering does not show this host is up.
    p.sameHost = facts.SameHost(c, *answering);
    p.host = c.Host();
    b.ports.push_back(std::move(p));
    blocked.push_back(&c);
    blocked.push_back(answering);
  }
  if (blocked.empty()) return std::nullopt;
  const Items failed = facts.Select([&](const Check& c) { return Contains(blocked, &c) && c.failed; });
  b.allow = texts::Distinct(texts::AllowEach(failed));
  return Claim<Blocked>{facts.ImpactOf(failed), blocked, b};
}

Said PortBlockedSay(const Facts&, const Claim<Blocked>& claim) {
  return texts::PortBlocked(claim.params.ports, claim.params.resent, claim.params.allow);
}

// ---- endpoint_refused: a no, and nothing that tells whose ------------------------------------

struct Refused {
  std::vector<texts::Refusal> hows;
  bool fromEndpoint = false;  // every refused datagram's ICMP came from the endpoint's own address
};

std::optional<Claim<Refused>> EndpointRefusedMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  const Items refused = open.Select([](const Check& c) { return c.IsTest() && c.Refused(); });
  if (refused.empty()) return std::nullopt;
  Refused r;
  // What came back: a TCP reset, ICMP port unreachable to a datagram, or an
  // ICMP unreachable (host, network or prohibited) that the system reports.
  for (const auto* c : refused)
    r.hows.push_back(c->FailedWith({FC::Unreachable}) ? texts::Refusal::IcmpUnreachable
                     : c->kind == Kind::VpnUdp          ? texts::Refusal::IcmpPortUnreachable
                                                        : texts::Refusal::TcpReset);
  const bool udp = std::any_of(refused.begin(), refused.end(), [](const Check* c) { return c->kind == Kind::VpnUdp; });
  r.fromEndpoint = udp && std::all_of(refused.begin(), refused.end(), [](const Check* c) {
                     return c->kind != Kind::VpnUdp || (c->icmp != nullptr && c->icmp->source);
                   });
  return Claim<Refused>{facts.ImpactOf(refused), refused, r};
}

Said EndpointRefusedSay(const Facts& facts, const Claim<Refused>& claim) {
  return texts::EndpointRefused(texts::Names(facts, claim.evidence), claim.params.hows, claim.params.fromEndpoint,
                                texts::SharedAddressClause(facts, claim.evidence),
                                texts::Distinct(texts::AllowEach(claim.evidence)));
}

}  // namespace

std::vector<Rule> EndpointsRules() {
  return {
      MakeRule<Down>(FindingCode::EndpointDown, {}, EndpointDownMatch, EndpointDownSay),
      MakeRule<Blocked>(FindingCode::PortBlocked, {}, PortBlockedMatch, PortBlockedSay),
      MakeRule<Refused>(FindingCode::EndpointRefused, {}, EndpointRefusedMatch, EndpointRefusedSay),
  };
}

}  // namespace checker::diagnosis
