// The run's checks as items, and what they establish.
#include "checker/report/diagnosis/facts.hpp"

#include <algorithm>

namespace checker::diagnosis {

namespace {

using FC = FailureCode;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// Flattens a run record into one list of checks and answers the rules' questions about them. The
// constructor adds the two requests and the clock before the tests, then makes a second pass for
// what needs the whole list. The predicates build on each other: the step where a check failed
// separates silence and refusal from a service that answered, and the certificate questions
// compare a check's chain with those of the others. Checks point into the run record and into the
// Facts object, so both must outlive them.
std::vector<std::string> Distinct(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  return out;
}

sys_seconds Seconds(std::chrono::system_clock::time_point t) {
  // Drops the fraction of the second: a test at 12:00:00.9 counts as 12:00:00, still inside a
  // certificate that expires at 12:00:00.
  return sys_seconds(std::chrono::time_point_cast<seconds>(t).time_since_epoch());
}

}  // namespace

Validity ValidityAt(const CertificateFacts& c, sys_seconds t) {
  // Both bounds belong to the validity. One missing bound leaves its side open; only when both are
  // missing is the answer Unknown.
  if (!c.notBefore && !c.expiry) return Validity::Unknown;
  if (c.notBefore && t < *c.notBefore) return Validity::Before;
  if (c.expiry && t > *c.expiry) return Validity::After;
  return Validity::Inside;
}

// ---- one check --------------------------------------------------------------

bool Check::FailedWith(std::initializer_list<FailureCode> codes) const {
  // False without a failure code, even for a check that failed: a clock out of tolerance or a
  // regions list without a VPN region matches no code.
  return failure && std::find(codes.begin(), codes.end(), *failure) != codes.end();
}

bool Check::AtFirstStep() const {
  if (!IsTest()) return true;
  // A test with no recorded step is not at its first one, so it is neither Silent nor Refused.
  if (!stage) return false;
  return kind == Kind::VpnUdp ? *stage == Stage::Connect || *stage == Stage::OpenVPNReset : *stage == Stage::Connect;
}

// A timeout at a later step is not silence: the peer had answered by then.
bool Check::Silent() const { return failed && FailedWith({FC::Timeout}) && AtFirstStep(); }

bool Check::Refused() const { return failed && FailedWith({FC::ConnectionRefused, FC::Unreachable}) && AtFirstStep(); }

bool Check::Unreached() const { return Silent() || Refused(); }

bool Check::AnswerCame() const {
  if (Passed()) return true;
  // An offset came, out of tolerance; a regions list came, without a VPN region.
  if (!failure) return kind == Kind::Date || kind == Kind::Regions;
  switch (*failure) {
    case FC::DnsTimeout:
    case FC::DnsRefused:
    // No answer at whichever step it happened: a test that connected and then timed out in its TLS
    // handshake does not count as ServiceAnswered either.
    case FC::Timeout:
    case FC::Unreachable:
    case FC::BlockedLocally: return false;
    case FC::Other:
      // Relies on the order of Stage: past Connect, a peer had answered. OpenVPN over UDP is the
      // exception, since its Connect needs no peer, so a failure at the hard reset still shows no
      // answer. Over TCP the same step comes after a real connection and counts.
      return IsTest() && stage && *stage > Stage::Connect && !(kind == Kind::VpnUdp && *stage == Stage::OpenVPNReset);
    case FC::ConnectionRefused:
      // A UDP socket's refusal is an ICMP message; a TCP one a reset: both came from somewhere.
      return true;
    default: return true;
  }
}

bool Check::ServiceAnswered() const {
  // The requests and the clock have no steps: their service answered when an answer came without error (an
  // offset out of tolerance, a list without a VPN region).
  if (!IsTest()) return Passed() || !failure;
  // The two DNS failures are a name server's answers, so AnswerCame holds for them though the
  // service was never asked.
  return Passed() || (AnswerCame() && !AtFirstStep() && !FailedWith({FC::DnsBlocked, FC::DnsNoSuchHost}));
}

bool Check::IcmpFromElsewhere() const {
  // With either address unknown the answer is false: a missing address is not read as a foreign
  // one.
  if (icmp == nullptr || !icmp->source || outcome == nullptr || !outcome->remoteAddress) return false;
  return *icmp->source != outcome->remoteAddress->address;
}

bool Check::RejectedByFilter() const {
  if (!failed) return false;
  if (icmp != nullptr && (icmp->AdministrativelyProhibited() || IcmpFromElsewhere())) return true;
  // Reads sameServerAnswers, which the constructor fills in last, so this holds only for a
  // finished list.
  return FailedWith({FC::Unreachable}) && AtFirstStep() && sameServerAnswers;
}

bool Check::CutAfterConnect() const {
  if (!failed || !OverTcp() || !stage || !FailedWith({FC::ConnectionReset, FC::Eof, FC::Timeout})) return false;
  // OpenVPN has its hard reset between the TCP connection and TLS, hence two steps where it can be
  // cut; the others have one.
  if (kind == Kind::VpnTcp) return *stage == Stage::OpenVPNReset || *stage == Stage::TLSHandshake;
  return *stage == Stage::TLSHandshake;
}

bool Check::CutTwiceRightAfterConnect() const {
  if (!failed || !OverTcp() || !FailedWith({FC::ConnectionReset, FC::Eof}) || !outcome || !outcome->secondTry)
    return false;
  const SecondTry& again = *outcome->secondTry;
  // The two tries need not fail alike: a reset followed by a close counts. A second try that times
  // out does not.
  return !again.ok && (again.failure == FC::ConnectionReset || again.failure == FC::Eof);
}

bool Check::CutThenPassed() const { return failed && outcome && outcome->secondTry && outcome->secondTry->ok; }

bool Check::AlertAtHandshake() const {
  return failed && kind == Kind::Web && FailedWith({FC::TlsAlert}) && stage == Stage::TLSHandshake;
}

bool Check::EndpointGiven() const { return !test || (!test->Host.empty() && test->Port >= 1 && test->Port <= 65535); }

// Null when the outcome holds another kind's facts, so callers test the pointer rather than the
// kind of the check.
const HttpsFacts* Check::Https() const { return outcome ? std::get_if<HttpsFacts>(&outcome->facts) : nullptr; }

const OpenVPNFacts* Check::OpenVPN() const { return outcome ? std::get_if<OpenVPNFacts>(&outcome->facts) : nullptr; }

const CertificateFacts* Check::Certificate() const {
  if (const auto* h = Https(); h != nullptr && h->certificate) return &*h->certificate;
  if (const auto* o = OpenVPN(); o != nullptr && o->certificate) return &*o->certificate;
  return nullptr;
}

const ChainEnd* Check::ChainEndSeen() const {
  if (const auto* h = Https(); h != nullptr && h->chainEnd) return &*h->chainEnd;
  if (const auto* o = OpenVPN(); o != nullptr && o->chainEnd) return &*o->chainEnd;
  return nullptr;
}

std::string Check::Endpoint() const { return test ? EndpointLabel(*test) : label; }

// ---- lists of checks ----------------------------------------------------------

std::vector<std::string> Labels(const Items& items) {
  std::vector<std::string> out;
  for (const auto* i : items) out.push_back(i->label);
  return Distinct(out);
}

std::vector<std::string> Hosts(const Items& items) {
  std::vector<std::string> out;
  for (const auto* i : items)
    if (i->IsTest()) out.push_back(i->Host());
  return Distinct(out);
}

// Compares pointers, not contents. That is enough because items point into the one list of their
// Facts, where a check has one address.
Items Concat(Items a, const Items& b) {
  for (const auto* i : b)
    if (std::find(a.begin(), a.end(), i) == a.end()) a.push_back(i);
  return a;
}

bool Contains(const Items& items, const Check* check) {
  return std::find(items.begin(), items.end(), check) != items.end();
}

Items FailedWith(const Items& items, std::initializer_list<FailureCode> codes) {
  Items out;
  for (const auto* i : items)
    if (i->FailedWith(codes)) out.push_back(i);
  return out;
}

// ---- the run ------------------------------------------------------------------

Facts::Facts(const RunRecord& run)
    : run_(run), publicIp_(run.publicIp.value_or(PublicIpRecord{})), clock_(run.clock.value_or(ClockRecord{})) {
  // The public address and the clock are added whatever happened, and in this order: PublicIp()
  // and Date() read places 0 and 1.
  Check ip;
  ip.label = "public ip";
  ip.kind = Kind::PublicIp;
  ip.failed = !publicIp_.Ok();
  ip.failure = publicIp_.Failure();
  checks_.push_back(ip);

  Check date;
  date.label = "date";
  date.kind = Kind::Date;
  // Failed in two ways: no offset came, or one came outside the tolerance. ClockOff tells the
  // second from the first.
  date.failed = !clock_.offset || ClockOutOfTolerance(*clock_.offset);
  date.failure = clock_.Failure();
  // Points into this object's own clock_, so a copied Facts would still point at the first one.
  date.icmp = clock_.icmp ? &*clock_.icmp : nullptr;
  checks_.push_back(date);

  // The regions request, when it failed (a request that succeeded shows as
  // the VPN regions it brought), or brought no VPN region.
  const bool vpnListed = std::any_of(run.regions.begin(), run.regions.end(), [](const RegionRecord& r) {
    return std::any_of(r.region.Tests.begin(), r.region.Tests.end(),
                       [](const ConnectivityTest& t) { return t.Type == "openvpn"; });
  });
  // Needs a request that was made and did not fail, so a run that skipped the regions is not taken
  // for an empty list.
  regionsEmpty_ = run.regionsRequest && !run.regionsError && !vpnListed;
  if (run.regionsError || regionsEmpty_) {
    Check regions;
    regions.label = "regions";
    regions.kind = Kind::Regions;
    regions.failed = true;
    regions.failure = run.RegionsFailure();  // none for an empty list: the service answered
    checks_.push_back(regions);
  }

  // Tests and outcomes are paired by place, up to the shorter of the two lists: a test without an
  // outcome makes no check.
  for (const auto& r : run.regions)
    for (size_t i = 0; i < r.region.Tests.size() && i < r.outcomes.size(); ++i) {
      const auto& t = r.region.Tests[i];
      if (t.Type != "tcp" && t.Type != "https" && t.Type != "openvpn") continue;  // no probe: not a network check
      const auto& o = r.Outcome(i);
      Check c;
      c.label = CheckLabel(r.region, t);
      c.test = &t;
      c.outcome = &o;
      // For OpenVPN only the protocol "tcp" makes VpnTcp; another value, or none, makes VpnUdp.
      c.kind = t.Type == "https" ? Kind::Web : t.Type == "tcp" ? Kind::Tcp : t.Proto == "tcp" ? Kind::VpnTcp : Kind::VpnUdp;
      c.failed = !o.result.ok;
      c.failure = o.Failure();
      c.stage = o.stage;
      c.icmp = o.icmp ? &*o.icmp : nullptr;
      c.region = RegionHeader(r.region);
      if (!c.region.empty() && c.region.back() == ':') c.region.pop_back();
      // The key that groups tests by server. The UDP and TCP endpoints of one region share it even
      // under two host names, and the prefix keeps a region apart from a web host of the same
      // name.
      c.server = c.Vpn() ? "region " + c.region : t.Host;
      checks_.push_back(c);
    }
  // A second pass, because a test may share its server with one further down the list.
  // ServiceAnswered does not read sameServerAnswers, so the order within this pass does not
  // matter.
  for (size_t i = 0; i < checks_.size(); ++i) {
    checks_[i].id = i;
    auto& c = checks_[i];
    c.sameServerAnswers = c.IsTest() && std::any_of(checks_.begin(), checks_.end(), [&](const Check& o) {
                            return &o != &c && o.IsTest() && o.server == c.server && o.ServiceAnswered();
                          });
  }
}

std::optional<std::chrono::nanoseconds> Facts::ClockOffset() const {
  if (!clock_.offset) return std::nullopt;
  return *clock_.offset;
}

bool Facts::ClockOff() const { return clock_.offset && ClockOutOfTolerance(*clock_.offset); }

std::optional<std::string> Facts::RegionsRedirect() const {
  return run_.regionsRequest ? run_.regionsRequest->redirectHost : std::nullopt;
}

bool Facts::RegionsRedirectVerified() const {
  return run_.regionsRequest && run_.regionsRequest->redirectFromVerifiedServer;
}

bool Facts::InDomain(std::string_view host) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    while (!out.empty() && out.back() == '.') out.pop_back();
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  };
  const std::string h = lower(host), d = lower(run_.domain);
  // With the domain example.com, "API.example.com." matches once its case and last dot are gone,
  // while "badexample.com" does not, for want of the dot before the domain. An empty domain
  // matches nothing.
  return !d.empty() && (h == d || (h.size() > d.size() && h.ends_with("." + d)));
}

bool Facts::SameHost(const Check& a, const Check& b) const {
  const auto* ra = a.outcome ? &a.outcome->remoteAddress : nullptr;
  const auto* rb = b.outcome ? &b.outcome->remoteAddress : nullptr;
  // Addresses decide only when both are known; one alone has nothing to be compared with, so the
  // names decide.
  if (ra && rb && *ra && *rb) return (*ra)->address == (*rb)->address;
  return a.Host() == b.Host();
}

std::optional<std::string> Facts::RegionsErrorText() const {
  return run_.regionsError ? std::optional<std::string>(run_.regionsError->Text()) : std::nullopt;
}

Items Facts::Select(const std::function<bool(const Check&)>& pred) const {
  Items out;
  for (const auto& c : checks_)
    if (pred(c)) out.push_back(&c);
  return out;
}

const Check* Facts::Regions() const {
  for (const auto& c : checks_)
    if (c.kind == Kind::Regions) return &c;
  return nullptr;
}

std::int64_t Facts::ResentWhereAnswered() const {
  std::int64_t n = 0;
  for (const auto& c : checks_)
    if (c.Vpn() && c.ServiceAnswered() && c.OpenVPN() != nullptr) n += c.OpenVPN()->controlPacketsRetransmitted;
  return n;
}

Severity Facts::ImpactOf(Items hurt) const {
  hurt.erase(std::remove_if(hurt.begin(), hurt.end(), [](const Check* c) { return c->kind == Kind::Date; }), hurt.end());
  // Comes before all_of, which is true for an empty list and would take the clock alone for a
  // VPN-only failure.
  if (hurt.empty()) return Severity::Warning;
  const bool vpnOnly = std::all_of(hurt.begin(), hurt.end(), [](const Check* c) { return c->Vpn(); });
  if (!vpnOnly) return Severity::Blocking;
  // The other endpoint must have passed and not be among those hurt. With UDP failed and TCP
  // passed in one region, the impact is a warning; with both failed and no other region working,
  // it is blocking.
  const bool alternative = std::any_of(checks_.begin(), checks_.end(),
                                       [&](const Check& c) { return c.Vpn() && c.Passed() && !Contains(hurt, &c); });
  return alternative ? Severity::Warning : Severity::Blocking;
}

std::optional<Facts::SharedAddress> Facts::SharedAddressOf(const Items& items) const {
  SharedAddress shared;
  for (const auto* c : items) {
    if (!c->IsTest() || !c->outcome->remoteAddress) continue;
    const std::string ip = c->outcome->remoteAddress->address.to_string();
    if (shared.address.empty()) shared.address = ip;
    // The first address seen sets the measure, and one that differs ends the search. Tests without
    // an address are passed over.
    if (ip != shared.address) return std::nullopt;
    shared.hosts.push_back(c->Host());
  }
  shared.hosts = Distinct(shared.hosts);
  // Counted after duplicates are dropped: one host tested on two ports is a single name and shares
  // nothing.
  if (shared.hosts.size() < 2) return std::nullopt;
  return shared;
}

std::optional<std::vector<std::string>> Facts::PrivateAddressesOnly(const Items& items) const {
  std::vector<std::string> addresses;
  for (const auto* c : items) {
    if (!c->IsTest() || !c->outcome->remoteAddress) continue;
    const auto& a = c->outcome->remoteAddress->address;
    bool internal = false;
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      // The mask keeps the upper four bits, which covers 172.16 to 172.31: 20 & 0xf0 is 16 and
      // matches, 32 & 0xf0 is 32 and does not.
      internal = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    } else {
      internal = (a.to_v6().to_bytes()[0] & 0xfe) == 0xfc;  // fc00::/7, unique local
    }
    // One address outside these ranges is enough to give nothing.
    if (!internal) return std::nullopt;
    addresses.push_back(a.to_string());
  }
  addresses = Distinct(addresses);
  // The two are counted in items, not addresses: two tests that reached the same internal address
  // are enough, and yield that one address.
  if (addresses.empty() || items.size() < 2) return std::nullopt;
  return addresses;
}

std::set<std::string> Facts::CloudRootNames() const {
  std::set<std::string> out;
  for (const auto& c : checks_)
    if (const auto* end = c.ChainEndSeen(); end != nullptr && end->root == RootKind::Cloud) out.insert(end->subject);
  return out;
}

bool Facts::FromCloud(const Check& c) const {
  const auto* end = c.ChainEndSeen();
  if (end == nullptr) return false;
  if (end->root == RootKind::Cloud) return true;
  const auto cloud = CloudRootNames();
  // Compares names, for chains that did not verify: the last certificate is either issued by the
  // cloud's root or is that root. If no chain of the run verified up to it, the set is empty and
  // nothing matches here.
  return cloud.count(end->issuer) > 0 || cloud.count(end->subject) > 0;
}

bool Facts::TrustedChain(const Check& c) const {
  const auto* end = c.ChainEndSeen();
  // Asked before the null test, so that a name mismatch counts even when the chain's end was not
  // recorded.
  if (c.FailedWith({FC::TlsNameMismatch})) return true;
  if (end == nullptr) return false;
  return end->root == RootKind::Cloud || end->root == RootKind::Public || FromCloud(c);
}

std::optional<RootKind> Facts::KnownIntermediate(const Check& c) const {
  // The server sent only its leaf, whose issuer also issued a leaf that
  // verified up to the cloud's root or a public one: its intermediate is
  // known, the server left it out.
  const auto* f = c.Https();
  // The chain ending at the leaf itself is the sign that no intermediate was sent.
  if (f == nullptr || !f->certificate || !f->chainEnd || f->chainEnd->subject != f->certificate->subject)
    return std::nullopt;
  for (const auto& o : checks_) {
    const auto* of = o.Https();
    if (&o == &c || of == nullptr || !o.Passed() || !of->certificate || !of->chainEnd) continue;
    // If this leaf and a passed host's leaf both name issuer X, and the passed chain ends at a
    // public root, the result is Public for this one too.
    if (of->certificate->issuer == f->certificate->issuer &&
        (of->chainEnd->root == RootKind::Cloud || of->chainEnd->root == RootKind::Public))
      return of->chainEnd->root;
  }
  return std::nullopt;
}

std::optional<RootKind> Facts::MissingIntermediateRoot(const Check& c) const {
  const auto* f = c.Https();
  // What the probe recorded for this very check goes before what a sibling suggests.
  if (f != nullptr && f->missingIntermediateRoot) return f->missingIntermediateRoot;
  return KnownIntermediate(c);
}

bool Facts::LeafAtOtherHosts(const Check& c) const {
  const auto* leaf = c.Certificate();
  if (leaf == nullptr) return false;
  return std::any_of(checks_.begin(), checks_.end(), [&](const Check& o) {
    const auto* other = o.Certificate();
    // Another host is required, so one host tested on two ports does not count. `c` may be an
    // OpenVPN check, but the others must be web checks.
    return o.kind == Kind::Web && o.Host() != c.Host() && other != nullptr && other->subject == leaf->subject &&
           other->issuer == leaf->issuer;
  });
}

Validity Facts::ValidityHere(const Check& c, const CertificateFacts& cert) const {
  // `c` must be a test: its start is kept as a distance from the run's start, and the requests and
  // the clock have no outcome to read it from.
  return ValidityAt(cert, Seconds(run_.startedAt + c.outcome->started));
}

Validity Facts::ValidityByNtp(const Check& c, const CertificateFacts& cert) const {
  // The offset is added, so a clock two days behind has +48 hours: a certificate valid since
  // yesterday is Before by this computer and Inside here. When no offset came, zero is added and
  // the result equals ValidityHere.
  return ValidityAt(cert, Seconds(run_.startedAt + c.outcome->started + clock_.offset.value_or(std::chrono::nanoseconds(0))));
}

}  // namespace checker::diagnosis
