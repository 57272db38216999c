// OpenVPN: UDP dropped on the way while TCP works, and OpenVPN stopped for
// what it is while the connection it travels in gets through.
#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/diagnosis/texts.hpp"

#include <algorithm>
#include <set>

namespace checker::diagnosis {

namespace {

using FC = FailureCode;

// ---- udp_blocked: every UDP endpoint silent ---------------------------------------------

struct UdpDropped {
  Items udp;
  Items tcpOk;  // OpenVPN over TCP that works
  bool ntpSilent = false;
  std::vector<std::string> otherHosts;  // silent UDP endpoints on other hosts than their regions' working TCP ones
};

std::optional<Claim<UdpDropped>> UdpBlockedMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  UdpDropped u;
  u.udp = facts.Select([&](const Check& c) { return c.kind == Kind::VpnUdp && open.Free(c); });
  if (u.udp.empty() || !std::all_of(u.udp.begin(), u.udp.end(), [](const Check* c) { return c->Silent(); }))
    return std::nullopt;
  const Items tcp = facts.Select([](const Check& c) { return c.kind == Kind::VpnTcp && c.EndpointGiven(); });
  u.tcpOk = facts.Select([](const Check& c) { return c.kind == Kind::VpnTcp && c.Passed(); });
  // A TCP fallback that is refused, dropped or cut says the endpoints (or
  // OpenVPN) are the matter, not UDP: other rules tell it.
  if (!tcp.empty() && u.tcpOk.empty()) return std::nullopt;
  const Check& date = facts.Date();
  u.ntpSilent = open.Has(date) && date.FailedWith({FC::Timeout});
  // A region whose two endpoints are two hosts: its TCP working says nothing of its UDP host.
  for (const auto* c : u.udp) {
    const bool sameHostWorks = std::any_of(u.tcpOk.begin(), u.tcpOk.end(), [&](const Check* t) {
      return t->server == c->server && facts.SameHost(*c, *t);
    });
    if (!sameHostWorks && !u.tcpOk.empty()) u.otherHosts.push_back(c->Host());
  }
  u.otherHosts = texts::Distinct(u.otherHosts);
  Items evidence = u.udp;
  if (u.ntpSilent) evidence.push_back(&date);
  if (!u.tcpOk.empty()) return Claim<UdpDropped>{Severity::Warning, Concat(evidence, u.tcpOk), u};
  return Claim<UdpDropped>{Severity::Blocking, evidence, u};
}

Said UdpBlockedSay(const Facts& facts, const Claim<UdpDropped>& claim) {
  const UdpDropped& u = claim.params;
  std::vector<std::string> ports;
  for (const auto* c : u.udp) ports.push_back(std::to_string(c->Port()));
  return texts::UdpBlocked(texts::Names(facts, u.udp), texts::Names(facts, u.tcpOk), u.ntpSilent, facts.NtpServer(),
                           texts::Distinct(ports), Hosts(u.udp), u.otherHosts);
}

// ---- openvpn_filtered: OpenVPN cut inside a connection that gets through ---------------

struct Filtered {
  Items tcpCut;  // OpenVPN over TCP cut once connected
  Items udpCut;  // OpenVPN over UDP that answered the hard reset, then stalled
  texts::Cut tcpHow = texts::Cut::Cut;  // how the first TCP exchange stopped
  bool atReset = false;                   // every TCP exchange stopped at the hard reset
  const Check* works = nullptr;           // a check that shows the same kind of traffic works
  bool tcpStall = false;
  bool blackholeFound = false;  // an MTU black hole was found on this path
  std::vector<std::string> hosts;
};

std::optional<Claim<Filtered>> OpenVPNFilteredMatch(const Facts& facts, const Unclaimed& open,
                                                    const Conclusions& conclusions) {
  Filtered f;
  // A cut that the second try got past was a one-off, no rule of the path's.
  f.tcpCut = open.Select(
      [](const Check& c) { return c.kind == Kind::VpnTcp && c.CutAfterConnect() && !c.CutThenPassed(); });
  // Over UDP: the server answered the hard reset, then the TLS handshake went unanswered.
  f.udpCut = open.Select([](const Check& c) {
    return c.kind == Kind::VpnUdp && c.FailedWith({FC::Timeout}) && c.stage == Stage::TLSHandshake;
  });
  const Items cut = Concat(f.tcpCut, f.udpCut);
  if (cut.empty()) return std::nullopt;
  const Items vpnOk = facts.Select([](const Check& c) { return c.Vpn() && c.Passed(); });
  std::set<std::int64_t> cutPorts;
  for (const auto* c : f.tcpCut) cutPorts.insert(c->Port());
  const Items samePort = facts.Select([&](const Check& c) {
    return (c.kind == Kind::Web || c.kind == Kind::Tcp) && c.Passed() && cutPorts.count(c.Port()) > 0;
  });
  Items evidence = cut;
  f.hosts = Hosts(cut);
  // With no VPN endpoint working, the same hosts' silent UDP is the same matter.
  if (vpnOk.empty())
    evidence = Concat(evidence, open.Select([&](const Check& c) {
                        return c.kind == Kind::VpnUdp && c.Silent() &&
                               std::any_of(cut.begin(), cut.end(), [&](const Check* x) { return x->server == c.server; });
                      }));
  const Items& works = vpnOk.empty() ? samePort : vpnOk;
  if (!works.empty()) {
    f.works = works.front();
    evidence.push_back(works.front());
  }
  if (!f.tcpCut.empty()) {
    f.atReset = std::all_of(f.tcpCut.begin(), f.tcpCut.end(),
                            [](const Check* c) { return c->stage == Stage::OpenVPNReset; });
    const auto* first = f.tcpCut.front();
    // A reset and a close are one cut: a system reports the same peer's reset either way.
    f.tcpHow = first->FailedWith({FC::Timeout}) ? texts::Cut::Stalled : texts::Cut::Cut;
  }
  const Items hurt = facts.Select([&](const Check& c) { return Contains(evidence, &c) && c.failed; });
  // A TCP stall behind a path already shown to drop large packets fits that too.
  f.tcpStall = std::any_of(f.tcpCut.begin(), f.tcpCut.end(), [](const Check* c) { return c->FailedWith({FC::Timeout}); });
  f.blackholeFound = conclusions.Found(FindingCode::MtuBlackhole);
  return Claim<Filtered>{facts.ImpactOf(hurt), evidence, f};
}

Said OpenVPNFilteredSay(const Facts& facts, const Claim<Filtered>& claim) {
  const Filtered& f = claim.params;
  return texts::OpenVPNFiltered(texts::Names(facts, f.tcpCut), f.tcpHow, f.atReset, texts::Names(facts, f.udpCut),
                                f.works ? std::optional<std::string>(texts::Name(facts, *f.works)) : std::nullopt,
                                f.tcpStall && f.blackholeFound, f.hosts);
}

}  // namespace

std::vector<Rule> OpenVPNRules() {
  return {
      MakeRule<UdpDropped>(FindingCode::UdpBlocked, {}, UdpBlockedMatch, UdpBlockedSay),
      MakeRule<Filtered>(FindingCode::OpenVPNFiltered, {FindingCode::MtuBlackhole}, OpenVPNFilteredMatch,
                         OpenVPNFilteredSay),
  };
}

}  // namespace checker::diagnosis
