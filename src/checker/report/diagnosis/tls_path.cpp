// TLS on the path: handshakes that stop once TCP is connected, for the size of
// the server's packets (an MTU black hole) or for what they are (a filter that
// reads the server name, deep inspection, a login page).
#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/diagnosis/texts.hpp"

namespace checker::diagnosis {

namespace {

using FC = FailureCode;

// ---- mtu_blackhole: the small-segment retry got through ------------------------------

struct Blackhole {
  Items small;     // the handshakes that stalled at the normal size twice and completed with small segments
  Items requests;  // the requests that timed out behind the same path
  int segment = 0;
  std::optional<int> normalSegment;  // the segment size the stalled tries used, when the system told it
};

// The size decides: the retry with small segments got through, and the one at the normal size stalled again.
bool SizeDecides(const Check& c) {
  const auto& s = c.outcome ? c.outcome->smallSegments : std::nullopt;
  return s && s->supported && s->succeeded && s->normalSizeStalledAgain == true;
}

std::optional<Claim<Blackhole>> MtuBlackholeMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  Blackhole b;
  // A check may then pass, and still show the path's fault.
  b.small = facts.Select([&](const Check& c) { return c.IsTest() && open.Free(c) && SizeDecides(c); });
  if (b.small.empty()) return std::nullopt;
  b.segment = b.small.front()->outcome->smallSegments->segmentSize;
  b.normalSegment = b.small.front()->outcome->smallSegments->normalSegmentSize;
  // The two requests are TLS to web servers too, and cannot be retried
  // with small segments: time-outs there fit the same path.
  b.requests = open.Select([](const Check& c) {
    return (c.kind == Kind::PublicIp || c.kind == Kind::Regions) && c.FailedWith({FC::Timeout});
  });
  const Items evidence = Concat(b.small, b.requests);
  return Claim<Blackhole>{facts.ImpactOf(evidence), evidence, b};
}

Said MtuBlackholeSay(const Facts& facts, const Claim<Blackhole>& claim) {
  const Blackhole& b = claim.params;
  return texts::MtuBlackhole(texts::Names(facts, b.small), b.segment, b.normalSegment, texts::Names(facts, b.requests));
}

// ---- tls_filtering: TLS cut after the ClientHello ------------------------------------

struct Filtering {
  std::vector<std::pair<std::string, texts::Cut>> cuts;  // each endpoint and how its handshake stopped
  std::vector<texts::Alerted> alerted;  // handshakes answered with an alert while another name at the address passed
  Items unretried;       // stalls that could not be tried with small segments
  bool allStalled = false;  // every handshake was left unanswered
  bool everyWebHost = false;
  std::vector<std::string> hosts;
};

// A stall that the try at the normal size got past: the first one was a one-off.
bool StallPassedLater(const Check& c) {
  const auto& s = c.outcome->smallSegments;
  return c.FailedWith({FC::Timeout}) && s && s->normalSizeStalledAgain == false;
}

// A web check that passed at the same address and port as `c`: another name served where `c`'s was refused.
const Check* PassedAtTheSameAddress(const Facts& facts, const Check& c) {
  if (!c.outcome->remoteAddress) return nullptr;
  for (const auto& o : facts.Checks())
    if (&o != &c && o.kind == Kind::Web && o.Passed() && o.outcome->remoteAddress == c.outcome->remoteAddress)
      return &o;
  return nullptr;
}

std::optional<Claim<Filtering>> TlsFilteringMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  // A stall or a cut that a later try got past was a one-off, no pattern.
  const Items cut = open.Select([](const Check& c) {
    return c.kind == Kind::Web && c.CutAfterConnect() && !StallPassedLater(c) && !c.CutThenPassed();
  });
  // An alert answers a name: one that other names at the same address and port do not get is the answer to this
  // name.
  const Items alerted = open.Select([&](const Check& c) {
    return c.AlertAtHandshake() && PassedAtTheSameAddress(facts, c) != nullptr;
  });
  if (cut.empty() && alerted.empty()) return std::nullopt;
  // One reset alone may be the far side's hiccup; a stall tried twice (or
  // that could not be retried), a cut that its second try met again, and more
  // than one check are a pattern; so is an alert that names one.
  const bool retried = std::any_of(cut.begin(), cut.end(), [](const Check* c) {
    return c->outcome->smallSegments.has_value() || c->CutTwiceRightAfterConnect();
  });
  if (alerted.empty() && cut.size() < 2 && !retried) return std::nullopt;
  Filtering f;
  Items served;  // the checks at the same addresses that passed
  for (const auto* c : alerted) {
    const Check* other = PassedAtTheSameAddress(facts, *c);
    f.alerted.push_back({c->Endpoint(), other->Endpoint(), c->outcome->remoteAddress->address.to_string()});
    served.push_back(other);
  }
  for (const auto* c : cut) {
    const auto& s = c->outcome->smallSegments;
    // A reset and a close are one cut: a system reports the same peer's reset either way.
    const texts::Cut how = c->FailedWith({FC::ConnectionReset, FC::Eof}) ? texts::Cut::Cut
                           : s && s->supported                            ? texts::Cut::StalledWithSmallSegmentsToo
                                                                          : texts::Cut::Stalled;
    if (c->FailedWith({FC::Timeout}) && (!s || !s->supported)) f.unretried.push_back(c);
    f.cuts.emplace_back(c->Endpoint(), how);
  }
  f.allStalled = !cut.empty() && alerted.empty() &&
                 std::all_of(cut.begin(), cut.end(), [](const Check* c) { return c->FailedWith({FC::Timeout}); });
  const Items stopped = Concat(cut, alerted);
  f.hosts = Hosts(stopped);
  Items evidence = Concat(stopped, served);
  f.everyWebHost = stopped.size() == facts.Select([](const Check& c) { return c.kind == Kind::Web; }).size();
  if (f.everyWebHost)
    // The requests are HTTPS too: cut the same way, they are the same pattern.
    evidence = Concat(evidence, open.Select([](const Check& c) {
                        return (c.kind == Kind::PublicIp || c.kind == Kind::Regions) &&
                               c.FailedWith({FC::ConnectionReset, FC::Eof, FC::Timeout});
                      }));
  return Claim<Filtering>{facts.ImpactOf(stopped), evidence, f};
}

Said TlsFilteringSay(const Facts& facts, const Claim<Filtering>& claim) {
  const Filtering& f = claim.params;
  return texts::TlsFiltering(f.cuts, f.alerted, f.allStalled, texts::Names(facts, f.unretried), f.everyWebHost,
                             f.hosts);
}

}  // namespace

std::vector<Rule> TlsOnThePathRules() {
  return {
      MakeRule<Blackhole>(FindingCode::MtuBlackhole, {}, MtuBlackholeMatch, MtuBlackholeSay),
      MakeRule<Filtering>(FindingCode::TlsFiltering, {}, TlsFilteringMatch, TlsFilteringSay),
  };
}

}  // namespace checker::diagnosis
