// The diagnosis's sentences.
#include "checker/report/diagnosis/texts.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace checker::diagnosis::texts {

// ---- words --------------------------------------------------------------------

std::string JoinWords(const std::vector<std::string>& words) {
  // JoinWords turns a list into running text. An empty list gives an empty string, which would
  // leave a gap in the sentence around it, so callers with optional lists test for emptiness
  // before they build that clause.
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    // The separator goes in front of each word but the first, chosen by position: " and " before
    // the last one, ", " before the others. So a, b, c gives "a, b and c", a and b alone give "a
    // and b", and a single word has no separator.
    if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
    out += words[i];
  }
  return out;
}

// Keeps the first occurrence of each value and the input order, so the sentences name things in
// the order the checks came; a sorted set would lose that. The output is searched once per value,
// so the cost grows with the square of the list.
std::vector<std::string> Distinct(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  return out;
}

// Capitalises only a leading "the ", because a sentence may also start with a host name, whose
// spelling must stay as it is. rfind with position 0 tests the prefix alone, so an empty string or
// a text with "the " further on comes back unchanged.
std::string Sentence(std::string s) {
  if (s.rfind("the ", 0) == 0) s[0] = 'T';
  return s;
}

// Exactly one takes the first form; zero takes the second, as in "0 checks fail". It serves for
// nouns, pronouns and whole phrases as well as verbs. The returned pointer is one of the two
// arguments, so these must outlive its use; the callers here pass literals.
const char* Verb(std::size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// Leading zero units are left out but inner ones are kept: 3605 gives "1 h 0 min 5 s", 125 gives
// "2 min 5 s". The value must not be negative, since both tests for a larger unit would then fail
// and only the remainder would be printed; callers with a signed offset pass its absolute value.
std::string Duration(std::int64_t seconds) {
  const std::int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return fmt::format("{} h {} min {} s", h, m, s);
  if (m > 0) return fmt::format("{} min {} s", m, s);
  return fmt::format("{} s", s);
}

std::string Day(std::chrono::sys_seconds t) {
  // floor, unlike a plain duration cast, rounds towards the past, so t - day stays between zero
  // and one day even for times before 1970. For 86461 seconds after the epoch the day is the
  // second of January 1970 and the rest is 00:01:01.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(t - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// Gives a check the words a reader would know it by. Only three kinds have words of their own;
// every other kind is named by its endpoint. Several checks can therefore share one name, which
// Names relies on Distinct to fold.
std::string Name(const Facts& facts, const Check& c) {
  switch (c.kind) {
    case Kind::PublicIp: return "the public-address request";
    case Kind::Date: return fmt::format("the NTP query to {} 123/UDP", facts.NtpServer());
    case Kind::Regions: return "the regions request";
    default: return c.Endpoint();
  }
}

// Duplicates are removed after naming, not before: two different checks that read the same in the
// text are then listed once. The items are pointers that are followed without a test, so none of
// them may be null.
std::vector<std::string> Names(const Facts& facts, const Items& items) {
  std::vector<std::string> out;
  for (const auto* c : items) out.push_back(Name(facts, *c));
  return Distinct(out);
}

// Items that are not tests are passed over, and the result is deduplicated by its text: three
// hosts tried on TCP 443 and one on UDP 1194 give "TCP 443 and UDP 1194". Only the VpnUdp kind
// counts as UDP. Without any test among the items the result is empty.
std::string TransportPorts(const Items& items) {
  std::vector<std::string> out;
  for (const auto* c : items)
    if (c->IsTest()) out.push_back(fmt::format("{} {}", c->kind == Kind::VpnUdp ? "UDP" : "TCP", c->Port()));
  return JoinWords(Distinct(out));
}

// Unlike TransportPorts, this neither skips items nor folds repeats: there is one entry for each
// item, in the same order. It asks each for its port and host, so only checks for which these make
// sense in a firewall rule should be passed.
std::vector<std::string> AllowEach(const Items& items) {
  std::vector<std::string> out;
  for (const auto* c : items)
    out.push_back(fmt::format("{} to port {} of {}", c->kind == Kind::VpnUdp ? "UDP" : "TCP", c->Port(), c->Host()));
  return out;
}

// The result is either empty or a clause that starts with "; ", so a caller can append it to a
// sentence without testing it. AllDropped cuts those two characters off to make a sentence of the
// clause, so the prefix here and the substr there have to change together.
std::string SharedAddressClause(const Facts& facts, const Items& items) {
  // A DNS filter that answers blocked names with its block page's address
  // does that (as does one server for many names); another name server tells.
  const auto shared = facts.SharedAddressOf(items);
  if (!shared) return "";
  // The first shared host also serves as the example for the lookup, so a result from
  // SharedAddressOf must hold at least one host. A different address from the other name server is
  // what tells a filter from a server that really holds many names.
  return fmt::format("; {} all reached one address, {}: a DNS filter that answers blocked names with its block "
                     "page's address fits too (nslookup {} 1.1.1.1, another name server, giving another address "
                     "tells)",
                     JoinWords(shared->hosts), shared->address, shared->hosts.front());
}

// The host names come first, then an entry for each check that is not a test, worded through Name,
// as in "the name of the regions request". That keeps a failed lookup visible in the text for
// checks that are described by purpose.
std::vector<std::string> NamesLookedUp(const Facts& facts, const Items& items) {
  std::vector<std::string> out = Hosts(items);
  for (const auto* c : items)
    if (!c->IsTest()) out.push_back(fmt::format("the name of {}", Name(facts, *c)));
  return out;
}

std::string NameOutside(const std::string& domain) {
  for (const char* name : {"example.com", "example.org"}) {
    const std::string n = name;
    if (domain != n && !domain.ends_with("." + n)) return n;
  }
  return "example.net";
}

// ---- nothing answers ---------------------------------------------------------------

Said NoNetwork(const std::string& domain, bool lookups, bool refused) {
  // The two strings of a Said are the finding and then the advice, here and in the functions
  // below. The lookups flag chooses which evidence is quoted, failed lookups or silent
  // connections, and refused only has an effect when lookups is set. The advice is the same for
  // both, since either way the fault lies in the local link or its settings.
  return {lookups ? fmt::format("No name server answers (every lookup of {}'s names {}) and nothing else answers: this "
                                "computer has no working name server or network.",
                                domain, refused ? "is refused" : "goes unanswered")
                  : fmt::format("Nothing answers: no connection to any host of {}, to the public-address service or "
                                "to the NTP server gets any answer, not even a refusal.",
                                domain),
          "Give the device a working network: check the cable or Wi-Fi, the address and gateway this computer got "
          "(DHCP), and its name server."};
}

// For a network where names resolve but connections get only silence. The optional explanations
// are passed in ready made: internal lists the private addresses that names led to, and
// sharedAddress is the clause from SharedAddressClause or empty.
Said AllDropped(const std::string& domain, bool ntpAnswers, const std::string& transportPorts,
                const std::vector<std::string>& internal, const std::string& sharedAddress) {
  // Where the names led says more than the silence: internal addresses, or one address for all.
  std::string where;
  // At most one explanation is added, and internal addresses win when both are given. substr(2)
  // stays within range because the string was just found not to be empty and the clause starts
  // with two characters of joining text. Each form brings its own leading space and full stop.
  if (!internal.empty())
    where = fmt::format(" Every name led to a private address ({}): the name server may give this network's own "
                        "internal addresses for the cloud's names (split DNS), where nothing answers; the same lookup "
                        "with another name server (nslookup NAME 1.1.1.1) tells.",
                        JoinWords(internal));
  else if (!sharedAddress.empty())
    where = " " + Sentence(sharedAddress.substr(2)) + ".";
  // An answer from NTP proves that the link and the route out work, which leaves the firewall as
  // the cause; without it a missing route is named as well. The same flag decides whether UDP 123
  // joins the list of ports to allow, so finding and advice agree.
  return {(ntpAnswers
              ? fmt::format("Names resolve and NTP answers, but nothing else does: no connection to any host of {} or "
                            "to the public-address service gets any answer, not even a refusal. The link is up, and "
                            "the network's firewall drops everything else that goes out directly (as a network that "
                            "lets only a web proxy out does, or a guest network before its login page).",
                            domain)
              : fmt::format("Names resolve, but nothing else answers: no connection to any host of {}, to the "
                            "public-address service or to the NTP server gets any answer, not even a refusal. The "
                            "network has no route to the internet, or its firewall drops everything that goes out "
                            "directly (as a network that lets only a web proxy out does, or a guest network before "
                            "its login page).",
                            domain)) +
              where,
          fmt::format("Open a web page in a browser on this network and log in when a login page comes; otherwise "
                      "ask the network's administrator to let the device reach {} directly ({}{}); when a browser on "
                      "this network works only through a proxy, the device needs that direct access; when nothing "
                      "works in a browser either, check the gateway's internet link.",
                      domain, transportPorts, ntpAnswers ? "" : ", and UDP 123 for NTP")};
}

// A refusal is an answer, so the link itself works and the advice does not turn to cables or DHCP
// as it does in NoNetwork. UDP 123 is always in the list to allow, because this text is for runs
// where NTP was rejected too; AllDropped has to ask.
Said AllRejected(const std::string& domain, const std::string& transportPorts) {
  return {"Every check is refused or reset, and nothing passes: a firewall rejects all traffic (a guest network "
          "before its login page, or a default-reject policy).",
          fmt::format("Open a web page in a browser on this network and log in when a login page comes; otherwise "
                      "ask the network's administrator to allow the device's traffic to {} ({}, and UDP 123 for NTP).",
                      domain, transportPorts)};
}

// ---- this computer -----------------------------------------------------------------

Said LocalFirewall(const std::vector<std::string>& names) {
  // A permission error on sending comes from the local system before a packet leaves, so the
  // result says nothing about the path beyond it. That is why the advice names no host or port of
  // the network, whatever was blocked.
  return {fmt::format("This computer's own firewall blocks {}: the system refused to send (permission denied), so "
                      "nothing reached the network.",
                      JoinWords(names)),
          "Look at this computer, not the network: allow reachmark's outgoing connections in its firewall or "
          "security software (or run the check from a computer without such rules); these checks did not test the "
          "network."};
}

// ---- names -------------------------------------------------------------------------

Said DnsFiltering(const std::string& domain, const std::vector<std::string>& names, const std::vector<std::string>& hosts) {
  // The two lists have different uses: names fills the finding and decides its singular or plural,
  // while hosts goes into the advice as what to enter in a filter's allow list. hosts may be empty
  // when names is not, and then the advice speaks of "the names".
  return {fmt::format("{} {} to a sink address (0.0.0.0, :: or a loopback address), the answer of a DNS filter: the "
                      "device cannot reach {}.",
                      JoinWords(names), Verb(names.size(), "resolves", "resolve"), Verb(names.size(), "it", "them")),
          fmt::format("Allow {} (and the other names of {}) in the DNS filter or the firewall's DNS policy; a sink in "
                      "this computer's hosts file does the same.",
                      hosts.empty() ? "the names" : JoinWords(hosts), domain)};
}

// Covers three situations with two flags. allMissing is looked at first: a "no such host" for
// every lookup proves the name server is reachable. anyMissing then only separates a mixture of
// negative answers and silence from a server that gave no usable answer at all.
Said DnsFailureForEveryName(const std::string& domain, const std::vector<std::string>& names, bool allMissing,
                            bool anyMissing) {
  // The advice rests on a control lookup with the same server. NameOutside supplies its name,
  // because a name within the domain would also fail under a filter on that domain, and the test
  // could then not tell a filter from a broken upstream.
  return {allMissing
              ? fmt::format("The name server answers but resolves none of the cloud's names: every lookup ({}) says "
                            "there is no such host. Its forwarders fail, or it filters {}.",
                            JoinWords(names), domain)
              : fmt::format("No name of {} resolves ({}), while the network answers otherwise: the name server {}.",
                            domain, JoinWords(names),
                            anyMissing ? "fails (some names have no such host, others get no answer)"
                                       : "does not answer, or refuses the queries"),
          fmt::format("Look up a name outside {} (e.g. {}) with the same name server: when that fails too, its "
                      "forwarders (the upstream DNS) are down or it is unreachable; when it resolves, the name server "
                      "filters {}'s names. Or give the device another name server.",
                      domain, NameOutside(domain), domain)};
}

// missing holds names the server denied, unanswered holds names it left without an answer. At
// least one of them must have an entry, as the summary is built from its first part. evidence is
// what the advice prints, so the caller decides which names are worth looking up elsewhere.
Said DnsFailureForSomeNames(const std::string& domain, const std::vector<std::string>& missing,
                            const std::vector<std::string>& unanswered, const std::vector<std::string>& evidence,
                            bool domainResolves) {
  // A wrong or filtered domain is only claimed when every failure was a denial and no name of the
  // domain resolved. One unanswered lookup is enough to rule this out, since that name might well
  // exist. The test on missing also makes the later missing.front() valid.
  if (!domainResolves && !missing.empty() && unanswered.empty())
    // Not one record: the whole domain is unknown to the name server while other names resolve.
    return {fmt::format("No name of {} exists at the name server ({}) while names outside it resolve: {} is not the "
                        "cloud's domain (check -d), the cloud's zone is missing, or the name server filters {}'s "
                        "names.",
                        domain, JoinWords(missing), domain, domain),
            fmt::format("Check the domain given with -d; then look up {} from another network (a phone's hotspot): "
                        "when it fails there too, tell the cloud's operator; when it resolves there, this network's "
                        "name server filters {}.",
                        missing.front(), domain)};
  // Holds one or two parts, the denied names always ahead of the unanswered ones. If
  // domainResolves is false and names are missing, some were unanswered too, or the return above
  // would have been taken; the comparison is then with names outside the domain.
  std::vector<std::string> parts;
  if (!missing.empty())
    parts.push_back(fmt::format("{} {} not exist at the name server while {} resolve: the record may be missing on "
                                "the cloud's side, or the name server filters {}",
                                JoinWords(missing), Verb(missing.size(), "does", "do"),
                                domainResolves ? fmt::format("other names of {}", domain)
                                               : fmt::format("names outside {}", domain),
                                Verb(missing.size(), "it", "them")));
  if (!unanswered.empty())
    parts.push_back(fmt::format("the name server does not answer for {} while other names resolve: it drops or fails "
                                "these lookups",
                                JoinWords(unanswered)));
  // The parts are joined with a semicolon instead of JoinWords because each is a long clause with
  // commas of its own. The second part is only read when there are two.
  std::string summary = parts.size() == 1 ? parts[0] : parts[0] + "; " + parts[1];
  // Any denied name selects the advice to look it up from another network, even when other names
  // went unanswered, as that lookup can settle both. The advice about a silent name server is left
  // for runs without a single denial.
  return {Sentence(std::move(summary)) + ".",
          missing.empty()
              ? fmt::format("Ask the network's administrator why its name server does not answer for {} (a filter "
                            "that drops these queries, or a failing upstream), or give the device another name server.",
                            JoinWords(evidence))
              : fmt::format("Look up {} from another network (a phone's hotspot): when it fails there too, tell the "
                            "cloud's operator the record is missing; when it resolves there, this network's name "
                            "server fails or filters it.",
                            JoinWords(evidence))};
}

// ---- the clock ---------------------------------------------------------------------

Said ClockSkew(const std::string& ntpServer, std::int64_t seconds, const std::vector<std::string>& notYet,
               const std::vector<std::string>& expired, const std::vector<std::string>& otherDates,
               std::size_t explained, const std::vector<std::string>& hidden) {
  // A positive offset: the server is ahead, this clock is behind.
  std::string summary = fmt::format("This computer's clock is {} {} {}", Duration(std::llabs(seconds)),
                                    seconds > 0 ? "behind" : "ahead of", ntpServer);
  // explained counts the checks that fail because of this clock. When it is above zero, at least
  // one of the three lists must have an entry to fill the sentence. With an offset of 7500 seconds
  // and one host in notYet, the text says the clock is 2 h 5 min 0 s behind and that host's
  // certificate is not yet valid.
  if (explained > 0) {
    std::vector<std::string> parts;
    if (!notYet.empty())
      parts.push_back(fmt::format("the {} of {} {} not yet valid", Verb(notYet.size(), "certificate", "certificates"),
                                  JoinWords(notYet), Verb(notYet.size(), "is", "are")));
    if (!expired.empty())
      parts.push_back(fmt::format("the {} of {} {} expired", Verb(expired.size(), "certificate", "certificates"),
                                  JoinWords(expired), Verb(expired.size(), "has", "have")));
    // This list is for checks known to fail on dates without the text saying which end of the
    // validity was passed, so it cannot be merged with the two above.
    if (!otherDates.empty())
      parts.push_back(fmt::format("{} {} on a certificate's dates", JoinWords(otherDates),
                                  Verb(otherDates.size(), "fails", "fail")));
    // The count of explained checks chooses between "it is" and "they are", not the number of
    // parts: two hosts whose certificates have both expired form one part but still need the
    // plural.
    summary += fmt::format(": by its time {}, though by the right time {} valid, so these checks fail here (and on "
                           "any device with such a clock)",
                           JoinWords(parts), explained == 1 ? "it is" : "they are");
  }
  // The reverse case: these certificates pass here only because the clock is wrong, and would fail
  // on a correct device. The clause opens with a colon when it comes first and with a semicolon
  // when the explained failures have already used the colon, so the sentence has just one.
  if (!hidden.empty())
    summary += fmt::format("{} by the right time the certificate of {} is outside its validity, though it looks valid "
                           "here, so a device with a right clock refuses it",
                           explained == 0 ? ":" : ";", JoinWords(hidden));
  // Reached only when neither block above has added text, so this one can open with the colon
  // itself.
  if (explained == 0 && hidden.empty())
    // Every certificate verifies by this computer's clock: nothing here says which of the two clocks is wrong.
    summary += ": no check failed for it here, and nothing in this run tells which is wrong, this computer's clock "
               "or the NTP server's (a phone's clock, or another time source, tells); a device with a clock this far "
               "off refuses certificates near the start or end of their validity, and its time-limited logins fail";
  // Without a certificate to act as witness, either clock may be the wrong one, so the advice
  // starts with a comparison and covers both outcomes instead of telling the reader to set this
  // computer's clock.
  if (explained == 0 && hidden.empty())
    return {summary + ".",
            fmt::format("Compare this computer's clock with another time source (a phone): when this computer's is "
                        "wrong, set it right (let it reach an NTP server, UDP port 123) and run the check again; when it "
                        "is right, {} answers a wrong time, and devices that set their clocks from it will be off: "
                        "give them another NTP server.",
                        ntpServer)};
  // Here certificates on one side or the other speak for the NTP server's time, so the advice
  // takes this computer's clock as the wrong one. Running the check again matters because the date
  // failures would otherwise hide what remains.
  return {summary + ".",
          fmt::format("Set this computer's clock right (let it reach an NTP server, UDP port 123, e.g. {}) and run the "
                      "check again; make sure the network lets its devices reach NTP too.",
                      ntpServer)};
}

// ---- certificates ------------------------------------------------------------------

Said CaptivePortal(const std::vector<std::string>& hosts, const std::string& certificateFor, const std::string& issuer,
                   bool sameForAll, const std::optional<std::string>& publicIpRedirect,
                   const std::optional<std::string>& regionsRedirect) {
  // Collects up to three pieces of evidence: foreign certificates and the two redirects. Any one
  // of them is enough, so hosts may be empty, but with none the sentence would have no subject.
  // The caller must have seen at least one.
  std::vector<std::string> parts;
  if (!hosts.empty()) {
    // certificateFor and issuer describe a single certificate, so they are quoted only when all
    // hosts showed the same one. Otherwise the text says merely that the certificates do not fit.
    // With a single host the words "the same for all of them" are dropped, since there is nothing
    // to compare.
    if (sameForAll)
      parts.push_back(fmt::format("{} {} with a certificate for {} (issuer {}){} instead of {} own", JoinWords(hosts),
                                  Verb(hosts.size(), "answers", "answer"), certificateFor, issuer,
                                  hosts.size() > 1 ? ", the same for all of them," : "",
                                  Verb(hosts.size(), "its", "their")));
    else
      parts.push_back(fmt::format("{} {} with certificates that are not for {}, from a root that is not the cloud's",
                                  JoinWords(hosts), Verb(hosts.size(), "answers", "answer"),
                                  Verb(hosts.size(), "it", "them")));
  }
  if (publicIpRedirect)
    parts.push_back(fmt::format("the public-address request is redirected to {}", *publicIpRedirect));
  if (regionsRedirect) parts.push_back(fmt::format("the regions request is redirected to {}", *regionsRedirect));
  // The order of the parts decides the capital: if the redirects lead, Sentence raises the "the";
  // if a host name leads, it keeps its spelling.
  return {Sentence(JoinWords(parts)) + ": a login page or a proxy answers in the cloud's place.",
          "Open a web page in a browser on this network and log in or accept its terms; for the device, have its "
          "address (or MAC address) exempted from the login page."};
}

// The hosts come in two groups by whether this computer trusts the root they chain to, each with
// its own list of roots. someHostsOnly only affects the wording of the trusted group, leafOnly
// that of the unknown group, and regions has an effect only when refused has entries. At least one
// group must not be empty.
Said TlsInterception(const std::string& domain, const std::vector<std::string>& trusted,
                     const std::vector<std::string>& trustedRoots, const std::vector<std::string>& unknown,
                     const std::vector<std::string>& unknownRoots, bool leafOnly, const std::string& sharedAddress,
                     const std::vector<std::string>& refused, bool regions, bool someHostsOnly) {
  std::vector<std::string> parts;
  if (!trusted.empty())
    // A root this computer trusts that the build's public roots and this system's do not ship: one put into this
    // computer's store, as security software and company networks do for their TLS inspection.
    parts.push_back(fmt::format("the certificates of {} come from {}, a root this computer trusts that is neither the "
                                "cloud's nor a public one: TLS is inspected, most likely by this computer's own "
                                "antivirus or by its company's proxy, which put their root into this computer's "
                                "store; the device, which does not trust that root, fails behind such a proxy (the "
                                "same check from another computer on this network tells this computer's software "
                                "from the network's proxy){}",
                                JoinWords(trusted), JoinWords(trustedRoots),
                                someHostsOnly ? "; only some of the web hosts show that root, as a proxy that inspects "
                                                "some destinations does, or the cloud's server there has a certificate "
                                                "of it"
                                              : ""));
  // The names being right is what separates this from a login page. With leafOnly the server sent
  // no intermediate, so the root is only inferred and an incomplete chain is offered as the
  // alternative; with a fuller chain the alternative is a server that really uses another root.
  if (!unknown.empty())
    parts.push_back(fmt::format(
        "the certificates of {} are for the right names but chain to {}, a root that is neither the cloud's nor a "
        "public one: a firewall inspects TLS with a root this computer does not trust{}; the issuer's name, and the "
        "same check from another network, tell which",
        JoinWords(unknown), JoinWords(unknownRoots),
        leafOnly ? ", or the server sends its certificate without the intermediate that links it to its root"
                 : ", or the server sends a certificate of a root of its own"));
  // One or two parts, the trusted group first. As each part holds commas and semicolons, they are
  // joined here directly and not through JoinWords.
  std::string summary = parts.size() == 1 ? parts[0] : parts[0] + "; " + parts[1];
  // An inspecting proxy may complete the handshake and then refuse the request, so HTTP errors are
  // told along with the certificates. The clause starts with "; " as sharedAddress does, which
  // lets both follow the summary ahead of the full stop, and an empty one leaves no trace.
  const std::string answered =
      refused.empty()
          ? ""
          : fmt::format("; {} {} answered with an HTTP error status, which the inspecting proxy gives when it refuses "
                        "a request, or the cloud's service when it fails (the same check from another network "
                        "tells){}",
                        JoinWords(refused), Verb(refused.size(), "is", "are"),
                        regions ? ", so no VPN endpoint was tested" : "");
  // A root trusted here may belong to software on this very computer, so the first step is another
  // computer on the same network. With only untrusted roots the first step is another network,
  // which separates this network from the server. When both groups have entries, the advice for
  // the trusted one is given.
  return {Sentence(std::move(summary)) + sharedAddress + answered + ".",
          trusted.empty()
              ? fmt::format("Run the same check from another network (a phone's hotspot): when it passes there, exempt "
                            "{} and its subdomains from TLS inspection (SSL decryption) on this network's firewall or "
                            "proxy; when it fails there too, the server's own certificate is at fault: tell the "
                            "cloud's operator.",
                            domain)
              : fmt::format("Run the same check on another computer on this network: when it passes there, this "
                            "computer's security software inspects TLS and the device is not affected (exempt {} in "
                            "that software to test the network from here); when it fails there too, exempt {} and its "
                            "subdomains from TLS inspection (SSL decryption) on the network's firewall or proxy.",
                            domain, domain)};
}

namespace {

// A date failure whose edge lies inside an offset within the tolerance.
bool EdgeInsideOffset(const CertificateFault& f, bool clockKnown, bool clockOff, std::int64_t offsetSeconds) {
  // True only when the two clocks disagree about a date edge and the offset is small enough to be
  // tolerated. Say this clock is 90 s ahead and the certificate expired 30 s ago by it: NTP still
  // places it inside, so the result is true. A zero offset leaves no room for an edge between the
  // clocks.
  return f.kind == CertificateFault::Dates && clockKnown && !clockOff && offsetSeconds != 0 &&
         f.byNtp == Validity::Inside && (f.here == Validity::After || f.here == Validity::Before);
}

// What is wrong with a certificate, as its sentence says it after "the certificate of X".
std::string WhatIsWrong(const CertificateFault& f, bool clockKnown, bool clockOff, std::int64_t offsetSeconds,
                        bool many) {
  // CertificateFaults calls this twice, once in the singular to compare faults and once with the
  // final count to print them. The text must therefore depend on many only for its grammar.
  const char* is = many ? "are" : "is";
  const char* has = many ? "have" : "has";
  // An edge that lies inside an offset within the tolerance: by the NTP server's clock the
  // certificate is still (or already) valid, and the edge is at most the offset away.
  const std::string n = Duration(std::llabs(offsetSeconds));
  // Empty unless the edge lies between the clocks. The direction follows from the validity, not
  // from the sign of the offset: valid by NTP but expired here means this clock is ahead. In the
  // 90 s example 60 s remain by NTP, within the "at most 1 min 30 s" that is printed.
  const std::string within =
      !EdgeInsideOffset(f, clockKnown, clockOff, offsetSeconds) ? ""
      : f.here == Validity::After
          ? fmt::format(" by this computer's clock, {} ahead of NTP (within the tolerance): by the right time it is "
                        "still valid, for at most {} more",
                        n, n)
          : fmt::format(" by this computer's clock, {} behind NTP (within the tolerance): by the right time it is "
                        "valid already",
                        n);
  switch (f.kind) {
    case CertificateFault::Dates:
      // Without the certificate only the failed date check is known, not which end was passed, so
      // both are named.
      if (!f.certificateSeen) return fmt::format("{} expired or {} not yet valid", has, is);
      // A date is printed only when the validity says which edge was passed and that edge is
      // known; the optional must be tested before it is read. Whatever matches neither line falls
      // through to the general wording below.
      if (f.here == Validity::Before && f.notBefore)
        return fmt::format("{} not valid before {}{}", is, Day(*f.notBefore), within);
      if (f.here == Validity::After && f.expiry) return fmt::format("expired on {}{}", Day(*f.expiry), within);
      return fmt::format("{} expired or {} not yet valid", has, is);
    case CertificateFault::ForeignAtOneHost:
      // Two faults are told together, the wrong name and the untrusted root. The common name is
      // added only when there is one, which avoids empty brackets.
      return fmt::format("{} not for {}{} and {} to no root this computer trusts", is, f.host,
                         !f.commonName.empty() ? fmt::format(" (it is for {})", f.commonName) : "",
                         many ? "chain" : "chains");
    case CertificateFault::NotForTheNameAsked:
      return fmt::format("{} not for the name {} asked for", is, many ? "they" : "it");
    case CertificateFault::NotForHost:
      // The alternative names come before the common name because TLS clients match a host against
      // them when they are present, so they show best why this host was refused. With neither, the
      // sentence ends at the host.
      return fmt::format("{} not for {}{}", is, f.host,
                         !f.altNames.empty()      ? fmt::format(" (it names {})", JoinWords(f.altNames))
                         : !f.commonName.empty() ? fmt::format(" (it is for {})", f.commonName)
                                                 : "");
    case CertificateFault::NoIntermediate:
      // The issuer leading to a known root is what rules out inspection: an inspecting proxy would
      // sign with its own. Any value of missingRoot other than Cloud is worded as a public root.
      return fmt::format("{} without {} intermediate certificate (its issuer chains to {} root), an incomplete chain "
                         "rather than inspection",
                         many ? "come" : "comes", many ? "their" : "its",
                         f.missingRoot == RootKind::Cloud ? "the cloud's" : "a public");
    case CertificateFault::Unreadable: return fmt::format("{} missing or cannot be read", is);
    case CertificateFault::NotForServerName: return fmt::format("{} not for the server's name", is);
    case CertificateFault::NotTheCloudsRoot:
      return fmt::format("{} not verify against the cloud's root{}", many ? "do" : "does",
                         f.chainIssuer.empty() ? "" : fmt::format(" (its chain names {})", f.chainIssuer));
  }
  // The switch has no default, so a kind without a case of its own ends here with an empty text,
  // and its sentence would break off after the endpoints.
  return "";
}

}  // namespace

// The faults are first grouped by the wording of what is wrong, while flags about all of them are
// gathered. Then one remark about the clock is chosen, each group becomes a sentence, and the
// presence of a foreign root decides which of two findings is returned.
Said CertificateFaults(const std::vector<CertificateFault>& faults, bool clockKnown, bool clockOff,
                       std::int64_t offsetSeconds) {
  // The endpoints with each thing that is wrong, in the order first seen.
  std::vector<std::pair<std::vector<std::string>, std::string>> parts;
  // Entry i belongs to parts[i], as both are extended together. The pointers lead into the
  // caller's vector, which stays unchanged throughout, so they remain valid for the second call of
  // WhatIsWrong.
  std::vector<const CertificateFault*> groups;  // the first fault of each part
  bool dates = false;    // a fault on the certificates' dates
  bool undated = false;  // a verification failure whose dates are not known
  std::vector<std::string> foreign;  // OpenVPN servers whose chain names a root that is not the cloud's
  bool regions = false;
  for (const auto& f : faults) {
    dates = dates || f.kind == CertificateFault::Dates;
    // A failure against the cloud's root whose dates were never seen could still be a date
    // problem. It is remembered so that a clock known to be off can be mentioned as a possible
    // cause.
    undated = undated || (f.kind == CertificateFault::NotTheCloudsRoot && f.here == Validity::Unknown);
    if (f.foreignRoot || f.kind == CertificateFault::ForeignAtOneHost) foreign.push_back(f.host);
    regions = regions || f.regionsRequest;
    // The singular text is the key for grouping. If a:443 and b:443 expired at the same second,
    // they give equal texts and share one sentence; a difference in the expiry, or in a host named
    // within the text, makes two.
    const std::string what = WhatIsWrong(f, clockKnown, clockOff, offsetSeconds, false);
    auto at = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.second == what; });
    if (at == parts.end()) {
      parts.push_back({{f.endpoint}, what});
      groups.push_back(&f);
    } else {
      at->first.push_back(f.endpoint);
    }
  }
  // One such fault is enough to leave out the general clock remark for all, since that fault's own
  // text already gives the offset and what it means.
  const bool edges = std::any_of(faults.begin(), faults.end(), [&](const CertificateFault& f) {
    return EdgeInsideOffset(f, clockKnown, clockOff, offsetSeconds);
  });
  std::string clock;
  if (dates && edges) {
    // Said with the certificate: by either clock its edge is now, or minutes away.
  } else if (dates) {
    // The three cases must stay in this order, because clockOff means something only when the
    // clock could be compared. With the clock off, the text claims the certificate is outside its
    // dates by the right time as well, so failures that the offset alone explains belong in
    // ClockSkew and not here.
    if (!clockKnown)
      clock = ", unless this computer's clock is wrong (the date check failed, so it could not be told)";
    else if (clockOff)
      clock = ", by the right time too";
    else
      clock = ", with this computer's clock right";
  } else if (undated && clockOff) {
    clock = ", unless this computer's clock, which is off, is the cause (the certificate's dates were not seen)";
  }
  std::vector<std::string> sentences;
  // The wording is produced again from the group's first fault, now that the number of endpoints
  // is known, so "is not for" can become "are not for". Any fault of the group would do, as their
  // texts were equal.
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& endpoints = parts[i].first;
    const bool many = endpoints.size() > 1;
    sentences.push_back(fmt::format("the {} of {} {}", Verb(endpoints.size(), "certificate", "certificates"),
                                    JoinWords(endpoints),
                                    WhatIsWrong(*groups[i], clockKnown, clockOff, offsetSeconds, many)));
  }
  // The VPN endpoints come from the regions answer, so a certificate fault on that request also
  // explains why none of them appears in the results.
  const std::string noVpn = regions ? "; as the regions request fails with it, no VPN endpoint was tested" : "";
  // Faults are listed by endpoint but foreign roots by host, so a host with two faulty ports would
  // be named twice without this.
  foreign = Distinct(foreign);
  if (!foreign.empty())
    // The server's certificate is not the cloud's: the cloud's server with a certificate of another root, or another
    // server at that address, where the network sends it (its name server, or a route).
    return {fmt::format("{}{}: a fault on the cloud's side (its server there has a certificate of another root), or "
                        "this network sends the traffic for {} to another server (through its name server or a "
                        "route: a DNS filter's block page, a login page that lets other hosts through, a wrong "
                        "record), which answers with a certificate of its own{}.",
                        Sentence(JoinWords(sentences)), clock, JoinWords(foreign), noVpn),
            fmt::format("Run the same check from another network (a phone's hotspot): when {} fails there too, tell the "
                        "cloud's operator which certificate to reissue; when it passes there, this network sends {} to "
                        "another server: look up {} with another name server and check the network's routes.",
                        JoinWords(foreign), Verb(foreign.size(), "it", "them"), JoinWords(foreign))};
  // Reached when no certificate shows a foreign root. Dates, names or a missing intermediate are
  // then taken as the cloud's own mistakes, which is why the network is cleared here while the
  // finding above keeps both possibilities open.
  return {fmt::format("{}{}: a fault on the cloud's side, which the device refuses too{}.", Sentence(JoinWords(sentences)),
                      clock, noVpn),
          "Nothing on this network causes it: tell the cloud's operator which certificate to renew, reissue or "
          "complete with its intermediate (the same check from another network, such as a phone's hotspot, confirms "
          "it)."};
}

// ---- the regions service -------------------------------------------------------------

Said RegionsUnavailable(RegionsFailure how, const std::string& error) {
  // Handled apart because the request itself succeeded: there is no error to quote, and the error
  // argument plays no part. Both an empty answer from the cloud and one from a proxy fit, so the
  // advice compares with another network.
  if (how == RegionsFailure::EmptyList)
    return {"The regions request succeeds but lists no VPN region: no VPN endpoint was tested, and a device finds "
            "none to connect to. The cloud's regions service gives an empty list, or something on this network "
            "answers in its place (a proxy or filter that returns an empty page).",
            "Run the check again; when it stays, run it from another network (a phone's hotspot): an empty list "
            "there too is the cloud's to fix, so tell its operator; a full list there points at this network's proxy "
            "or filter."};
  // The last wording takes every remaining kind of failure, so a new value of RegionsFailure would
  // be reported as a failed handshake until it gets a branch here.
  const char* what = how == RegionsFailure::HttpStatus ? "the service answers with an HTTP error status"
                     : how == RegionsFailure::BadAnswer ? "its answer does not decode as a list of regions"
                     : how == RegionsFailure::TlsAlert  ? "its TLS handshake is answered with an alert"
                                                        : "its TLS handshake fails";
  // An alert may come from the cloud's server or from a filter that stops TLS by its name.
  const char* who = how == RegionsFailure::TlsAlert ? "; the cloud's server sent it, or a filter on the path that stops "
                                                      "TLS by its server name"
                                                    : "";
  // error goes into the brackets after the general wording, so it should be a short text without a
  // full stop. The remark about who sent an alert follows the brackets and is empty for other
  // failures.
  return {fmt::format("The regions request fails ({}: {}){}: the VPN regions could not be fetched, so no VPN "
                      "endpoint was tested.",
                      what, error, who),
          "Run the check again; when it stays, tell the cloud's operator that its regions service fails (the same "
          "check from another network, such as a phone's hotspot, shows whether this network is involved)."};
}

Said RegionsIncomplete(const std::vector<MissingEndpoint>& endpoints) {
  // One phrase per endpoint, such as "no port for the UDP endpoint of" and the region. An entry
  // with neither flag set would read as "no port", so only endpoints that really lack something
  // may be passed.
  std::vector<std::string> parts;
  for (const auto& e : endpoints)
    parts.push_back(fmt::format("{} for the {} of {}",
                                e.noHost && e.noPort ? "no host and no port" : e.noHost ? "no host" : "no port",
                                e.udp ? "UDP endpoint" : "TCP fallback", e.region));
  const std::size_t n = endpoints.size();
  // The finding clears this network on the strength of a verified TLS connection, which no box on
  // the path could have altered. It must therefore be used only when the regions answer arrived
  // over such a connection.
  return {fmt::format("The regions answer gives {}: {} not tested, and a device there cannot use {}. The cloud's "
                      "regions service sends an incomplete entry (its answer came over a connection that verified the "
                      "cloud's certificate: nothing on this network changed it).",
                      JoinWords(parts), Verb(n, "that endpoint was", "those endpoints were"), Verb(n, "it", "them")),
          fmt::format("Nothing on this network causes it: tell the cloud's operator that its regions answer gives {}.",
                      JoinWords(parts))};
}

Said RegionsBypassed() {
  // Nothing failed here, so the text is constant and takes no evidence. It limits what the run can
  // claim, so that passed checks are not read as proof that the VPN works.
  return {"The run did not ask for the VPN regions (-b): no VPN endpoint was tested, so this run says nothing of "
          "whether the device can open its VPN tunnel here.",
          "Run the check without -b to test the VPN endpoints too."};
}

// ---- TLS on the path --------------------------------------------------------------

Said MtuBlackhole(const std::vector<std::string>& small, int segmentSize, std::optional<int> normalSegmentSize,
                  const std::vector<std::string>& requests) {
  // What was measured: the segments of the stalled tries do not get through, small ones do; the limit lies between.
  const std::string large =
      normalSegmentSize ? fmt::format("{}-byte packets", *normalSegmentSize + 40) : std::string("full-size packets");
  // Adding 40 turns a TCP segment into a packet, 20 bytes each for the IPv4 and TCP headers
  // without options: 1200-byte segments travel in 1240-byte packets, and a normal 1460 gives 1500.
  // The advice clamps the MSS to the segment size itself, as that is the value shown to get
  // through, not necessarily the largest that would.
  return {fmt::format("TLS handshakes with {} stall once connected, again when tried at the normal size, and complete "
                      "with {}-byte segments: {} are dropped on the path while {}-byte ones get through (an MTU black "
                      "hole){}.",
                      JoinWords(small), segmentSize, large, segmentSize + 40,
                      requests.empty() ? ""
                                       : fmt::format("; {} {} out as a request behind such a path does",
                                                     JoinWords(requests), Verb(requests.size(), "times", "time"))),
          fmt::format("Let ICMP 'fragmentation needed' (type 3, code 4) through on the network's firewalls, or clamp "
                      "the TCP MSS on its router (e.g. to {}).",
                      segmentSize)};
}

Said TlsFiltering(const std::vector<std::pair<std::string, Cut>>& cuts, const std::vector<Alerted>& alerted,
                  bool allStalled, const std::vector<std::string>& unretried, bool everyWebHost,
                  const std::vector<std::string>& hosts) {
  // Holds one or two sentences: the handshakes that were cut or left silent, then those answered
  // with an alert. One of cuts and alerted must have an entry, as the summary reads the first
  // sentence. The other arguments only add possibilities or advice.
  std::vector<std::string> sentences;
  if (!cuts.empty()) {
    std::vector<std::string> parts;
    // Each endpoint carries its own manner of failure. Silence with small segments too matters
    // most, since it speaks against packets being dropped for their size; plain silence leaves
    // that open, and unretried takes it up below.
    for (const auto& [endpoint, cut] : cuts) {
      const char* how = cut == Cut::Cut                          ? "cut"
                        : cut == Cut::StalledWithSmallSegmentsToo ? "left unanswered, with small segments too"
                                                                  : "left unanswered";
      parts.push_back(fmt::format("{} ({})", endpoint, how));
    }
    std::string cutSentence = fmt::format(
        "TCP connects to {} but the TLS handshake stops after the ClientHello: a filter stops TLS by its server name "
        "(SNI filtering) or deep inspection",
        JoinWords(parts));
    // The innocent explanation differs with the evidence. Pure silence fits a server that accepts
    // and never serves, while even one cut connection among them points to something that closes
    // connections, such as a load balancer.
    if (allStalled)
      cutSentence += ", or the server accepts connections and never serves them (the same check from another network, "
                     "such as a phone's hotspot, tells which)";
    else
      cutSentence += ", or the servers (a load balancer in front of them) cut the connections themselves (the same "
                     "check from another network, such as a phone's hotspot, tells which)";
    sentences.push_back(std::move(cutSentence));
  }
  if (!alerted.empty()) {
    std::vector<std::string> parts;
    // The passing name at the same address is the control: the address and port are reachable, so
    // the server name is what differs between the two handshakes.
    for (const auto& a : alerted)
      parts.push_back(fmt::format("{} (while {} at the same address, {}, passes)", a.endpoint, a.passing, a.address));
    // The count of alerted endpoints governs every singular and plural in this sentence, so two
    // names refused at one address still read as "those addresses".
    sentences.push_back(fmt::format(
        "the TLS {} with {} {} answered with an alert: what answers at {} refuses {} server {} and serves others, a "
        "filter that stops TLS by its server name (SNI filtering), or the server itself, which has no service for "
        "{} (the same check from another network tells which)",
        Verb(alerted.size(), "handshake", "handshakes"), JoinWords(parts), Verb(alerted.size(), "is", "are"),
        Verb(alerted.size(), "that address", "those addresses"), Verb(alerted.size(), "this", "these"),
        Verb(alerted.size(), "name", "names"), Verb(alerted.size(), "it", "them")));
  }
  std::string summary = Sentence(sentences.size() == 1 ? sentences[0] : sentences[0] + "; " + sentences[1]);
  // For these endpoints the test that would rule out a size limit never ran, so the finding leaves
  // it open and says how to run it by hand, by lowering the computer's MTU.
  if (!unretried.empty())
    summary += fmt::format("; for {} the handshake could not be tried again with small segments, so a path that "
                           "drops large packets (an MTU black hole) fits too: lower this computer's MTU (e.g. to "
                           "1280) and run again, when it then passes it is the path",
                           JoinWords(unretried));
  std::string loginPage;
  // A filter aimed at the cloud would normally leave other web hosts alone, so losing all of them
  // also fits a login page. The test uses plain HTTP because such a page can answer that without a
  // certificate. Finding and advice are extended together.
  if (everyWebHost) {
    summary += "; every web host is cut, as a guest network's login page that stops HTTPS before login does too (a "
               "web page over plain HTTP, such as http://example.com, in a browser on this network tells: a login "
               "page comes)";
    loginPage = " When a login page comes, log in and run the check again.";
  }
  // Added only for alerts, because the sentence on cut handshakes already names the server as a
  // possible cause. This text and loginPage each start with a space, as they follow the full stop
  // of the advice.
  const std::string server = alerted.empty() ? ""
                                             : " When the same check fails from another network too, the server "
                                               "refuses these names: tell the cloud's operator.";
  return {summary + ".",
          fmt::format("Allow {} in the firewall's web filter or TLS inspection policy (SNI or URL categories).{}{}",
                      JoinWords(hosts), server, loginPage)};
}

// ---- OpenVPN ---------------------------------------------------------------------

Said UdpBlocked(const std::vector<std::string>& udp, const std::vector<std::string>& tcpWorks, bool ntpSilent,
                const std::string& ntpServer, const std::vector<std::string>& ports,
                const std::vector<std::string>& hosts, const std::vector<std::string>& otherHosts) {
  // A silent NTP server is a second UDP service without an answer, which supports the view that
  // UDP is dropped in general. The flag therefore adds NTP to the finding and port 123 to the rule
  // to allow.
  const std::string also = ntpSilent ? fmt::format(", nor does NTP ({} 123/UDP)", ntpServer) : "";
  std::string allow = fmt::format("Allow outgoing UDP to port {} of {}{}.", JoinWords(ports), JoinWords(hosts),
                                  ntpSilent ? fmt::format(", and to port 123 of {}", ntpServer) : "");
  // Working TCP proves the server is up only for its own host. UDP hosts that differ from the
  // working TCP hosts may simply be down, so they are named as an alternative; the clause is used
  // only in the branch where TCP works.
  const std::string down =
      otherHosts.empty() ? ""
                         : fmt::format(" (or {}, not the {} of the TCP endpoints that work, {} down)",
                                       JoinWords(otherHosts), Verb(otherHosts.size(), "host", "hosts"),
                                       Verb(otherHosts.size(), "is", "are"));
  // Both returns move allow, which is fine as only one of them runs.
  if (!tcpWorks.empty())
    return {fmt::format("OpenVPN over UDP gets no answer from {}{} while OpenVPN over TCP works ({}): UDP is dropped on "
                        "the way{}, and the device falls back to TCP, which is slower.",
                        JoinWords(udp), also, JoinWords(tcpWorks), down),
            std::move(allow)};
  // Without TCP there is no sign that the servers are up, so their being down is offered as a
  // cause unless NTP is silent too. The text says the regions list no TCP endpoint, so a TCP
  // endpoint that was tried and failed must not end up here.
  return {fmt::format("OpenVPN over UDP gets no answer from {}{}, and the regions list no TCP endpoint to fall back "
                      "to: {}, and the device cannot open its tunnel.",
                      JoinWords(udp), also,
                      ntpSilent ? "UDP is dropped on the way" : "UDP is dropped on the way, or the servers are down"),
          std::move(allow)};
}

Said OpenVPNFiltered(const std::vector<std::string>& tcp, Cut tcpHow, bool atReset, const std::vector<std::string>& udp,
                     const std::optional<std::string>& works, bool blackholeStall,
                     const std::vector<std::string>& hosts) {
  // The TCP part comes first, the UDP part second, and at least one list must have entries. In
  // both cases the server side gave some sign of life, an accepted connection or an answered
  // reset, which is what sets this apart from a blocked port.
  std::vector<std::string> parts;
  if (!tcp.empty()) {
    // tcpHow and atReset describe the TCP endpoints as a group, so endpoints that failed in
    // different ways or at different stages need separate calls.
    const char* how = tcpHow == Cut::Cut ? "cut" : "left unanswered";
    parts.push_back(fmt::format("{} {} the TCP connection, but the OpenVPN exchange is {} {}", JoinWords(tcp),
                                Verb(tcp.size(), "accepts", "accept"), how,
                                atReset ? "at the hard reset" : "before its TLS handshake completes"));
  }
  if (!udp.empty())
    parts.push_back(fmt::format("{} {} the hard reset over UDP, then {} the TLS handshake unanswered", JoinWords(udp),
                                Verb(udp.size(), "answers", "answer"), Verb(udp.size(), "leaves", "leave")));
  const std::string contrast = works ? fmt::format(" while {} works", *works) : "";
  // The first matching case wins: any UDP endpoint brings up large datagrams, even when TCP failed
  // as well, then a black hole already found on the path, then a TCP exchange that stalled past
  // the reset. A cut connection gets no such remark from the last case, because lost packets cause
  // silence and not a cut.
  const std::string largePackets =
      !udp.empty() ? ", or the path drops large datagrams (the server's certificates are the largest of the handshake)"
      : blackholeStall
          ? ", or the MTU black hole found on this path stalls the server's certificates, the handshake's largest "
            "packets"
      // Only past the hard reset: the reset's packets are small, the server's certificates large.
      : tcpHow == Cut::Stalled && !tcp.empty() && !atReset
          ? ", or the path drops large packets (the server's certificates are the handshake's largest, and an OpenVPN "
            "connection is not tried with small segments)"
          : "";
  return {fmt::format("{}{}: the firewall's traffic inspection stops OpenVPN, or a load balancer in front of the "
                      "server has no working back end{}.",
                      JoinWords(parts), contrast, largePackets),
          fmt::format("Run the same check from another network (a phone's hotspot): when it passes there, allow the "
                      "OpenVPN protocol (not only the port) to {} in the firewall's application control or intrusion "
                      "prevention; when it fails there too, tell the cloud's operator.",
                      JoinWords(hosts))};
}

// ---- endpoints and ports ---------------------------------------------------------------

Said EndpointDown(const std::vector<DownServer>& servers, const std::vector<std::string>& hosts) {
  // Each server gives one clause: what it is called, how it failed, on which ports, and what it is
  // compared with. The comparison makes the case, since the same ports or other VPN servers
  // answering shows that the network lets such traffic out.
  std::vector<std::string> parts;
  for (const auto& s : servers) {
    // A server known by a single host is named by it. One with several, as when a region uses
    // different names for UDP and TCP, is named by its region with the hosts in brackets, so that
    // it counts as one server.
    const std::string host =
        s.hosts.size() == 1 ? s.hosts[0] : fmt::format("the server of {} ({})", s.region, JoinWords(s.hosts));
    std::vector<std::string> ports;
    for (const auto& p : s.ports) ports.push_back(fmt::format("{}/{}", p.port, p.udp ? "UDP" : "TCP"));
    // allRefused is tested ahead of refusedToo, so "or is refused" appears only when some ports
    // were silent and others refused.
    parts.push_back(fmt::format("{} {} on every port it was tried on ({}) while {} answer", host,
                                s.allRefused   ? "is refused"
                                : s.refusedToo ? "gets no answer, or is refused,"
                                               : "gets no answer",
                                JoinWords(ports), s.vpnPeers ? "the other VPN servers" : "the same ports at other hosts"));
  }
  // Refused everywhere, the host answers (a reset is an answer): its services are down, or a filter rejects it.
  const bool allRefused =
      std::all_of(servers.begin(), servers.end(), [](const DownServer& s) { return s.allRefused; });
  // This counts servers, while the advice below counts hosts. One server with two host names thus
  // reads "its" in the finding and "they are" in the advice, so the two counts must not be
  // swapped.
  const bool one = parts.size() == 1;
  // Refusals everywhere mean something answers at the address, so the services are suspected and
  // not the machine. A single silent port at any server is enough to switch the whole finding to
  // the wording for a server that is down or blocked.
  return {JoinWords(parts) +
              (allRefused ? fmt::format(": {} services are down there, or a firewall rejects traffic to {}.",
                                        one ? "its" : "their", one ? "it" : "them")
                          : fmt::format(": {} down, or {} address is blocked on this network.", one ? "it is" : "they are",
                                        one ? "its" : "their")),
          fmt::format("Run the same check from another network (a phone's hotspot): when {} {} there too, {} down "
                      "(tell the cloud's operator); when {} there, ask the network's administrator to allow traffic "
                      "to {} {}.",
                      JoinWords(hosts), Verb(hosts.size(), "fails", "fail"), Verb(hosts.size(), "it is", "they are"),
                      Verb(hosts.size(), "it answers", "they answer"), Verb(hosts.size(), "its", "their"),
                      Verb(hosts.size(), "address", "addresses"))};
}

Said PortBlocked(const std::vector<BlockedPort>& ports, std::int64_t resentWhereAnswered,
                 const std::vector<std::string>& allow) {
  // Each port takes the first description that fits: rejected by a filter, reset twice, or silent.
  // The first two end with continue because the remarks about lost packets make sense only for
  // silence.
  std::vector<std::string> parts;
  for (const auto& p : ports) {
    if (p.filter) {
      // What is known of the sender decides the words. With the ICMP message its source, type and
      // code are quoted, and the reason given is either that it says "prohibited" or that it came
      // from an address other than the endpoint's. Without it only the system's own error is left
      // to report.
      const std::string who =
          p.icmp ? fmt::format("{} answers with ICMP type {} code {}{}", p.icmp->source, p.icmp->type, p.icmp->code,
                               p.icmp->prohibited ? ", administratively prohibited"
                                                  : ", from an address that is not the endpoint's")
                 : "the system reports it unreachable: a router or firewall on the path said no";
      parts.push_back(fmt::format("{} is rejected by a filter ({})", p.endpoint, who));
      continue;
    }
    // Who answers elsewhere: the same host on another port, or, for a region whose endpoints are two hosts, the
    // other host (then this one may be down).
    const std::string answers = p.sameHost ? fmt::format("{} answers", p.answering)
                                           : fmt::format("{}, the region's other endpoint on another host, answers",
                                                         p.answering);
    if (p.resetTwice) {
      // The second try rules out a passing fault, so a filter or the service itself remains. If
      // only another host answered, this host being down is added, as nothing has shown it to be
      // up.
      parts.push_back(fmt::format("{} is reset right after connect, on a second try too, while {}: a filter resets "
                                  "the port, or the service there resets every connection{}",
                                  p.endpoint, answers, p.sameHost ? "" : fmt::format(" (or {} is down)", p.host)));
      continue;
    }
    // Control packets sent again in handshakes that did succeed prove that the path loses some, so
    // silence on this port may be bad luck and not a block. The number is for the whole run and
    // goes with every silent port; 1 gives "1 control packet" and 3 gives "3 control packets".
    const std::string loss =
        resentWhereAnswered > 0
            ? fmt::format(", or the path lost its packets (the OpenVPN handshakes that were answered had to send {} "
                          "control {} again, so this path loses packets; a block fails on every run)",
                          resentWhereAnswered, resentWhereAnswered == 1 ? "packet" : "packets")
            : "";
    // An answer from the same host on another port proves the host is up, leaving the firewall as
    // the main suspect. An answer from the region's other host proves nothing about this one, so
    // it may also be down.
    if (p.sameHost)
      parts.push_back(fmt::format("{} gets no answer while {}, so a firewall drops the port{}", p.endpoint, answers, loss));
    else
      parts.push_back(fmt::format("{} gets no answer while {}: a firewall drops the port, or {} is down{}", p.endpoint,
                                  answers, p.host, loss));
  }
  // The rules to allow come ready worded in allow, in the form AllowEach builds, and need not
  // match the ports above one for one.
  return {Sentence(JoinWords(parts)) + ".",
          fmt::format("Allow outgoing {} in the network's firewall (when the same check passes from another network, "
                      "such as a phone's hotspot, the block is this network's).",
                      JoinWords(allow))};
}

Said EndpointRefused(const std::vector<std::string>& names, const std::vector<Refusal>& hows, bool fromEndpoint,
                     const std::string& sharedAddress, const std::vector<std::string>& allow) {
  // The kinds of refusal are worded one by one and folded with Distinct when printed: three resets
  // give "a TCP reset" once, while a mixture names each kind. hows describes the group, so its
  // entries are not tied to the names by position.
  std::vector<std::string> words;
  for (Refusal how : hows)
    words.push_back(how == Refusal::IcmpUnreachable       ? "an ICMP unreachable"
                    : how == Refusal::IcmpPortUnreachable ? "ICMP port unreachable"
                                                          : "a TCP reset");
  // A reply from the endpoint's own address still does not settle the matter, since a firewall can
  // reject in the name of the host it protects. Both causes therefore stay in the finding, and the
  // advice tells them apart from another network.
  return {fmt::format("{} {} the connection ({}{}): the service is down there, or a firewall rejects it; nothing in "
                      "this run tells which{}.",
                      JoinWords(names), Verb(names.size(), "refuses", "refuse"), JoinWords(Distinct(words)),
                      fromEndpoint ? " from the endpoint's own address" : "", sharedAddress),
          fmt::format("Run the same check from another network, such as a phone's hotspot: when it is refused there "
                      "too, the service is down (tell the cloud's operator); when it answers there, this network "
                      "rejects it: allow outgoing {}.",
                      JoinWords(allow))};
}

// ---- NTP -------------------------------------------------------------------------

Said NtpBlocked(const std::string& ntpServer, NtpFailure how, const std::optional<IcmpWords>& icmp) {
  // Each case of the switch sets the whole finding. A new value of NtpFailure without a case would
  // leave it empty above advice that still looks complete.
  std::string summary;
  switch (how) {
    case NtpFailure::Silent:
      // Silence gives no sender to quote, so icmp is not looked at here. The repeated query makes
      // a single lost packet an unlikely cause, which is why packet loss is not mentioned.
      summary = fmt::format("The NTP query to {} 123/UDP gets no answer, though it was asked again: UDP to port 123 "
                            "is dropped, or the server is down; devices cannot set their clocks.",
                            ntpServer);
      break;
    case NtpFailure::Filtered:
      // Here the rejection is put down to a filter outright. The ICMP details are optional, and
      // the sentence reads correctly without the brackets.
      summary = fmt::format(
          "The NTP query to {} 123/UDP is rejected by a filter{}: devices cannot set their clocks.", ntpServer,
          icmp ? fmt::format(" ({} answers with ICMP {}/{})", icmp->source, icmp->type, icmp->code) : "");
      break;
    case NtpFailure::Unreachable:
      // Unlike the filtered case this takes no side: a router without a route and a filter can
      // both send such a message, so both are named even when its source is known.
      summary = fmt::format(
          "The NTP query to {} 123/UDP is reported unreachable{}: a router says the server's host or network cannot "
          "be reached, or a filter rejects it; nothing in this run tells which, and devices cannot set their clocks.",
          ntpServer, icmp ? fmt::format(" ({} answers with ICMP {}/{})", icmp->source, icmp->type, icmp->code) : "");
      break;
    case NtpFailure::Refused:
      // A port unreachable message means the query got as far as something that could reject it,
      // so the choice is between a firewall and a host that runs no NTP service.
      summary = fmt::format("The NTP query to {} 123/UDP is refused (ICMP port unreachable): a firewall rejects NTP, "
                            "or nothing serves NTP there; devices cannot set their clocks.",
                            ntpServer);
      break;
  }
  // The advice is the same for every kind of failure: either open the port or give the devices a
  // server they can reach, which also helps when the server itself is down.
  return {summary, fmt::format("Allow outgoing UDP to port 123 of {} (or give the devices an NTP server they can "
                               "reach).",
                               ntpServer)};
}

// ---- what is left ---------------------------------------------------------------

Said Unexplained(std::size_t failed, const std::vector<std::string>& labels, bool regions) {
  // failed is the number of checks and governs the grammar; labels may be shorter when several
  // checks share one name, so its size must not be used instead. The regions remark accounts for
  // VPN endpoints that are absent from the labels.
  return {fmt::format("{} {} that no pattern of this network explains: {}; {} may be a one-off fault of the path or "
                      "the far side, or a fault these rules do not know{}.",
                      failed == 1 ? "One check failed" : fmt::format("{} checks failed", failed),
                      failed == 1 ? "in a way" : "in ways", JoinWords(labels), Verb(failed, "it", "they"),
                      regions ? "; as the regions request failed, no VPN endpoint was tested" : ""),
          "Run the check again; when the same checks fail again, run it with -v to see their errors, and from "
          "another network (a phone's hotspot) to see whether this network causes them."};
}

Said AllClear(const std::string& domain, bool bypassed) {
  // With the VPN left out, the text may claim only what ran, the web hosts and the broker. The
  // plain statement that the device can reach the domain is kept for runs that covered everything.
  if (bypassed)
    return {fmt::format("Every check that ran passed: this network lets the device reach the web hosts and the "
                        "broker of {}; its VPN was not tested.",
                        domain),
            "Nothing to change for what was tested."};
  return {fmt::format("Every check passed: this network lets the device reach {}.", domain), "Nothing to change."};
}

}  // namespace checker::diagnosis::texts
