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
  Items small;     // the handshakes that completed with small segments
  Items requests;  // the requests that timed out behind the same path
  int segment = 0;
};

std::optional<Claim<Blackhole>> MtuBlackholeMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  Blackhole b;
  // The small-segment retry succeeded: a check may then pass, and still show the path's fault.
  b.small = facts.Select([&](const Check& c) {
    return c.IsTest() && open.Free(c) && c.outcome->smallSegments && c.outcome->smallSegments->supported &&
           c.outcome->smallSegments->succeeded;
  });
  if (b.small.empty()) return std::nullopt;
  b.segment = b.small.front()->outcome->smallSegments->segmentSize;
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
  return texts::MtuBlackhole(texts::Names(facts, b.small), b.segment, texts::Names(facts, b.requests));
}

// ---- tls_filtering: TLS cut after the ClientHello ------------------------------------

struct Filtering {
  std::vector<std::pair<std::string, texts::Cut>> cuts;  // each endpoint and how its handshake stopped
  Items unretried;       // stalls that could not be tried with small segments
  bool allStalled = false;  // every handshake was left unanswered
  bool everyWebHost = false;
  std::vector<std::string> hosts;
};

std::optional<Claim<Filtering>> TlsFilteringMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  const Items cut = open.Select([](const Check& c) { return c.kind == Kind::Web && c.CutAfterConnect(); });
  if (cut.empty()) return std::nullopt;
  // One reset alone may be the far side's hiccup; a stall tried twice (or
  // that could not be retried) and more than one check are a pattern.
  const bool retried =
      std::any_of(cut.begin(), cut.end(), [](const Check* c) { return c->outcome->smallSegments.has_value(); });
  if (cut.size() < 2 && !retried) return std::nullopt;
  Filtering f;
  for (const auto* c : cut) {
    const auto& s = c->outcome->smallSegments;
    const texts::Cut how = c->FailedWith({FC::ConnectionReset}) ? texts::Cut::Reset
                           : c->FailedWith({FC::Eof})           ? texts::Cut::Closed
                           : s && s->supported                  ? texts::Cut::StalledWithSmallSegmentsToo
                                                                : texts::Cut::Stalled;
    if (c->FailedWith({FC::Timeout}) && (!s || !s->supported)) f.unretried.push_back(c);
    f.cuts.emplace_back(c->Endpoint(), how);
  }
  f.allStalled = std::all_of(cut.begin(), cut.end(), [](const Check* c) { return c->FailedWith({FC::Timeout}); });
  f.hosts = Hosts(cut);
  Items evidence = cut;
  f.everyWebHost = cut.size() == facts.Select([](const Check& c) { return c.kind == Kind::Web; }).size();
  if (f.everyWebHost)
    // The requests are HTTPS too: cut the same way, they are the same pattern.
    evidence = Concat(evidence, open.Select([](const Check& c) {
                        return (c.kind == Kind::PublicIp || c.kind == Kind::Regions) &&
                               c.FailedWith({FC::ConnectionReset, FC::Eof, FC::Timeout});
                      }));
  return Claim<Filtering>{facts.ImpactOf(cut), evidence, f};
}

Said TlsFilteringSay(const Facts& facts, const Claim<Filtering>& claim) {
  const Filtering& f = claim.params;
  return texts::TlsFiltering(f.cuts, f.allStalled, texts::Names(facts, f.unretried), f.everyWebHost, f.hosts);
}

}  // namespace

std::vector<Rule> TlsOnThePathRules() {
  return {
      MakeRule<Blackhole>(FindingCode::MtuBlackhole, {}, MtuBlackholeMatch, MtuBlackholeSay),
      MakeRule<Filtering>(FindingCode::TlsFiltering, {}, TlsFilteringMatch, TlsFilteringSay),
  };
}

}  // namespace checker::diagnosis
