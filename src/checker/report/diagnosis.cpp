// The rules that turn a run's results into findings.
#include "checker/report/diagnosis.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

namespace checker {

// Reads a whole run and turns patterns across its checks into findings. Diagnose builds a Rules
// object, whose constructor flattens the regions into a list of Check views that point into the
// run record. Run then applies the rules one after another, and a rule that matches appends to the
// shared list of findings. The order matters: NoNetwork ends the run early, a captive portal
// suppresses the TLS interception rule, and PortBlocked looks for a finding that UDPBlocked may
// have left. Sorting by severity comes last, and AllClear speaks when the list is still empty.
std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::Blocking: return "blocking";
    case Severity::Warning: return "warning";
    case Severity::Info: return "info";
  }
  return "info";
}

// Drops one trailing colon from the region header, so that the label reads as a phrase when it
// stands in a list of evidence. The emptiness test must come first, because back() on an empty
// string is undefined.
std::string CheckLabel(const Region& region, const ConnectivityTest& test) {
  std::string header = RegionHeader(region);
  if (!header.empty() && header.back() == ':') header.pop_back();
  return header + " " + EndpointLabel(test);
}

namespace {

// One test of the run with what the rules read of it.
struct Check {
  std::string label;
  // Borrowed from the run record, as is the outcome below: neither is owned, and both dangle if
  // the record goes away or its vectors reallocate.
  const ConnectivityTest* test = nullptr;
  const ProbeOutcome* outcome = nullptr;
  bool vpn = false;  // an OpenVPN test
  // Set for any Proto other than exactly "tcp", whatever the type of the test.
  bool udp = false;

  bool ok() const { return outcome->result.ok; }
  std::optional<FailureCode> failure() const { return outcome->Failure(); }
  // False for a check without a failure code, so a passed check or one that failed without a code
  // matches no list.
  bool failedWith(std::initializer_list<FailureCode> codes) const {
    const auto f = failure();
    return f && std::find(codes.begin(), codes.end(), *f) != codes.end();
  }
  // An outcome without a stage never matches, because an empty optional compares unequal to any
  // stage.
  bool failedAt(Stage stage) const { return !ok() && outcome->stage == stage; }
  // Something answered: it passed, it got past the connection, or it was refused.
  bool answered() const {
    // A refusal counts as an answer because something had to send it.
    if (ok()) return true;
    if (failedWith({FailureCode::ConnectionRefused})) return true;
    // Relies on Stage being declared in the order a probe goes through it. Over TCP, reaching
    // OpenVPNReset means the connection was accepted, so the peer answered. Over UDP there is no
    // handshake before that stage, so a probe that stops there has heard nothing and must not
    // count as answered.
    return outcome->stage && *outcome->stage > Stage::Connect && !(udp && *outcome->stage == Stage::OpenVPNReset);
  }
  // Null when the outcome holds facts of another kind; the rules test for that before they read.
  // The same goes for openvpn().
  const HttpsFacts* https() const { return std::get_if<HttpsFacts>(&outcome->facts); }
  const OpenVPNFacts* openvpn() const { return std::get_if<OpenVPNFacts>(&outcome->facts); }
  std::string endpoint() const { return fmt::format("{} {}/{}", test->Host, test->Port, udp ? "UDP" : "TCP"); }
};

// DnsBlocked is left out on purpose: there the name did resolve, and DNSFiltering reports it.
bool IsDNSFailure(FailureCode code) { return code == FailureCode::DnsNoSuchHost || code == FailureCode::DnsTimeout; }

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

// The result points into `checks`, so it is valid only while that vector is neither resized nor
// destroyed. checks_ is filled in the constructor and left alone afterwards, which lets the rules
// keep these pointers freely.
template <class Pred>
std::vector<const Check*> Select(const std::vector<Check>& checks, Pred pred) {
  std::vector<const Check*> out;
  for (const auto& c : checks)
    if (pred(c)) out.push_back(&c);
  return out;
}

std::vector<std::string> Labels(const std::vector<const Check*>& checks) {
  std::vector<std::string> out;
  for (const auto* c : checks) out.push_back(c->label);
  return out;
}

// Duplicates go because one host is often tested on several ports, and the sentences should name
// it once. The callers also use the size of this list to choose between singular and plural.
std::vector<std::string> Hosts(const std::vector<const Check*>& checks) {
  std::vector<std::string> out;
  for (const auto* c : checks) out.push_back(c->test->Host);
  return Distinct(out);
}

std::vector<std::string> Endpoints(const std::vector<const Check*>& checks) {
  std::vector<std::string> out;
  for (const auto* c : checks) out.push_back(c->endpoint());
  return Distinct(out);
}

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

// Holds one run's checks and the findings so far. It is good for a single call of Run, which moves
// the findings out.
class Rules {
 public:
  explicit Rules(const RunRecord& run) : run_(run) {
    for (const auto& r : run.regions)
      for (size_t i = 0; i < r.region.Tests.size() && i < r.outcomes.size(); ++i) {
        const auto& t = r.region.Tests[i];
        // Filled by position: label, test, outcome, vpn, udp. A change in the order of Check's
        // fields must be repeated here.
        Check c{CheckLabel(r.region, t), &t, &r.outcomes[i], t.Type == "openvpn", t.Proto != "tcp"};
        // Tests of any other type are dropped here, so no rule sees them, neither as evidence nor
        // as proof that the network answers.
        if (t.Type == "tcp" || t.Type == "https" || t.Type == "openvpn") checks_.push_back(std::move(c));
      }
  }

  std::vector<Finding> Run() {
    // With nothing answering, the other rules have nothing to contrast a failure with, so this
    // finding stands alone.
    if (NoNetwork()) return std::move(found_);
    DNSFiltering();
    DNSFailure();
    const bool portal = CaptivePortal();
    // A portal's foreign certificates would also raise questions about their roots; one cause is
    // reported, not two.
    if (!portal) TLSInterception();
    UDPBlocked();
    OpenVPNFiltered();
    // Must follow UDPBlocked, because it reads that rule's finding from found_.
    PortBlocked();
    EndpointDown();
    ClockSkew();
    NTPBlocked();
    // Severity is declared from Blocking to Info, so ascending order puts the worst first. The
    // sort has to be stable to keep the order of the rules within one severity.
    std::stable_sort(found_.begin(), found_.end(),
                     [](const Finding& a, const Finding& b) { return a.severity < b.severity; });
    if (found_.empty()) AllClear();
    return std::move(found_);
  }

 private:
  void Add(std::string code, Severity severity, std::string summary, std::vector<std::string> evidence,
           std::string action) {
    found_.push_back(Finding{std::move(code), severity, std::move(summary), std::move(evidence), std::move(action)});
  }

  bool PublicIpOk() const { return run_.publicIp.Ok(); }
  bool ClockAnswered() const { return run_.clock.offset.has_value(); }

  // Whether anything but `except` got an answer from the network.
  bool NetworkAnswers(const Check* except = nullptr) const {
    if (PublicIpOk() || ClockAnswered()) return true;
    return std::any_of(checks_.begin(), checks_.end(), [&](const Check& c) { return &c != except && c.answered(); });
  }
  // Stricter than NetworkAnswers: a refused or half-finished check does not count, nor do the
  // public address and the clock.
  bool AnyPassed() const {
    return std::any_of(checks_.begin(), checks_.end(), [](const Check& c) { return c.ok(); });
  }

  // Nothing answered at all: no test, no public address, no clock.
  bool NoNetwork() {
    // A run without usable checks gives no verdict here, even if the public address and the clock
    // failed too.
    if (checks_.empty() || NetworkAnswers()) return false;
    const auto unresolved = Select(checks_, [](const Check& c) { return c.failedAt(Stage::Resolve); });
    // A name server is blamed only when all the checks stopped at resolving. If 3 of 4 did and the
    // fourth timed out while connecting, the general sentence is used.
    std::string summary =
        unresolved.size() == checks_.size()
            ? fmt::format("No name of {} resolves and nothing answers: there is no working name server or network.",
                          run_.domain)
            : fmt::format("Nothing answers: no connection to any host of {} can be made.", run_.domain);
    // Both belong here unconditionally, because NetworkAnswers has just shown that neither of them
    // succeeded.
    std::vector<std::string> evidence = {"public ip", "date"};
    for (const auto& c : checks_) evidence.push_back(c.label);
    Add("no_network", Severity::Blocking, std::move(summary), std::move(evidence),
        "Give the device a working network: an address, a route to the internet and a name server (DHCP and DNS).");
    return true;
  }

  void DNSFiltering() {
    const auto sunk = Select(checks_, [](const Check& c) { return c.failedWith({FailureCode::DnsBlocked}); });
    if (sunk.empty()) return;
    const auto hosts = Hosts(sunk);
    Add("dns_filtering", Severity::Blocking,
        fmt::format("{} {} to 0.0.0.0, the answer of a DNS filter: the device cannot reach {}.", JoinWords(hosts),
                    hosts.size() == 1 ? "resolves" : "resolve", hosts.size() == 1 ? "it" : "them"),
        Labels(sunk),
        fmt::format("Allow {} (and the other names of {}) in the DNS filter or the firewall's DNS policy.",
                    JoinWords(hosts), run_.domain));
  }

  void DNSFailure() {
    const auto failed = Select(checks_, [](const Check& c) {
      const auto f = c.failure();
      return !c.ok() && f && IsDNSFailure(*f);
    });
    if (failed.empty() || !NetworkAnswers()) return;
    // One "no such host" among the failures proves that a name server did answer, so silence is
    // blamed only when all of them timed out.
    const bool timeouts = std::all_of(failed.begin(), failed.end(),
                                      [](const Check* c) { return c->failure() == FailureCode::DnsTimeout; });
    const auto hosts = Hosts(failed);
    Add("dns_failure", Severity::Blocking,
        fmt::format("{} {} ({}) while other hosts of the cloud answer.", JoinWords(hosts),
                    hosts.size() == 1 ? "does not resolve" : "do not resolve",
                    timeouts ? "the name server does not answer" : "the name server says there is no such host"),
        Labels(failed),
        fmt::format("Make the network's name server resolve {}: check its forwarders and any local zone or filter "
                    "that covers {}.",
                    JoinWords(hosts), run_.domain));
  }

  // HTTPS hosts answered with certificates that are not theirs: for another
  // name, or one certificate for all of them.
  bool CaptivePortal() {
    const auto foreign = Select(checks_, [](const Check& c) {
      const auto* f = c.https();
      // certificateMatchesHost has three states; an unknown match is not taken for a mismatch.
      return f != nullptr && f->certificate && f->certificateMatchesHost && !*f->certificateMatchesHost;
    });
    // Two mismatches are required, counted per check and not per host. The certificates are not
    // compared with each other, and the summary quotes the first one for all.
    if (foreign.size() < 2) return false;
    const auto& cert = *foreign.front()->https()->certificate;
    const std::string who = cert.commonName.empty() ? cert.subject : cert.commonName;
    Add("captive_portal", Severity::Blocking,
        fmt::format("{} answer with a certificate for {} (issuer {}) instead of their own: a login page or proxy "
                    "answers in the cloud's place.",
                    JoinWords(Hosts(foreign)), who, cert.issuer),
        Labels(foreign),
        "Let the device through the portal: exempt its address (or MAC address) from the login page, or log in "
        "once for it.");
    return true;
  }

  void TLSInterception() {
    // HTTPS: verified up to a root that is neither the cloud's nor public, or
    // a certificate for the right name from a root this computer lacks too.
    const auto https = Select(checks_, [](const Check& c) {
      const auto* f = c.https();
      if (f == nullptr || !f->chainEnd) return false;
      // A check can pass here and still count: its chain verified on this computer, but up to a
      // root that is neither public nor the cloud's, which the device may not have.
      if (c.ok()) return f->chainEnd->root == RootKind::Other;
      // The name has to match, and an unknown match counts as no. A certificate for some other
      // name is the subject of CaptivePortal.
      return c.failedWith({FailureCode::TlsUnknownAuthority}) && f->certificateMatchesHost.value_or(false);
    });
    // OpenVPN: the server's certificate does not chain to the cloud's root.
    const auto vpn = Select(checks_, [](const Check& c) {
      const auto* f = c.openvpn();
      return f != nullptr && f->chainEnd && c.failedWith({FailureCode::TlsUnknownAuthority});
    });
    if (https.empty() && vpn.empty()) return;
    std::vector<std::string> roots;
    for (const auto* c : https) {
      const auto& end = *c->https()->chainEnd;
      // When the chain ends in a root of the kind Other, that certificate's own subject names the
      // root. Otherwise the issuer of the last certificate is the best name for it.
      roots.push_back(end.root == RootKind::Other ? end.subject : end.issuer);
    }
    for (const auto* c : vpn) roots.push_back(c->openvpn()->chainEnd->issuer);
    // One firewall usually signs for many hosts, so its root is named once.
    roots = Distinct(roots);
    std::vector<const Check*> all = https;
    all.insert(all.end(), vpn.begin(), vpn.end());
    Add("tls_interception", Severity::Blocking,
        fmt::format("The certificates of {} come from {}, which is neither the cloud's root nor a public one: a "
                    "firewall inspects TLS, and the device, which does not trust that root, will fail.",
                    JoinWords(Endpoints(all)), JoinWords(roots)),
        Labels(all),
        fmt::format("Exempt {} and its subdomains from TLS inspection (SSL decryption) on the firewall or proxy.",
                    run_.domain));
  }

  void UDPBlocked() {
    const auto udp = Select(checks_, [](const Check& c) { return c.vpn && c.udp; });
    if (udp.empty()) return;
    // One UDP endpoint that answers, or fails in another way, shows that UDP is not dropped
    // throughout, and the rule stays silent.
    const bool allSilent = std::all_of(udp.begin(), udp.end(), [](const Check* c) {
      return c->failedAt(Stage::OpenVPNReset) && c->failedWith({FailureCode::Timeout});
    });
    if (!allSilent) return;
    const auto tcp = Select(checks_, [](const Check& c) { return c.vpn && !c.udp; });
    const auto tcpOk = Select(checks_, [](const Check& c) { return c.vpn && !c.udp && c.ok(); });
    const bool httpsOk = std::any_of(checks_.begin(), checks_.end(),
                                     [](const Check& c) { return c.test->Type == "https" && c.ok(); });
    if (tcpOk.empty() && !httpsOk) return;  // nothing works: not a UDP matter
    std::vector<std::string> ports;
    for (const auto* c : udp) ports.push_back(std::to_string(c->test->Port));
    // With a working TCP tunnel the device still gets through, hence a warning. For example, UDP
    // 1194 silent and TCP 443 passing yields a fallback to "TCP 443".
    if (!tcpOk.empty()) {
      std::vector<std::string> fallback;
      for (const auto* c : tcpOk) fallback.push_back(fmt::format("TCP {}", c->test->Port));
      Add("udp_blocked", Severity::Warning,
          fmt::format("OpenVPN over UDP gets no answer from {} while OpenVPN over TCP works: the device falls back "
                      "to {}, which is slower.",
                      JoinWords(Endpoints(udp)), JoinWords(Distinct(fallback))),
          Labels(udp),
          fmt::format("Allow outgoing UDP to port {} of {}.", JoinWords(Distinct(ports)), JoinWords(Hosts(udp))));
      return;
    }
    std::vector<std::string> evidence = Labels(udp);
    // No OpenVPN test over TCP has passed at this point, so all those in `tcp` are failures and
    // count as evidence.
    for (const auto& l : Labels(tcp)) evidence.push_back(l);
    Add("udp_blocked", Severity::Blocking,
        fmt::format("OpenVPN over UDP gets no answer from {}, and the TCP fallbacks fail too: the device cannot "
                    "open its tunnel.",
                    JoinWords(Endpoints(udp))),
        std::move(evidence),
        fmt::format("Allow outgoing UDP to port {} of {}, or OpenVPN over TCP to the fallback endpoints.",
                    JoinWords(Distinct(ports)), JoinWords(Hosts(udp))));
  }

  void OpenVPNFiltered() {
    // Connected over TCP, then cut or left unanswered before the TLS handshake completed.
    const auto cut = Select(checks_, [](const Check& c) {
      return c.vpn && !c.udp && !c.ok() && c.outcome->stage &&
             (*c.outcome->stage == Stage::OpenVPNReset || *c.outcome->stage == Stage::TLSHandshake) &&
             c.failedWith({FailureCode::Eof, FailureCode::ConnectionReset, FailureCode::Timeout});
    });
    if (cut.empty()) return;
    const auto vpnOk = Select(checks_, [](const Check& c) { return c.vpn && c.ok(); });
    std::set<std::int64_t> cutPorts;
    for (const auto* c : cut) cutPorts.insert(c->test->Port);
    // A passed HTTPS test on the same port shows that the port itself is open, so what was stopped
    // is the protocol. With OpenVPN cut on 443, only HTTPS on 443 counts, not on 8443.
    const auto httpsSamePort = Select(checks_, [&](const Check& c) {
      return c.test->Type == "https" && c.ok() && cutPorts.count(c.test->Port) > 0;
    });
    // Without something that works to compare with, the server could be at fault as easily as the
    // network.
    if (vpnOk.empty() && httpsSamePort.empty()) return;
    std::vector<std::string> evidence = Labels(cut);
    // Another working OpenVPN endpoint is the preferred contrast, and it also lowers the severity
    // to a warning, because the device has a way in. The first match alone is quoted.
    const auto& works = vpnOk.empty() ? httpsSamePort : vpnOk;
    evidence.push_back(works.front()->label);
    // Worded after the first cut check, even if others ended differently. The filter above admits
    // three codes, so the last branch means ConnectionReset.
    const auto how = cut.front()->failure() == FailureCode::Timeout  ? "left unanswered"
                     : cut.front()->failure() == FailureCode::Eof   ? "closed"
                                                                     : "reset";
    Add("openvpn_filtered", vpnOk.empty() ? Severity::Blocking : Severity::Warning,
        fmt::format("{} {} the TCP connection, but the OpenVPN exchange is {} while {} works: traffic inspection "
                    "stops OpenVPN.",
                    JoinWords(Endpoints(cut)), cut.size() == 1 ? "accepts" : "accept", how, works.front()->endpoint()),
        std::move(evidence),
        fmt::format("Allow the OpenVPN protocol (not only the port) to {} in the firewall's application control or "
                    "intrusion prevention.",
                    JoinWords(Hosts(cut))));
  }

  void PortBlocked() {
    for (const auto& c : checks_) {
      // OpenVPN over UDP is excluded because it has no connection that could be blocked at this
      // stage.
      const bool stream = c.test->Type == "tcp" || c.test->Type == "https" || (c.vpn && !c.udp);
      // A refusal is not in the list; EndpointDown handles it.
      if (!stream || !c.failedAt(Stage::Connect) ||
          !c.failedWith({FailureCode::Timeout, FailureCode::ConnectionReset, FailureCode::Other}))
        continue;
      // Another port of the same host, else any other host, answered.
      const Check* sameHost = nullptr;
      // Keeps the first match. An answer from the same host is the stronger contrast, since it
      // rules out that the whole host is down.
      for (const auto& o : checks_)
        if (&o != &c && o.test->Host == c.test->Host && o.answered()) sameHost = sameHost ? sameHost : &o;
      if (sameHost == nullptr && !NetworkAnswers(&c)) continue;
      if (c.vpn && UDPBlockedFound()) continue;  // told with udp_blocked
      std::vector<std::string> evidence = {c.label};
      std::string contrast = "other hosts of the cloud answer";
      if (sameHost != nullptr) {
        evidence.push_back(sameHost->label);
        contrast = fmt::format("{} answers", sameHost->endpoint());
      }
      // The filter above leaves Other as the last case.
      const auto how = c.failure() == FailureCode::Timeout           ? "silently dropped"
                       : c.failure() == FailureCode::ConnectionReset ? "reset"
                                                                     : "rejected";
      Add("port_blocked", Severity::Blocking,
          fmt::format("Connections to {} are {} while {}.", c.endpoint(), how, contrast), std::move(evidence),
          fmt::format("Allow outgoing TCP to port {} of {}.", c.test->Port, c.test->Host));
    }
  }

  // Depends on UDPBlocked having run already; called earlier, it would always say no.
  bool UDPBlockedFound() const {
    return std::any_of(found_.begin(), found_.end(), [](const Finding& f) { return f.code == "udp_blocked"; });
  }

  void EndpointDown() {
    for (const auto& c : checks_) {
      // A refusal proves that packets get through, but a passed check is required as well before
      // the network is cleared. Refused checks are reported one by one, so one code can occur
      // several times.
      if (!c.failedWith({FailureCode::ConnectionRefused}) || !AnyPassed()) continue;
      Add("endpoint_down", Severity::Warning,
          fmt::format("{} refuses the connection while the network otherwise works: the service is down on the "
                      "cloud's side, not blocked here.",
                      c.endpoint()),
          {c.label}, "Nothing to change on this network; tell the cloud's operator if it stays down.");
    }
  }

  void ClockSkew() {
    // A clock that gave no offset is left to NTPBlocked.
    if (!run_.clock.offset || !ClockOutOfTolerance(*run_.clock.offset)) return;
    const std::int64_t seconds = OffsetSeconds(*run_.clock.offset);
    // A positive offset: the server is ahead, this clock is behind.
    Add("clock_skew", Severity::Warning,
        fmt::format("This computer's clock is {} {} {}: certificates look not yet valid or expired, and "
                    "time-limited logins fail, on any device with such a clock.",
                    Duration(std::llabs(seconds)), seconds > 0 ? "behind" : "ahead of", run_.clock.server),
        {"date"},
        fmt::format("Let the network's devices reach an NTP server (UDP port 123, e.g. {}) and set this "
                    "computer's clock right.",
                    run_.clock.server));
  }

  void NTPBlocked() {
    // Only a timeout counts; a server name that does not resolve, for instance, says nothing about
    // UDP port 123.
    if (run_.clock.offset || run_.clock.Failure() != FailureCode::Timeout || !AnyPassed()) return;
    Add("ntp_blocked", Severity::Warning,
        fmt::format("The NTP query to {} 123/UDP gets no answer while other checks pass: devices cannot set "
                    "their clocks.",
                    run_.clock.server),
        {"date"}, fmt::format("Allow outgoing UDP to port 123 of {}.", run_.clock.server));
  }

  void AllClear() {
    const auto failed = Select(checks_, [](const Check& c) { return !c.ok(); });
    // The clock's tolerance need not be tested here, because a clock outside it would have left a
    // clock_skew finding and this rule would not run.
    if (failed.empty() && PublicIpOk() && ClockAnswered() && !run_.regionsError) {
      Add("all_clear", Severity::Info,
          fmt::format("Every check passed: this network lets the device reach {}.", run_.domain), {},
          "Nothing to change.");
      return;
    }
    std::vector<std::string> evidence = Labels(failed);
    // Placed in front of the tests, as in NoNetwork.
    if (!PublicIpOk()) evidence.insert(evidence.begin(), "public ip");
    Add("all_clear", Severity::Info,
        "No pattern of this network explains the failed checks; they look like one-off faults of the far side.",
        std::move(evidence), "Nothing to change on this network; run the check again to confirm.");
  }

  const RunRecord& run_;
  std::vector<Check> checks_;
  std::vector<Finding> found_;
};

}  // namespace

// The Rules object lives for this call only. The findings own their strings, so they may outlive
// the record.
std::vector<Finding> Diagnose(const RunRecord& run) { return Rules(run).Run(); }

}  // namespace checker
