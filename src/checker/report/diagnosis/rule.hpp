#pragma once
// A rule of the diagnosis: a value, as an analyzer of a static checker is.
//
// A rule has its code, the codes of the rules whose conclusions it requires
// (`needs`, declared, so that the table can check they come before it), a
// match and a say. Match reads the facts and the failed checks no earlier finding has
// explained, and returns a claim: the checks it rests on (its evidence) and
// the parameters its sentence needs. Say turns a claim into the finding's
// summary and action. The engine (engine.hpp) runs the rules in the table's
// order and keeps which checks are explained.
#include <any>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checker/report/diagnosis/facts.hpp"
#include "checker/report/finding.hpp"

namespace checker::diagnosis {

// The failed checks that no finding explains yet.
class Unclaimed {
 public:
  explicit Unclaimed(const Facts& facts, const std::vector<bool>& claimed) : facts_(facts), claimed_(claimed) {}
  // `c` failed and no finding explains it yet.
  bool Has(const Check& c) const { return c.failed && !claimed_[c.id]; }
  // `c` is not the evidence of an earlier finding's failure: it passed, or it is unexplained.
  bool Free(const Check& c) const { return !claimed_[c.id]; }
  // The unexplained checks that `pred` selects, in report order.
  Items Select(const std::function<bool(const Check&)>& pred) const;

 private:
  const Facts& facts_;
  const std::vector<bool>& claimed_;
};

// What the rules a rule requires concluded.
class Conclusions {
 public:
  Conclusions(const std::vector<FindingCode>& found, const std::vector<FindingCode>& allowed)
      : found_(found), allowed_(allowed) {}
  // Whether the rule of `code` made a finding. `code` must be one the asking
  // rule needs (a table that breaks this stops the program).
  bool Found(FindingCode code) const;

 private:
  const std::vector<FindingCode>& found_;
  const std::vector<FindingCode>& allowed_;
};

// What a rule's match claims: the checks its finding rests on, in the order
// the finding lists them (the failed ones are explained from then on), the
// finding's severity, and what its sentence needs.
template <class Params>
struct Claim {
  Severity severity = Severity::Warning;
  Items evidence;
  Params params{};
};

// What a rule says: the finding's summary and action.
struct Said {
  std::string summary;
  std::string action;
};

struct Rule {
  // A claim whose parameters only the rule's own say reads.
  struct Erased {
    Severity severity;
    Items evidence;
    std::any claim;  // the Claim<Params> of the rule
  };
  using Match = std::function<std::optional<Erased>(const Facts&, const Unclaimed&, const Conclusions&)>;
  using Say = std::function<Said(const Facts&, const Erased&)>;

  FindingCode code;
  std::vector<FindingCode> needs;  // the rules whose conclusions it reads
  Match match;
  Say say;
};

// A rule from its match and say over claims of one kind of parameters.
template <class Params>
Rule MakeRule(FindingCode code, std::vector<FindingCode> needs,
              std::optional<Claim<Params>> (*match)(const Facts&, const Unclaimed&, const Conclusions&),
              Said (*say)(const Facts&, const Claim<Params>&)) {
  Rule rule;
  rule.code = code;
  rule.needs = std::move(needs);
  rule.match = [match](const Facts& facts, const Unclaimed& open,
                       const Conclusions& conclusions) -> std::optional<Rule::Erased> {
    auto claim = match(facts, open, conclusions);
    if (!claim) return std::nullopt;
    Severity severity = claim->severity;
    Items evidence = claim->evidence;
    return Rule::Erased{severity, std::move(evidence), std::move(*claim)};
  };
  rule.say = [say](const Facts& facts, const Rule::Erased& erased) {
    return say(facts, std::any_cast<const Claim<Params>&>(erased.claim));
  };
  return rule;
}

// The rules of each family, in the order they run. The regions service's
// rules run in two places: what its answer gave each test (an entry without
// an endpoint) before anything reads those tests, the rest after the
// certificates, which explain a regions request that met the wrong server.
std::vector<Rule> RegionsAnswerRules();
std::vector<Rule> NothingAnswersRules();
std::vector<Rule> ThisComputerRules();
std::vector<Rule> NamesRules();
std::vector<Rule> ClockRules();
std::vector<Rule> CertificatesRules();
std::vector<Rule> RegionsRules();
std::vector<Rule> TlsOnThePathRules();
std::vector<Rule> OpenVPNRules();
std::vector<Rule> EndpointsRules();
std::vector<Rule> NtpRules();
std::vector<Rule> WhatIsLeftRules();

}  // namespace checker::diagnosis
