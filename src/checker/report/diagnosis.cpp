// The rules that turn a run's results into findings.
//
// Every check of the run (the public address, the clock, the regions request
// and each test) is an item; the rules run one after the other, each over the
// failed items no rule before it has explained, and each finding claims the
// failed items it explains, so that they appear once, as its evidence. The
// rules run in the order their causes explain one another (nothing answering
// first, then this computer, the name server, the clock, certificates, then
// what the network does to one kind of traffic); the findings are listed in
// the order of their codes' rank.
#include "checker/report/diagnosis.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <fmt/format.h>

namespace checker {

namespace {

using FC = FailureCode;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

enum class Kind { PublicIp, Date, Regions, Web, Tcp, VpnUdp, VpnTcp };

// One check of the run with what the rules read of it.
struct Item {
  std::string label;
  Kind kind = Kind::Web;
  const ConnectivityTest* test = nullptr;  // tests only
  const ProbeOutcome* outcome = nullptr;   // tests only
  bool failed = false;
  std::optional<FailureCode> failure;  // how it failed; nothing when it passed (or the clock is only off)
  std::optional<Stage> stage;          // where a test failed
  const IcmpReport* icmp = nullptr;
  bool claimed = false;  // a finding explains it
  // The server a test reaches: its host, or for OpenVPN its region (one server
  // whose UDP and TCP endpoints the regions list may name differently).
  std::string server;
  std::string region;  // a test's region header without its colon

  bool isTest() const { return test != nullptr; }
  bool vpn() const { return kind == Kind::VpnUdp || kind == Kind::VpnTcp; }
  // Over TCP: the broker's ports, the web hosts, OpenVPN's TCP fallback.
  bool stream() const { return kind == Kind::Web || kind == Kind::Tcp || kind == Kind::VpnTcp; }
  bool passed() const { return !failed; }
  bool is(std::initializer_list<FailureCode> codes) const {
    return failure && std::find(codes.begin(), codes.end(), *failure) != codes.end();
  }
  bool open() const { return failed && !claimed; }

  // The first step where a test waits for its peer: the TCP connection, or
  // for UDP the answer to the hard reset.
  bool atFirstStep() const {
    if (!isTest()) return true;
    if (!stage) return false;
    return kind == Kind::VpnUdp ? *stage == Stage::Connect || *stage == Stage::OpenVPNReset : *stage == Stage::Connect;
  }
  // No answer at all where the peer should have answered first.
  bool silent() const { return failed && is({FC::Timeout}) && atFirstStep(); }
  // A TCP reset to the SYN, an ICMP unreachable to the datagram.
  bool refused() const { return failed && is({FC::ConnectionRefused, FC::Unreachable}) && atFirstStep(); }
  // Silent or refused: nothing but "no" came back.
  bool dead() const { return silent() || refused(); }
  // A service answered: it passed, or it failed only after its first step.
  bool responsive() const { return passed() || (answered() && !atFirstStep() && !is({FC::DnsBlocked, FC::DnsNoSuchHost})); }

  // Something answered: it passed, or a peer (or a name server) said something.
  bool answered() const {
    if (passed()) return true;
    // An offset came, out of tolerance; a regions list came, without a VPN region.
    if (!failure) return kind == Kind::Date || kind == Kind::Regions;
    switch (*failure) {
      case FC::DnsTimeout:
      case FC::DnsRefused:
      case FC::Timeout:
      case FC::Unreachable:
      case FC::BlockedLocally: return false;
      case FC::Other: return isTest() && stage && *stage > Stage::Connect && !(kind == Kind::VpnUdp && *stage == Stage::OpenVPNReset);
      case FC::ConnectionRefused:
        // A UDP socket's refusal is an ICMP message; a TCP one a reset: both came from somewhere.
        return true;
      default: return true;
    }
  }

  // Who said no: an ICMP "administratively prohibited", an ICMP error from an
  // address other than the endpoint's, or a connect the system reports
  // unreachable while the same server answers on another port (its host is up
  // and routed, so what answered for this port is a filter). An unreachable
  // alone proves nothing more: the system reports a router's "host
  // unreachable" (the host is down) and "communication prohibited" alike.
  bool rejectedByFilter() const {
    if (!failed) return false;
    if (icmp != nullptr && (icmp->AdministrativelyProhibited() || IcmpFromElsewhere())) return true;
    return is({FC::Unreachable}) && atFirstStep() && serverAnswersElsewhere;
  }
  bool serverAnswersElsewhere = false;  // another test of the same server got an answer past its first step
  bool IcmpFromElsewhere() const {
    if (icmp == nullptr || !icmp->source || outcome == nullptr || !outcome->remoteAddress) return false;
    return *icmp->source != outcome->remoteAddress->address;
  }

  // TCP connected, then the exchange stopped: reset, closed or left unanswered.
  bool cutAfterConnect() const {
    if (!failed || !stream() || !stage || !is({FC::ConnectionReset, FC::Eof, FC::Timeout})) return false;
    if (kind == Kind::VpnTcp) return *stage == Stage::OpenVPNReset || *stage == Stage::TLSHandshake;
    return *stage == Stage::TLSHandshake;
  }

  const HttpsFacts* https() const { return outcome ? std::get_if<HttpsFacts>(&outcome->facts) : nullptr; }
  const OpenVPNFacts* openvpn() const { return outcome ? std::get_if<OpenVPNFacts>(&outcome->facts) : nullptr; }
  const CertificateFacts* certificate() const {
    if (const auto* h = https(); h != nullptr && h->certificate) return &*h->certificate;
    if (const auto* o = openvpn(); o != nullptr && o->certificate) return &*o->certificate;
    return nullptr;
  }
  const ChainEnd* chainEnd() const {
    if (const auto* h = https(); h != nullptr && h->chainEnd) return &*h->chainEnd;
    if (const auto* o = openvpn(); o != nullptr && o->chainEnd) return &*o->chainEnd;
    return nullptr;
  }
  std::string host() const { return test ? test->Host : ""; }
  std::string endpoint() const { return test ? EndpointLabel(*test) : label; }
};

using Items = std::vector<const Item*>;

// "a", "a and b", "a, b and c".
std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
    out += words[i];
  }
  return out;
}

// The distinct values in first-seen order.
std::vector<std::string> Distinct(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  return out;
}

std::vector<std::string> Labels(const Items& items) {
  std::vector<std::string> out;
  for (const auto* i : items) out.push_back(i->label);
  return Distinct(out);
}

std::vector<std::string> Hosts(const Items& items) {
  std::vector<std::string> out;
  for (const auto* i : items)
    if (i->isTest()) out.push_back(i->host());
  return Distinct(out);
}

Items Concat(Items a, const Items& b) {
  for (const auto* i : b)
    if (std::find(a.begin(), a.end(), i) == a.end()) a.push_back(i);
  return a;
}

bool Contains(const Items& items, const Item* item) { return std::find(items.begin(), items.end(), item) != items.end(); }

// A sentence from its parts: "the ..." becomes "The ..."; a host name keeps its case.
std::string Sentence(std::string s) {
  if (s.rfind("the ", 0) == 0) s[0] = 'T';
  return s;
}

// "is" or "are", "does" or "do", by how many things a sentence names.
const char* Verb(size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// "1 h 0 min 5 s", "7 min 30 s", "301 s".
std::string Duration(std::int64_t seconds) {
  // Expects a value of zero or more; ClockSkew passes the absolute value. For 3605 this gives h =
  // 1, m = 5 / 60 = 0 and s = 5, and the zero minutes are still printed. For 450 it gives m = 7
  // and s = 30. Bare seconds appear only below 60.
  const std::int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return fmt::format("{} h {} min {} s", h, m, s);
  if (m > 0) return fmt::format("{} min {} s", m, s);
  return fmt::format("{} s", s);
}

std::string Day(sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(t - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// Where a certificate's validity puts a moment.
enum class Validity { Before, Inside, After, Unknown };

Validity ValidityAt(const CertificateFacts& c, sys_seconds t) {
  if (!c.notBefore && !c.expiry) return Validity::Unknown;
  if (c.notBefore && t < *c.notBefore) return Validity::Before;
  if (c.expiry && t > *c.expiry) return Validity::After;
  return Validity::Inside;
}

std::string TransportPorts(const Items& items) {
  std::vector<std::string> out;
  for (const auto* i : items)
    if (i->isTest()) out.push_back(fmt::format("{} {}", i->kind == Kind::VpnUdp ? "UDP" : "TCP", i->test->Port));
  return JoinWords(Distinct(out));
}

class Rules {
 public:
  explicit Rules(const RunRecord& run)
      : run_(run), publicIp_(run.publicIp.value_or(PublicIpRecord{})), clock_(run.clock.value_or(ClockRecord{})) {
    Item ip;
    ip.label = "public ip";
    ip.kind = Kind::PublicIp;
    ip.failed = !publicIp_.Ok();
    ip.failure = publicIp_.Failure();
    items_.push_back(ip);

    Item date;
    date.label = "date";
    date.kind = Kind::Date;
    date.failed = !clock_.offset || ClockOutOfTolerance(*clock_.offset);
    date.failure = clock_.Failure();
    date.icmp = clock_.icmp ? &*clock_.icmp : nullptr;
    items_.push_back(date);

    // The regions request, when it was made and failed (a made request that
    // succeeded shows as the VPN regions it brought), or brought no VPN region.
    const bool vpnListed = std::any_of(run.regions.begin(), run.regions.end(), [](const RegionRecord& r) {
      return std::any_of(r.region.Tests.begin(), r.region.Tests.end(), [](const ConnectivityTest& t) { return t.Type == "openvpn"; });
    });
    // (A run that bypasses the regions knows its list from the start: it reads as a list without one.)
    regionsEmpty_ = run.regionsKnown && !run.regionsError && !vpnListed;
    if (run.regionsError || regionsEmpty_) {
      Item regions;
      regions.label = "regions";
      regions.kind = Kind::Regions;
      regions.failed = true;
      regions.failure = run.RegionsFailure();  // none for an empty list: the service answered
      items_.push_back(regions);
    }

    for (const auto& r : run.regions)
      for (size_t i = 0; i < r.region.Tests.size() && i < r.outcomes.size(); ++i) {
        const auto& t = r.region.Tests[i];
        if (t.Type != "tcp" && t.Type != "https" && t.Type != "openvpn") continue;  // no probe: not a network check
        const auto& o = r.Outcome(i);
        Item c;
        c.label = CheckLabel(r.region, t);
        c.test = &t;
        c.outcome = &o;
        c.kind = t.Type == "https" ? Kind::Web : t.Type == "tcp" ? Kind::Tcp : t.Proto == "tcp" ? Kind::VpnTcp : Kind::VpnUdp;
        c.failed = !o.result.ok;
        c.failure = o.Failure();
        c.stage = o.stage;
        c.icmp = o.icmp ? &*o.icmp : nullptr;
        c.region = RegionHeader(r.region);
        if (!c.region.empty() && c.region.back() == ':') c.region.pop_back();
        c.server = c.vpn() ? "region " + c.region : t.Host;
        items_.push_back(c);
      }
    for (auto& i : items_)
      i.serverAnswersElsewhere = i.isTest() && std::any_of(items_.begin(), items_.end(), [&](const Item& o) {
                                   return &o != &i && o.isTest() && o.server == i.server && o.responsive();
                                 });
  }

  std::vector<Finding> Run() {
    NoNetwork();
    AllRejected();
    LocalFirewall();
    DNSFiltering();
    DNSFailure();
    ClockSkew();
    CaptivePortal();
    TLSInterception();
    CertificateFault();
    RegionsUnavailable();
    MTUBlackhole();
    TLSFiltering();
    UDPBlocked();
    OpenVPNFiltered();
    EndpointDown();
    PortBlocked();
    EndpointRefused();
    NTPBlocked();
    Unexplained();
    AllClear();
    auto rank = [](const Finding& f) { return RowOf(f.code).rank; };
    std::stable_sort(found_.begin(), found_.end(), [&](const Finding& a, const Finding& b) { return rank(a) < rank(b); });
    return std::move(found_);
  }

 private:
  // The failed items no finding explains yet, that `pred` selects.
  Items Open(const std::function<bool(const Item&)>& pred) const {
    Items out;
    for (const auto& i : items_)
      if (i.open() && pred(i)) out.push_back(&i);
    return out;
  }
  Items All(const std::function<bool(const Item&)>& pred) const {
    Items out;
    for (const auto& i : items_)
      if (pred(i)) out.push_back(&i);
    return out;
  }
  const Item* Find(Kind kind) const {
    for (const auto& i : items_)
      if (i.kind == kind) return &i;
    return nullptr;
  }
  const Item& PublicIp() const { return *Find(Kind::PublicIp); }
  const Item& Date() const { return *Find(Kind::Date); }

  // A finding that explains its failed evidence: no later rule reads it.
  void Add(FindingCode code, Severity severity, std::string summary, const Items& evidence, std::string action) {
    for (const auto* i : evidence)
      if (i->failed) const_cast<Item*>(i)->claimed = true;
    found_.push_back(Finding{code, severity, std::move(summary), Labels(evidence), std::move(action)});
  }

  bool Found(FindingCode code) const {
    return std::any_of(found_.begin(), found_.end(), [&](const Finding& f) { return f.code == code; });
  }

  // Blocking, unless every check it hurts is a VPN endpoint and another VPN
  // endpoint works (the other transport of the region, another region). The
  // clock alone is a warning: the device works, its clock drifts.
  Severity Impact(Items hurt) const {
    hurt.erase(std::remove_if(hurt.begin(), hurt.end(), [](const Item* i) { return i->kind == Kind::Date; }), hurt.end());
    if (hurt.empty()) return Severity::Warning;
    const bool vpnOnly = std::all_of(hurt.begin(), hurt.end(), [](const Item* i) { return i->vpn(); });
    if (!vpnOnly) return Severity::Blocking;
    const bool alternative =
        std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.vpn() && i.passed() && !Contains(hurt, &i); });
    return alternative ? Severity::Warning : Severity::Blocking;
  }

  // Two or more names among `items` that all reached one address: a DNS filter
  // that answers blocked names with its block page's address does that (as
  // does one server for many names); another name server tells.
  std::string SharedAddress(const Items& items) const {
    std::string address;
    std::vector<std::string> hosts;
    for (const auto* i : items) {
      if (!i->isTest() || !i->outcome->remoteAddress) continue;
      const std::string ip = i->outcome->remoteAddress->address.to_string();
      if (address.empty()) address = ip;
      if (ip != address) return "";
      hosts.push_back(i->host());
    }
    hosts = Distinct(hosts);
    if (hosts.size() < 2) return "";
    return fmt::format("; {} all reached one address, {}: a DNS filter that answers blocked names with its block "
                       "page's address fits too (nslookup {} 1.1.1.1, another name server, giving another address "
                       "tells)",
                       JoinWords(hosts), address, hosts.front());
  }

  // Control packets sent again by the OpenVPN handshakes that servers
  // answered: loss on the path (a silent server's resends say nothing).
  std::int64_t ResentWhereAnswered() const {
    std::int64_t n = 0;
    for (const auto& i : items_)
      if (i.vpn() && i.responsive() && i.openvpn() != nullptr) n += i.openvpn()->controlPacketsRetransmitted;
    return n;
  }

  // How a summary names a check.
  std::string Describe(const Item& i) const {
    switch (i.kind) {
      case Kind::PublicIp: return "the public-address request";
      case Kind::Date: return fmt::format("the NTP query to {} 123/UDP", clock_.server);
      case Kind::Regions: return "the regions request";
      default: return i.endpoint();
    }
  }
  std::vector<std::string> Describe(const Items& items) const {
    std::vector<std::string> out;
    for (const auto* i : items) out.push_back(Describe(*i));
    return Distinct(out);
  }

  // ---- nothing answers -------------------------------------------------

  void NoNetwork() {
    // What this computer itself refused to send says nothing of the network.
    const Items rest = All([](const Item& i) { return !i.is({FC::BlockedLocally}); });
    const bool anyTest = std::any_of(rest.begin(), rest.end(), [](const Item* i) { return i->isTest(); });
    // NTP alone may answer where everything else is dropped (a network that lets
    // only a proxy and NTP out, or a login page that lets NTP through).
    const bool ntpOnly = Date().passed() && std::none_of(rest.begin(), rest.end(), [](const Item* i) {
      return i->kind != Kind::Date && i->answered();
    });
    if (!anyTest || (!ntpOnly && std::any_of(rest.begin(), rest.end(), [](const Item* i) { return i->answered(); })))
      return;
    const Items tests = All([](const Item& i) { return i.isTest() && !i.is({FC::BlockedLocally}); });
    const bool lookups = std::all_of(tests.begin(), tests.end(), [](const Item* i) {
      return i->is({FC::DnsTimeout, FC::DnsRefused});
    });
    const bool refusedDns = std::all_of(tests.begin(), tests.end(), [](const Item* i) { return i->is({FC::DnsRefused}); });
    // A name that resolved is an answer of the name server: the network is there, and lets nothing out.
    const bool resolved = std::any_of(tests.begin(), tests.end(), [](const Item* i) {
      return i->stage && *i->stage > Stage::Resolve && !i->is({FC::DnsTimeout, FC::DnsRefused});
    });
    if (ntpOnly && !resolved) return;
    if (resolved) {
      const std::string what =
          ntpOnly ? fmt::format("Names resolve and NTP answers, but nothing else does: no connection to any host of "
                                "{} or to the public-address service gets any answer, not even a refusal. The link "
                                "is up, and the network's firewall drops everything else that goes out directly (as "
                                "a network that lets only a web proxy out does, or a guest network before its login "
                                "page).",
                                run_.domain)
                  : fmt::format("Names resolve, but nothing else answers: no connection to any host of {}, to the "
                                "public-address service or to the NTP server gets any answer, not even a refusal. The "
                                "network has no route to the internet, or its firewall drops everything that goes out "
                                "directly (as a network that lets only a web proxy out does, or a guest network "
                                "before its login page).",
                                run_.domain);
      Add(FindingCode::AllDropped, Severity::Blocking, what, Open([](const Item& i) { return !i.is({FC::BlockedLocally}); }),
          fmt::format("Open a web page in a browser on this network and log in when a login page comes; otherwise "
                      "ask the network's administrator to let the device reach {} directly ({}{}); when a browser "
                      "on this network works only through a proxy, the device needs that direct access; when "
                      "nothing works in a browser either, check the gateway's internet link.",
                      run_.domain, TransportPorts(tests), ntpOnly ? "" : ", and UDP 123 for NTP"));
      return;
    }
    std::string summary =
        lookups ? fmt::format("No name server answers (every lookup of {}'s names {}) and nothing else answers: this "
                              "computer has no working name server or network.",
                              run_.domain, refusedDns ? "is refused" : "goes unanswered")
                : fmt::format("Nothing answers: no connection to any host of {}, to the public-address service or to "
                              "the NTP server gets any answer, not even a refusal.",
                              run_.domain);
    Add(FindingCode::NoNetwork, Severity::Blocking, std::move(summary), Open([](const Item& i) { return !i.is({FC::BlockedLocally}); }),
        "Give the device a working network: check the cable or Wi-Fi, the address and gateway this computer got "
        "(DHCP), and its name server.");
  }

  void AllRejected() {
    const Items rest = Open([](const Item& i) { return !i.is({FC::BlockedLocally}); });
    const Items tests = Open([](const Item& i) { return i.isTest() && !i.is({FC::BlockedLocally}); });
    if (tests.size() < 2) return;
    if (std::any_of(items_.begin(), items_.end(), [](const Item& i) { return i.passed(); })) return;
    const bool testsRejected = std::all_of(tests.begin(), tests.end(), [](const Item* i) {
      return (i->is({FC::ConnectionRefused, FC::ConnectionReset, FC::Unreachable}) && i->atFirstStep()) ||
             i->is({FC::DnsRefused});
    });
    // The requests have no stage: anything but a sign that something served them.
    const bool othersRejected = std::all_of(rest.begin(), rest.end(), [](const Item* i) {
      return i->isTest() ||
             i->is({FC::ConnectionRefused, FC::ConnectionReset, FC::Unreachable, FC::DnsRefused, FC::Timeout, FC::Other});
    });
    if (!testsRejected || !othersRejected) return;
    Add(FindingCode::AllRejected, Severity::Blocking,
        "Every check is refused or reset, and nothing passes: a firewall rejects all traffic (a guest network before "
        "its login page, or a default-reject policy).",
        rest,
        fmt::format("Open a web page in a browser on this network and log in when a login page comes; otherwise ask "
                    "the network's administrator to allow the device's traffic to {} ({}, and UDP 123 for NTP).",
                    run_.domain, TransportPorts(tests)));
  }

  // ---- this computer ---------------------------------------------------

  void LocalFirewall() {
    const Items blocked = Open([](const Item& i) { return i.is({FC::BlockedLocally}); });
    if (blocked.empty()) return;
    Add(FindingCode::LocalFirewall, Impact(blocked),
        fmt::format("This computer's own firewall blocks {}: the system refused to send (permission denied), so "
                    "nothing reached the network.",
                    JoinWords(Describe(blocked))),
        blocked,
        "Look at this computer, not the network: allow reachmark's outgoing connections in its firewall or security "
        "software (or run the check from a computer without such rules); these checks did not test the network.");
  }

  // ---- the name server -------------------------------------------------

  void DNSFiltering() {
    const Items sunk = Open([](const Item& i) { return i.is({FC::DnsBlocked}); });
    if (sunk.empty()) return;
    std::vector<std::string> names = Hosts(sunk);
    for (const auto* i : sunk)
      if (!i->isTest()) names.push_back(fmt::format("the name of {}", Describe(*i)));
    const auto hosts = Hosts(sunk);
    Add(FindingCode::DnsFiltering, Severity::Blocking,
        fmt::format("{} {} to a sink address (0.0.0.0, :: or a loopback address), the answer of a DNS filter: the "
                    "device cannot reach {}.",
                    JoinWords(names), Verb(names.size(), "resolves", "resolve"), Verb(names.size(), "it", "them")),
        sunk,
        fmt::format("Allow {} (and the other names of {}) in the DNS filter or the firewall's DNS policy; a sink in "
                    "this computer's hosts file does the same.",
                    hosts.empty() ? "the names" : JoinWords(hosts), run_.domain));
  }

  void DNSFailure() {
    const Items failed = Open([](const Item& i) {
      return i.is({FC::DnsNoSuchHost, FC::DnsTimeout, FC::DnsRefused}) && (!i.isTest() || i.stage == Stage::Resolve || !i.stage);
    });
    if (failed.empty()) return;
    // Names of the cloud that did resolve (the clock's server may be an address: it proves nothing).
    const Items resolved = All([](const Item& i) {
      if (i.kind == Kind::Date) return false;
      if (i.passed()) return true;
      if (i.isTest()) return i.stage && *i.stage > Stage::Resolve;
      return false;
    });
    auto names = [&](const Items& items) {
      std::vector<std::string> out = Hosts(items);
      for (const auto* i : items)
        if (!i->isTest()) out.push_back(fmt::format("the name of {}", Describe(*i)));
      return out;
    };
    const Items missing = Select(failed, {FC::DnsNoSuchHost});
    const Items unanswered = Select(failed, {FC::DnsTimeout, FC::DnsRefused});
    if (resolved.empty()) {
      const bool allMissing = unanswered.empty();
      std::string summary =
          allMissing
              ? fmt::format("The name server answers but resolves none of the cloud's names: every lookup ({}) says "
                            "there is no such host. Its forwarders fail, or it filters {}.",
                            JoinWords(names(failed)), run_.domain)
              : fmt::format("No name of {} resolves ({}), while the network answers otherwise: the name server {}.",
                            run_.domain, JoinWords(names(failed)),
                            missing.empty() ? "does not answer, or refuses the queries"
                                            : "fails (some names have no such host, others get no answer)");
      Add(FindingCode::DnsFailure, Severity::Blocking, std::move(summary), failed,
          fmt::format("Look up a name outside {} (e.g. example.com) with the same name server: when that fails too, "
                      "its forwarders (the upstream DNS) are down or it is unreachable; when it resolves, the name "
                      "server filters {}'s names. Or give the device another name server.",
                      run_.domain, run_.domain));
      return;
    }
    // Some names resolve: a missing name is a record (or a filter) of its own;
    // lookups left unanswered count only when more than one name shows it.
    Items evidence = missing;
    std::vector<std::string> parts;
    if (!missing.empty()) {
      const auto n = names(missing);
      parts.push_back(fmt::format("{} {} not exist at the name server while other names of {} resolve: the record "
                                  "may be missing on the cloud's side, or the name server filters {}",
                                  JoinWords(n), Verb(n.size(), "does", "do"), run_.domain,
                                  Verb(n.size(), "it", "them")));
    }
    if (names(unanswered).size() >= 2) {
      const auto n = names(unanswered);
      parts.push_back(fmt::format("the name server does not answer for {} while other names resolve: it drops or "
                                  "fails these lookups",
                                  JoinWords(n)));
      evidence = Concat(evidence, unanswered);
    }
    if (parts.empty()) return;
    std::string summary = parts.size() == 1 ? parts[0] : parts[0] + "; " + parts[1];
    summary = Sentence(std::move(summary));
    Add(FindingCode::DnsFailure, Impact(evidence), summary + ".", evidence,
        missing.empty()
            ? fmt::format("Ask the network's administrator why its name server does not answer for {} (a filter that "
                          "drops these queries, or a failing upstream), or give the device another name server.",
                          JoinWords(names(evidence)))
            : fmt::format("Look up {} from another network (a phone's hotspot): when it fails there too, tell the "
                          "cloud's operator the record is missing; when it resolves there, this network's name server "
                          "fails or filters it.",
                          JoinWords(names(evidence))));
  }

  static Items Select(const Items& items, std::initializer_list<FailureCode> codes) {
    Items out;
    for (const auto* i : items)
      if (i->is(codes)) out.push_back(i);
    return out;
  }

  // ---- the clock -------------------------------------------------------

  void ClockSkew() {
    if (!clock_.offset) return;
    const nanoseconds offset = *clock_.offset;
    const bool off = ClockOutOfTolerance(offset);
    Items explained, hidden, notYet, expired;
    for (const auto& i : items_) {
      if (i.claimed) continue;
      const bool dateFailure = i.is({FC::TlsExpired}) || (i.failed && i.stage == Stage::Certificate);
      const auto* cert = i.certificate();
      if (cert != nullptr && i.isTest()) {
        const auto here = std::chrono::time_point_cast<seconds>(run_.startedAt + i.outcome->started);
        const auto right = std::chrono::time_point_cast<seconds>(run_.startedAt + i.outcome->started + offset);
        const Validity v = ValidityAt(*cert, sys_seconds(here.time_since_epoch()));
        const Validity w = ValidityAt(*cert, sys_seconds(right.time_since_epoch()));
        if (v == Validity::Unknown) {
          if (i.is({FC::TlsExpired}) && off) explained.push_back(&i);
          continue;
        }
        if (i.failed && dateFailure && v != Validity::Inside && w == Validity::Inside) {
          explained.push_back(&i);
          (v == Validity::Before ? notYet : expired).push_back(&i);
        } else if (i.passed() && v == Validity::Inside && w != Validity::Inside) {
          hidden.push_back(&i);
        }
        continue;
      }
      // The requests show no certificate: their date failures are the clock's when it is off.
      if (i.failed && i.is({FC::TlsExpired}) && off) explained.push_back(&i);
    }
    if (!off && explained.empty() && hidden.empty()) return;
    const std::int64_t secs = OffsetSeconds(offset);
    // A positive offset: the server is ahead, this clock is behind.
    std::string summary = fmt::format("This computer's clock is {} {} {}", Duration(std::llabs(secs)),
                                      secs > 0 ? "behind" : "ahead of", clock_.server);
    if (!explained.empty()) {
      std::vector<std::string> parts;
      if (!notYet.empty())
        parts.push_back(fmt::format("the {} of {} {} not yet valid", Verb(notYet.size(), "certificate", "certificates"),
                                    JoinWords(Describe(notYet)), Verb(notYet.size(), "is", "are")));
      if (!expired.empty())
        parts.push_back(fmt::format("the {} of {} {} expired", Verb(expired.size(), "certificate", "certificates"),
                                    JoinWords(Describe(expired)), Verb(expired.size(), "has", "have")));
      const Items rest = All([&](const Item& i) {
        return Contains(explained, &i) && !Contains(notYet, &i) && !Contains(expired, &i);
      });
      if (!rest.empty())
        parts.push_back(fmt::format("{} {} on a certificate's dates", JoinWords(Describe(rest)),
                                    Verb(rest.size(), "fails", "fail")));
      summary += fmt::format(": by its time {}, though by the right time {} valid, so these checks fail here (and on "
                             "any device with such a clock)",
                             JoinWords(parts), explained.size() == 1 ? "it is" : "they are");
    }
    if (!hidden.empty())
      summary += fmt::format("{} by the right time the certificate of {} is outside its validity, though it looks valid "
                             "here, so a device with a right clock refuses it",
                             explained.empty() ? ":" : ";", JoinWords(Describe(hidden)));
    if (explained.empty() && hidden.empty())
      summary += ": no check failed for it here, but a device with a clock this far off refuses certificates near "
                 "the start or end of their validity, and its time-limited logins fail";
    Items evidence = {&Date()};
    evidence = Concat(evidence, explained);
    evidence = Concat(evidence, hidden);
    Add(FindingCode::ClockSkew, explained.empty() && hidden.empty() ? Severity::Warning : Severity::Blocking, summary + ".", evidence,
        fmt::format("Set this computer's clock right (let it reach an NTP server, UDP port 123, e.g. {}) and run the "
                    "check again; make sure the network lets its devices reach NTP too.",
                    clock_.server));
  }

  // ---- who answers in the cloud's place ----------------------------------

  // The subjects of the cloud's root, as the chains verified up to it show it.
  std::set<std::string> CloudRootNames() const {
    std::set<std::string> out;
    for (const auto& i : items_)
      if (const auto* end = i.chainEnd(); end != nullptr && end->root == RootKind::Cloud) out.insert(end->subject);
    return out;
  }
  // The chain reaches a root this computer trusts or the cloud's own: a name
  // mismatch is found only after the chain is built to a trusted root.
  bool TrustedChain(const Item& i) const {
    const auto* end = i.chainEnd();
    if (i.is({FC::TlsNameMismatch})) return true;
    if (end == nullptr) return false;
    return end->root == RootKind::Cloud || end->root == RootKind::Public || FromCloud(i);
  }

  // The server sent only its leaf, whose issuer also issued a leaf that
  // verified up to the cloud's root or a public one: its intermediate is
  // known, the server left it out. Nothing when the chain tells no such thing.
  std::optional<RootKind> KnownIntermediate(const Item& i) const {
    const auto* f = i.https();
    if (f == nullptr || !f->certificate || !f->chainEnd || f->chainEnd->subject != f->certificate->subject)
      return std::nullopt;
    for (const auto& o : items_) {
      const auto* of = o.https();
      if (&o == &i || of == nullptr || !o.passed() || !of->certificate || !of->chainEnd) continue;
      if (of->certificate->issuer == f->certificate->issuer &&
          (of->chainEnd->root == RootKind::Cloud || of->chainEnd->root == RootKind::Public))
        return of->chainEnd->root;
    }
    return std::nullopt;
  }
  // The root the leaf's issuer chains to when the server left its intermediate out.
  std::optional<RootKind> MissingIntermediateRoot(const Item& i) const {
    const auto* f = i.https();
    if (f != nullptr && f->missingIntermediateRoot) return f->missingIntermediateRoot;
    return KnownIntermediate(i);
  }

  // The chain names the cloud's root: verified up to it, or its last certificate issued by it.
  bool FromCloud(const Item& i) const {
    const auto* end = i.chainEnd();
    if (end == nullptr) return false;
    if (end->root == RootKind::Cloud) return true;
    const auto cloud = CloudRootNames();
    return cloud.count(end->issuer) > 0 || cloud.count(end->subject) > 0;
  }

  // The same leaf (subject and issuer) at another web host.
  bool LeafAtOtherHosts(const Item& i) const {
    const auto* c = i.certificate();
    if (c == nullptr) return false;
    return std::any_of(items_.begin(), items_.end(), [&](const Item& o) {
      const auto* oc = o.certificate();
      return o.kind == Kind::Web && o.host() != i.host() && oc != nullptr && oc->subject == c->subject &&
             oc->issuer == c->issuer;
    });
  }

  void CaptivePortal() {
    // Not for the host and not from the cloud's root: from no trusted root, or
    // one certificate for several hosts. (One host with another name's
    // certificate from a trusted root is the cloud's fault.)
    const Items foreign = Open([&](const Item& i) {
      const auto* f = i.https();
      return i.kind == Kind::Web && f != nullptr && f->certificate && f->certificateMatchesHost == false &&
             !FromCloud(i) && (!TrustedChain(i) || LeafAtOtherHosts(i));
    });
    Items redirected;
    std::vector<std::string> redirects;
    if (publicIp_.request.redirectHost) {
      redirected.push_back(&PublicIp());
      redirects.push_back(fmt::format("the public-address request is redirected to {}", *publicIp_.request.redirectHost));
    }
    if (run_.regionsRequest && run_.regionsRequest->redirectHost) {
      if (const Item* r = Find(Kind::Regions)) redirected.push_back(r);
      redirects.push_back(fmt::format("the regions request is redirected to {}", *run_.regionsRequest->redirectHost));
    }
    if (foreign.empty() && redirects.empty()) return;
    std::vector<std::string> parts;
    if (!foreign.empty()) {
      const auto& cert = *foreign.front()->https()->certificate;
      const std::string who = cert.commonName.empty() ? cert.subject : cert.commonName;
      const bool same = std::all_of(foreign.begin(), foreign.end(), [&](const Item* i) {
        const auto& c = *i->https()->certificate;
        return c.subject == cert.subject && c.issuer == cert.issuer;
      });
      const auto hosts = Hosts(foreign);
      if (same)
        parts.push_back(fmt::format("{} {} with a certificate for {} (issuer {}){} instead of {} own", JoinWords(hosts),
                                    Verb(hosts.size(), "answers", "answer"), who, cert.issuer,
                                    hosts.size() > 1 ? ", the same for all of them," : "",
                                    Verb(hosts.size(), "its", "their")));
      else
        parts.push_back(fmt::format("{} {} with certificates that are not for {}, from a root that is not the cloud's",
                                    JoinWords(hosts), Verb(hosts.size(), "answers", "answer"),
                                    Verb(hosts.size(), "it", "them")));
    }
    for (auto& r : redirects) parts.push_back(std::move(r));
    std::string summary = JoinWords(parts);
    summary = Sentence(std::move(summary));
    // The requests a portal answers in the cloud's place fail with it.
    const Items requests = Open([](const Item& i) {
      return (i.kind == Kind::PublicIp || i.kind == Kind::Regions) &&
             i.is({FC::TlsUnknownAuthority, FC::TlsNameMismatch, FC::HttpStatus, FC::BadAnswer});
    });
    Add(FindingCode::CaptivePortal, Severity::Blocking, summary + ": a login page or a proxy answers in the cloud's place.",
        Concat(Concat(foreign, redirected), requests),
        "Open a web page in a browser on this network and log in or accept its terms; for the device, have its "
        "address (or MAC address) exempted from the login page.");
  }

  void TLSInterception() {
    // HTTPS only: OpenVPN's TLS travels inside OpenVPN's own packets, where no
    // TLS proxy can reach it.
    const Items verified = Open([](const Item& i) {
      const auto* end = i.chainEnd();
      return i.kind == Kind::Web && i.https() != nullptr && end != nullptr && end->root == RootKind::Other;
    });
    // Passed checks count too: this computer trusts the inspection root, the device does not.
    Items trusted = All([](const Item& i) {
      const auto* end = i.chainEnd();
      return i.kind == Kind::Web && i.passed() && i.https() != nullptr && end != nullptr && end->root == RootKind::Other;
    });
    trusted = Concat(trusted, verified);
    const Items unknown = Open([&](const Item& i) {
      const auto* f = i.https();
      if (i.kind != Kind::Web || f == nullptr || !i.is({FC::TlsUnknownAuthority}) || !f->chainEnd) return false;
      if (!f->certificateMatchesHost.value_or(false)) return false;
      const auto missing = MissingIntermediateRoot(i);
      return !missing || *missing == RootKind::Other || *missing == RootKind::Unknown;
    });
    if (trusted.empty() && unknown.empty()) return;
    std::vector<std::string> parts;
    if (!trusted.empty()) {
      std::vector<std::string> roots;
      for (const auto* i : trusted) roots.push_back(i->chainEnd()->subject);
      parts.push_back(fmt::format("the certificates of {} come from {}, a root this computer trusts that is neither "
                                  "the cloud's nor a public one: a firewall inspects TLS, and the device, which does "
                                  "not trust that root, will fail",
                                  JoinWords(Describe(trusted)), JoinWords(Distinct(roots))));
    }
    if (!unknown.empty()) {
      std::vector<std::string> roots;
      bool leafOnly = false;
      for (const auto* i : unknown) {
        const auto& end = *i->https()->chainEnd;
        roots.push_back(end.issuer);
        const auto* leaf = i->certificate();
        leafOnly = leafOnly || (leaf != nullptr && leaf->subject == end.subject);
      }
      parts.push_back(fmt::format(
          "the certificates of {} are for the right names but chain to {}, a root that is neither the cloud's nor a "
          "public one: a firewall inspects TLS with a root this computer does not trust{}; the issuer's name, and "
          "the same check from another network, tell which",
          JoinWords(Describe(unknown)), JoinWords(Distinct(roots)),
          leafOnly ? ", or the server sends its certificate without the intermediate that links it to its root"
                   : ", or the server sends a certificate of a root of its own"));
    }
    std::string summary = parts.size() == 1 ? parts[0] : parts[0] + "; " + parts[1];
    summary = Sentence(std::move(summary)) + SharedAddress(Concat(trusted, unknown));
    const Items requests = Open([](const Item& i) {
      return (i.kind == Kind::PublicIp || i.kind == Kind::Regions) && i.is({FC::TlsUnknownAuthority});
    });
    Add(FindingCode::TlsInterception, Severity::Blocking, summary + ".", Concat(Concat(trusted, unknown), requests),
        fmt::format("Exempt {} and its subdomains from TLS inspection (SSL decryption) on the firewall or proxy.",
                    run_.domain));
  }

  // ---- the cloud's certificates ------------------------------------------

  void CertificateFault() {
    std::vector<std::pair<std::vector<std::string>, std::string>> parts;  // endpoints and what is wrong
    bool dates = false;    // a finding on the certificates' dates
    bool undated = false;  // a verification failure whose dates are not known
    const Items faulty = Open([&](const Item& i) {
      if (!i.isTest() || i.kind == Kind::Tcp) return false;
      const auto* cert = i.certificate();
      std::string what;
      if (i.kind == Kind::Web) {
        const auto* f = i.https();
        if (i.is({FC::TlsExpired})) {
          what = DatesOf(i);
          dates = true;
        } else if (i.is({FC::TlsNameMismatch}) || (f != nullptr && f->certificateMatchesHost == false && TrustedChain(i))) {
          what = fmt::format("is not for {}{}", i.host(),
                             cert != nullptr && !cert->subjectAltNames.empty()
                                 ? fmt::format(" (it names {})", JoinWords(cert->subjectAltNames))
                                 : cert != nullptr && !cert->commonName.empty() ? fmt::format(" (it is for {})", cert->commonName)
                                                                                : "");
        } else if (const auto missing = MissingIntermediateRoot(i);
                   i.is({FC::TlsUnknownAuthority}) && missing &&
                   (*missing == RootKind::Cloud || *missing == RootKind::Public)) {
          what = fmt::format("comes without its intermediate certificate (its issuer chains to {} root), an "
                             "incomplete chain rather than inspection",
                             *missing == RootKind::Cloud ? "the cloud's" : "a public");
        } else if (i.failed && i.stage == Stage::Certificate && i.is({FC::Other})) {
          what = "is missing or cannot be read";
        } else {
          return false;
        }
      } else {
        // OpenVPN: a server whose certificate fails verification is the cloud's
        // doing or the clock's (told by clock_skew), never a TLS proxy's.
        if (!i.failed || !(i.stage == Stage::Certificate ||
                           i.is({FC::TlsUnknownAuthority, FC::TlsExpired, FC::TlsNameMismatch})))
          return false;
        const auto here = cert != nullptr ? ValidityNow(i, *cert) : Validity::Unknown;
        if (i.is({FC::TlsExpired}) || here == Validity::Before || here == Validity::After) {
          what = DatesOf(i);
          dates = true;
        } else if (i.is({FC::TlsNameMismatch})) {
          what = "is not for the server's name";
        } else {
          const auto* end = i.chainEnd();
          undated = undated || here == Validity::Unknown;
          what = fmt::format("does not verify against the cloud's root{}",
                             end != nullptr && !end->issuer.empty() ? fmt::format(" (its chain names {})", end->issuer) : "");
        }
      }
      auto at = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.second == what; });
      if (at == parts.end())
        parts.push_back({{i.endpoint()}, what});
      else
        at->first.push_back(i.endpoint());
      return true;
    });
    if (faulty.empty()) return;
    std::string clock;
    const bool off = clock_.offset && ClockOutOfTolerance(*clock_.offset);
    if (dates) {
      if (!clock_.offset)
        clock = ", unless this computer's clock is wrong (the date check failed, so it could not be told)";
      else if (off)
        clock = ", by the right time too";
      else
        clock = ", with this computer's clock right";
    } else if (undated && off) {
      clock = ", unless this computer's clock, which is off, is the cause (the certificate's dates were not seen)";
    }
    std::vector<std::string> sentences;
    for (const auto& [endpoints, what] : parts)
      sentences.push_back(fmt::format("the {} of {} {}", Verb(endpoints.size(), "certificate", "certificates"),
                                      JoinWords(endpoints), what));
    std::string summary = Sentence(JoinWords(sentences));
    Add(FindingCode::CertificateFault, Impact(faulty),
        fmt::format("{}{}: a fault on the cloud's side, which the device refuses too.", summary, clock), faulty,
        "Nothing on this network causes it: tell the cloud's operator which certificate to renew, reissue or complete "
        "with its intermediate (the same check from another network, such as a phone's hotspot, confirms it).");
  }

  Validity ValidityNow(const Item& i, const CertificateFacts& cert) const {
    const auto here = std::chrono::time_point_cast<seconds>(run_.startedAt + i.outcome->started);
    return ValidityAt(cert, sys_seconds(here.time_since_epoch()));
  }

  std::string DatesOf(const Item& i) const {
    const auto* cert = i.certificate();
    if (cert == nullptr) return "has expired or is not yet valid";
    switch (ValidityNow(i, *cert)) {
      case Validity::Before: return fmt::format("is not valid before {}", Day(*cert->notBefore));
      case Validity::After: return fmt::format("expired on {}", Day(*cert->expiry));
      default: return "has expired or is not yet valid";
    }
  }

  // ---- the regions service -----------------------------------------------

  void RegionsUnavailable() {
    const Item* r = Find(Kind::Regions);
    if (r == nullptr || !r->open()) return;
    if (regionsEmpty_) {
      Add(FindingCode::RegionsUnavailable, Severity::Blocking,
          "The regions request succeeds but lists no VPN region: no VPN endpoint was tested, and a device finds none "
          "to connect to. The cloud's regions service gives an empty list, or something on this network answers in "
          "its place (a proxy or filter that returns an empty page).",
          {r},
          "Run the check again; when it stays, run it from another network (a phone's hotspot): an empty list there "
          "too is the cloud's to fix, so tell its operator; a full list there points at this network's proxy or "
          "filter.");
      return;
    }
    const bool tls = r->is({FC::TlsUnknownAuthority, FC::TlsNameMismatch, FC::TlsExpired, FC::TlsAlert,
                            FC::TlsProtocolVersion});
    if (!tls && !r->is({FC::HttpStatus, FC::BadAnswer})) return;
    const char* how = r->is({FC::HttpStatus}) ? "the service answers with an HTTP error status"
                      : r->is({FC::BadAnswer}) ? "its answer does not decode as a list of regions"
                                               : "its TLS handshake fails";
    Add(FindingCode::RegionsUnavailable, Severity::Blocking,
        fmt::format("The regions request fails ({}: {}): the VPN regions could not be fetched, so no VPN endpoint was "
                    "tested.",
                    how, run_.regionsError->Text()),
        {r},
        "Run the check again; when it stays, tell the cloud's operator that its regions service fails (the same "
        "check from another network, such as a phone's hotspot, shows whether this network is involved).");
  }

  // ---- TLS that stops after the connection ---------------------------------

  void MTUBlackhole() {
    // The small-segment retry succeeded: a check may then pass, and still show the path's fault.
    const Items small = All([](const Item& i) {
      return i.isTest() && !i.claimed && i.outcome->smallSegments && i.outcome->smallSegments->supported &&
             i.outcome->smallSegments->succeeded;
    });
    if (small.empty()) return;
    const int segment = small.front()->outcome->smallSegments->segmentSize;
    // The two requests are TLS to web servers too, and cannot be retried
    // with small segments: time-outs there fit the same path.
    const Items requests = Open([](const Item& i) {
      return (i.kind == Kind::PublicIp || i.kind == Kind::Regions) && i.is({FC::Timeout});
    });
    const Items evidence = Concat(small, requests);
    Add(FindingCode::MtuBlackhole, Impact(evidence),
        fmt::format("TLS handshakes with {} stall once connected and complete with {}-byte segments: packets above "
                    "about {} bytes are dropped on the path (an MTU black hole){}.",
                    JoinWords(Describe(small)), segment, segment + 40,
                    requests.empty() ? ""
                                     : fmt::format("; {} {} out as a request behind such a path does",
                                                   JoinWords(Describe(requests)), Verb(requests.size(), "times", "time"))),
        evidence,
        fmt::format("Let ICMP 'fragmentation needed' (type 3, code 4) through on the network's firewalls, or clamp "
                    "the TCP MSS on its router (e.g. to {}).",
                    segment));
  }

  void TLSFiltering() {
    const Items cut = Open([](const Item& i) { return i.kind == Kind::Web && i.cutAfterConnect(); });
    if (cut.empty()) return;
    // One reset alone may be the far side's hiccup; a stall tried twice (or
    // that could not be retried) and more than one check are a pattern.
    const bool retried = std::any_of(cut.begin(), cut.end(), [](const Item* i) { return i->outcome->smallSegments.has_value(); });
    if (cut.size() < 2 && !retried) return;
    std::vector<std::string> parts;
    Items unsupported;
    for (const auto* i : cut) {
      const auto& s = i->outcome->smallSegments;
      const char* how = i->is({FC::ConnectionReset}) ? "reset"
                        : i->is({FC::Eof})           ? "closed"
                        : s && s->supported          ? "left unanswered, with small segments too"
                                                     : "left unanswered";
      if (i->is({FC::Timeout}) && (!s || !s->supported)) unsupported.push_back(i);
      parts.push_back(fmt::format("{} ({})", i->endpoint(), how));
    }
    std::string summary = fmt::format(
        "TCP connects to {} but the TLS handshake stops after the ClientHello: a filter stops TLS by its server name "
        "(SNI filtering) or deep inspection",
        JoinWords(parts));
    if (std::all_of(cut.begin(), cut.end(), [](const Item* i) { return i->is({FC::Timeout}); }))
      summary += ", or the server accepts connections and never serves them (the same check from another network, "
                 "such as a phone's hotspot, tells which)";
    if (!unsupported.empty())
      summary += fmt::format("; for {} the handshake could not be tried again with small segments, so a path that "
                             "drops large packets (an MTU black hole) fits too: lower this computer's MTU (e.g. to "
                             "1280) and run again, when it then passes it is the path",
                             JoinWords(Describe(unsupported)));
    Items evidence = cut;
    std::string loginPage;
    const bool everyWebHost = cut.size() == All([](const Item& i) { return i.kind == Kind::Web; }).size();
    if (everyWebHost) {
      // The requests are HTTPS too: cut the same way, they are the same pattern.
      evidence = Concat(evidence, Open([](const Item& i) {
        return (i.kind == Kind::PublicIp || i.kind == Kind::Regions) && i.is({FC::ConnectionReset, FC::Eof, FC::Timeout});
      }));
      summary += "; every web host is cut, as a guest network's login page that stops HTTPS before login does too "
                 "(a web page over plain HTTP, such as http://example.com, in a browser on this network tells: a "
                 "login page comes)";
      loginPage = " When a login page comes, log in and run the check again.";
    }
    Add(FindingCode::TlsFiltering, Impact(cut), summary + ".", evidence,
        fmt::format("Allow {} in the firewall's web filter or TLS inspection policy (SNI or URL categories).{}",
                    JoinWords(Hosts(cut)), loginPage));
  }

  // ---- UDP and OpenVPN -----------------------------------------------------

  void UDPBlocked() {
    const Items udp = All([](const Item& i) { return i.kind == Kind::VpnUdp && !i.claimed; });
    if (udp.empty() || !std::all_of(udp.begin(), udp.end(), [](const Item* i) { return i->silent(); })) return;
    const Items tcp = All([](const Item& i) { return i.kind == Kind::VpnTcp; });
    const Items tcpOk = All([](const Item& i) { return i.kind == Kind::VpnTcp && i.passed(); });
    // A TCP fallback that is refused, dropped or cut says the endpoints (or
    // OpenVPN) are the matter, not UDP: other rules tell it.
    if (!tcp.empty() && tcpOk.empty()) return;
    const Item& date = Date();
    const bool ntpSilent = date.open() && date.is({FC::Timeout});
    Items evidence = udp;
    std::vector<std::string> ports;
    for (const auto* i : udp) ports.push_back(std::to_string(i->test->Port));
    std::string also = ntpSilent ? fmt::format(", nor does NTP ({} 123/UDP)", clock_.server) : "";
    if (ntpSilent) evidence.push_back(&date);
    const std::string allow =
        fmt::format("Allow outgoing UDP to port {} of {}{}.", JoinWords(Distinct(ports)), JoinWords(Hosts(udp)),
                    ntpSilent ? fmt::format(", and to port 123 of {}", clock_.server) : "");
    if (!tcpOk.empty()) {
      Add(FindingCode::UdpBlocked, Severity::Warning,
          fmt::format("OpenVPN over UDP gets no answer from {}{} while OpenVPN over TCP works ({}): UDP is dropped on "
                      "the way, and the device falls back to TCP, which is slower.",
                      JoinWords(Describe(udp)), also, JoinWords(Describe(tcpOk))),
          Concat(evidence, tcpOk), allow);
      return;
    }
    Add(FindingCode::UdpBlocked, Severity::Blocking,
        fmt::format("OpenVPN over UDP gets no answer from {}{}, and the regions list no TCP endpoint to fall back to: "
                    "{}, and the device cannot open its tunnel.",
                    JoinWords(Describe(udp)), also,
                    ntpSilent ? "UDP is dropped on the way" : "UDP is dropped on the way, or the servers are down"),
        evidence, allow);
  }

  void OpenVPNFiltered() {
    const Items tcpCut = Open([](const Item& i) { return i.kind == Kind::VpnTcp && i.cutAfterConnect(); });
    // Over UDP: the server answered the hard reset, then the TLS handshake went unanswered.
    const Items udpCut = Open([](const Item& i) {
      return i.kind == Kind::VpnUdp && i.is({FC::Timeout}) && i.stage == Stage::TLSHandshake;
    });
    const Items cut = Concat(tcpCut, udpCut);
    if (cut.empty()) return;
    const Items vpnOk = All([](const Item& i) { return i.vpn() && i.passed(); });
    std::set<std::int64_t> cutPorts;
    for (const auto* i : tcpCut) cutPorts.insert(i->test->Port);
    const Items samePort = All([&](const Item& i) {
      return (i.kind == Kind::Web || i.kind == Kind::Tcp) && i.passed() && cutPorts.count(i.test->Port) > 0;
    });
    Items evidence = cut;
    // With no VPN endpoint working, the same hosts' silent UDP is the same matter.
    const auto hosts = Hosts(cut);
    if (vpnOk.empty())
      evidence = Concat(evidence, Open([&](const Item& i) {
                          return i.kind == Kind::VpnUdp && i.silent() &&
                                 std::any_of(cut.begin(), cut.end(), [&](const Item* c) { return c->server == i.server; });
                        }));
    const Items& works = vpnOk.empty() ? samePort : vpnOk;
    std::string contrast;
    if (!works.empty()) {
      contrast = fmt::format(" while {} works", Describe(*works.front()));
      evidence.push_back(works.front());
    }
    std::vector<std::string> parts;
    if (!tcpCut.empty()) {
      const bool atReset =
          std::all_of(tcpCut.begin(), tcpCut.end(), [](const Item* i) { return i->stage == Stage::OpenVPNReset; });
      const auto* first = tcpCut.front();
      const char* how = first->is({FC::Timeout}) ? "left unanswered" : first->is({FC::Eof}) ? "closed" : "cut by a reset";
      parts.push_back(fmt::format("{} {} the TCP connection, but the OpenVPN exchange is {} {}",
                                  JoinWords(Describe(tcpCut)), Verb(tcpCut.size(), "accepts", "accept"), how,
                                  atReset ? "at the hard reset" : "before its TLS handshake completes"));
    }
    if (!udpCut.empty())
      parts.push_back(fmt::format("{} {} the hard reset over UDP, then {} the TLS handshake unanswered",
                                  JoinWords(Describe(udpCut)), Verb(udpCut.size(), "answers", "answer"),
                                  Verb(udpCut.size(), "leaves", "leave")));
    const Items hurt = All([&](const Item& i) { return Contains(evidence, &i) && i.failed; });
    // A TCP stall behind a path already shown to drop large packets fits that too.
    const bool tcpStall = std::any_of(tcpCut.begin(), tcpCut.end(), [](const Item* i) { return i->is({FC::Timeout}); });
    const std::string largePackets =
        !udpCut.empty() ? ", or the path drops large datagrams (the server's certificates are the largest of the "
                          "handshake)"
        : tcpStall && Found(FindingCode::MtuBlackhole)
            ? ", or the MTU black hole found on this path stalls the server's certificates, the handshake's largest "
              "packets"
            : "";
    Add(FindingCode::OpenVPNFiltered, Impact(hurt),
        fmt::format("{}{}: the firewall's traffic inspection stops OpenVPN, or a load balancer in front of the server "
                    "has no working back end{}.",
                    JoinWords(parts), contrast, largePackets),
        evidence,
        fmt::format("Run the same check from another network (a phone's hotspot): when it passes there, allow the "
                    "OpenVPN protocol (not only the port) to {} in the firewall's application control or intrusion "
                    "prevention; when it fails there too, tell the cloud's operator.",
                    JoinWords(hosts)));
  }

  // ---- endpoints and ports -------------------------------------------------

  void EndpointDown() {
    Items down;
    std::vector<std::string> parts;
    std::vector<std::string> servers;
    for (const auto& i : items_)
      if (i.isTest()) servers.push_back(i.server);
    for (const auto& server : Distinct(servers)) {
      const Items at = All([&](const Item& i) { return i.isTest() && i.server == server; });
      const auto names = Hosts(at);
      const std::string host = names.size() == 1 ? names[0]
                                                 : fmt::format("the server of {} ({})", at.front()->region, JoinWords(names));
      // Silent or refused on every port it was tried on, more than one, none a filter's word.
      if (at.size() < 2 || !std::all_of(at.begin(), at.end(), [](const Item* i) {
            return i->open() && i->dead() && !i->rejectedByFilter();
          }))
        continue;
      const bool vpn = at.front()->vpn();
      const bool allSilent = std::all_of(at.begin(), at.end(), [](const Item* i) { return i->silent(); });
      // Hosts of the same kind answer: the other VPN servers, or the same ports
      // at other hosts. A VPN server that refuses everywhere while no other VPN
      // server answers is told as refused: the refusal may be a filter's.
      const Items peers = All([&](const Item& i) {
        if (!i.isTest() || i.server == server || !i.responsive()) return false;
        if (vpn && i.vpn()) return true;
        if (vpn && !allSilent) return false;
        return std::any_of(at.begin(), at.end(), [&](const Item* a) { return a->test->Port == i.test->Port; });
      });
      if (peers.empty()) continue;
      std::vector<std::string> ports;
      for (const auto* i : at) ports.push_back(fmt::format("{}/{}", i->test->Port, i->kind == Kind::VpnUdp ? "UDP" : "TCP"));
      const bool refusedToo = std::any_of(at.begin(), at.end(), [](const Item* i) { return i->refused(); });
      const bool vpnPeers = vpn && std::any_of(peers.begin(), peers.end(), [](const Item* i) { return i->vpn(); });
      parts.push_back(fmt::format("{} {} on every port it was tried on ({}) while {} answer", host,
                                  refusedToo ? "gets no answer, or is refused," : "gets no answer", JoinWords(ports),
                                  vpnPeers ? "the other VPN servers" : "the same ports at other hosts"));
      down = Concat(down, at);
    }
    if (down.empty()) return;
    std::string summary = JoinWords(parts);
    Add(FindingCode::EndpointDown, Impact(down), summary + fmt::format(": {} down, or {} address is blocked on this network.",
                                                              parts.size() == 1 ? "it is" : "they are",
                                                              parts.size() == 1 ? "its" : "their"),
        down,
        fmt::format("Run the same check from another network (a phone's hotspot): when {} fails there too, it is down "
                    "(tell the cloud's operator); when it answers there, ask the network's administrator to allow "
                    "traffic to its address.",
                    JoinWords(Hosts(down))));
  }

  void PortBlocked() {
    const std::int64_t resent = ResentWhereAnswered();
    Items blocked;
    std::vector<std::string> parts;
    for (const auto& i : items_) {
      if (!i.isTest() || !i.open()) continue;
      if (i.rejectedByFilter()) {
        std::string who =
            i.icmp != nullptr && i.icmp->source
                ? fmt::format("{} answers with ICMP type {} code {}{}", i.icmp->source->to_string(), i.icmp->type, i.icmp->code,
                              i.icmp->AdministrativelyProhibited() ? ", administratively prohibited"
                                                                   : ", from an address that is not the endpoint's")
                : "the system reports it unreachable: a router or firewall on the path said no";
        parts.push_back(fmt::format("{} is rejected by a filter ({})", i.endpoint(), who));
        blocked.push_back(&i);
        continue;
      }
      if (!i.silent()) continue;
      // Dropped, while the same host answers on another port.
      const Item* sameHost = nullptr;
      for (const auto& o : items_)
        if (&o != &i && o.isTest() && o.server == i.server && o.responsive() && sameHost == nullptr) sameHost = &o;
      if (sameHost == nullptr) continue;
      parts.push_back(fmt::format(
          "{} gets no answer while {} answers, so a firewall drops the port{}", i.endpoint(), sameHost->endpoint(),
          resent > 0 ? fmt::format(", or the path lost its packets (the OpenVPN handshakes that were answered had "
                                   "to send {} control {} again, so this path loses packets; a block fails on "
                                   "every run)",
                                   resent, resent == 1 ? "packet" : "packets")
                     : ""));
      blocked.push_back(&i);
      blocked.push_back(sameHost);
    }
    if (blocked.empty()) return;
    const Items failed = All([&](const Item& i) { return Contains(blocked, &i) && i.failed; });
    std::string summary = JoinWords(parts);
    summary = Sentence(std::move(summary));
    std::vector<std::string> allow;
    for (const auto* i : failed)
      allow.push_back(fmt::format("{} to port {} of {}", i->kind == Kind::VpnUdp ? "UDP" : "TCP", i->test->Port, i->host()));
    Add(FindingCode::PortBlocked, Impact(failed), summary + ".", blocked,
        fmt::format("Allow outgoing {} in the network's firewall (when the same check passes from another network, "
                    "such as a phone's hotspot, the block is this network's).",
                    JoinWords(Distinct(allow))));
  }

  void EndpointRefused() {
    const Items refused = Open([](const Item& i) { return i.isTest() && i.refused(); });
    if (refused.empty()) return;
    std::vector<std::string> allow;
    for (const auto* i : refused)
      allow.push_back(fmt::format("{} to port {} of {}", i->kind == Kind::VpnUdp ? "UDP" : "TCP", i->test->Port, i->host()));
    // What came back: a TCP reset, ICMP port unreachable to a datagram, or an
    // ICMP unreachable (host, network or prohibited) that the system reports.
    std::vector<std::string> hows;
    for (const auto* i : refused)
      hows.push_back(i->is({FC::Unreachable}) ? "an ICMP unreachable"
                     : i->kind == Kind::VpnUdp ? "ICMP port unreachable"
                                               : "a TCP reset");
    const std::string how = JoinWords(Distinct(hows));
    const bool udp = std::any_of(refused.begin(), refused.end(), [](const Item* i) { return i->kind == Kind::VpnUdp; });
    const bool fromEndpoint = std::all_of(refused.begin(), refused.end(), [](const Item* i) {
      return i->kind != Kind::VpnUdp || (i->icmp != nullptr && i->icmp->source);
    });
    Add(FindingCode::EndpointRefused, Impact(refused),
        fmt::format("{} {} the connection ({}{}): the service is down there, or a firewall rejects it; nothing in "
                    "this run tells which{}.",
                    JoinWords(Describe(refused)), Verb(refused.size(), "refuses", "refuse"), how,
                    udp && fromEndpoint ? " from the endpoint's own address" : "", SharedAddress(refused)),
        refused,
        fmt::format("Run the same check from another network, such as a phone's hotspot: when it is refused there "
                    "too, the service is down (tell the cloud's operator); when it answers there, this network "
                    "rejects it: allow outgoing {}.",
                    JoinWords(Distinct(allow))));
  }

  void NTPBlocked() {
    const Item& date = Date();
    if (!date.open() || !date.is({FC::Timeout, FC::ConnectionRefused, FC::Unreachable})) return;
    std::string summary;
    if (date.is({FC::Timeout})) {
      summary = fmt::format("The NTP query to {} 123/UDP gets no answer, though it was asked again: UDP to port 123 "
                            "is dropped, or the server is down; devices cannot set their clocks.",
                            clock_.server);
    } else if (date.rejectedByFilter() || date.is({FC::Unreachable})) {
      summary = fmt::format("The NTP query to {} 123/UDP is rejected by a filter{}: devices cannot set their clocks.",
                            clock_.server,
                            date.icmp != nullptr && date.icmp->source
                                ? fmt::format(" ({} answers with ICMP {}/{})", date.icmp->source->to_string(), date.icmp->type,
                                              date.icmp->code)
                                : "");
    } else {
      summary = fmt::format("The NTP query to {} 123/UDP is refused (ICMP port unreachable): a firewall rejects NTP, "
                            "or nothing serves NTP there; devices cannot set their clocks.",
                            clock_.server);
    }
    Add(FindingCode::NtpBlocked, Severity::Warning, summary, {&date},
        fmt::format("Allow outgoing UDP to port 123 of {} (or give the devices an NTP server they can reach).",
                    clock_.server));
  }

  // ---- what is left ----------------------------------------------------------

  void Unexplained() {
    const Items left = Open([](const Item&) { return true; });
    if (left.empty()) return;
    const bool regions = std::any_of(left.begin(), left.end(), [](const Item* i) { return i->kind == Kind::Regions; });
    Add(FindingCode::Unexplained, Severity::Warning,
        fmt::format("{} {} that no pattern of this network explains: {}; {} may be a one-off fault of the path or the "
                    "far side, or a fault these rules do not know{}.",
                    left.size() == 1 ? "One check failed" : fmt::format("{} checks failed", left.size()),
                    left.size() == 1 ? "in a way" : "in ways", JoinWords(Labels(left)), Verb(left.size(), "it", "they"),
                    regions ? "; as the regions request failed, no VPN endpoint was tested" : ""),
        left,
        "Run the check again; when the same checks fail again, run it with -v to see their errors, and from another "
        "network (a phone's hotspot) to see whether this network causes them.");
  }

  void AllClear() {
    if (!found_.empty()) return;
    Add(FindingCode::AllClear, Severity::Info,
        fmt::format("Every check passed: this network lets the device reach {}.", run_.domain), {},
        "Nothing to change.");
  }

  const RunRecord& run_;
  const PublicIpRecord publicIp_;
  const ClockRecord clock_;
  std::vector<Item> items_;
  std::vector<Finding> found_;
  bool regionsEmpty_ = false;  // the regions request succeeded and listed no VPN region
};

}  // namespace

// The Rules object lives for this call only. The findings own their strings, so they may outlive
// the record.
std::vector<Finding> Diagnose(const RunRecord& run) { return Rules(run).Run(); }

}  // namespace checker
