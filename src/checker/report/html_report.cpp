// The HTML page of a run: what it reads of the record (ViewOf, the one place that does), then one
// function per part of the page, in page order.
//
// A new kind of evidence in the record (every address a check tried, the time each step took,
// the local network's facts) becomes a field of the view, filled in ViewOf, and a part of the page
// of its own, written only when the view has it.
#include "checker/report/html_report.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "checker/report/html_assets.hpp"
#include "checker/report/needs.hpp"
#include "checker/report/text_report.hpp"
#include "checker/report/time_text.hpp"
#include "shared/terminal_text.hpp"

namespace checker {

// The text is read once, one character at a time, so the ampersand of an entity just written is
// not escaped again. With both kinds of quote replaced, the result fits element text as well as a
// quoted attribute. Apply it once only: a second pass would turn "&lt;" into "&amp;lt;". Other
// characters, control characters included, go through unchanged; HtmlText deals with those first.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

using namespace std::chrono_literals;


// ---- what the page shows of the run ------------------------------------------------------------

enum class Verdict { Ok, Ko, Warn };

// One check of the run: the regions request, the public address, the clock or a region's test.
struct CheckView {
  // Made in this file ("c-regions", "c-public-ip", "c-date" or "c" and a number), so it goes into
  // attributes and links without escaping. Keep it to characters that need none.
  std::string id;     // the row's anchor
  std::string group;  // "cloud service", "clock", or the region's header without its colon
  std::string name;   // what was checked: an endpoint ("host 443/TCP") or the service's part
  // The key that ties a finding's evidence to this row: FindingsPart links an evidence string only
  // when it equals the label exactly.
  std::string label;  // how the diagnosis names it in its evidence
  // Starts as a failure, so a check whose verdict was never filled in cannot show as passed.
  Verdict verdict = Verdict::Ko;
  std::optional<std::string> failure;  // how it failed
  std::optional<std::string> stage;    // the step that did not complete
  std::optional<std::string> error;    // the error's text (from the network, in part)
  std::vector<std::string> details;    // what else it saw (network text, in part)
  // Counted from the start of the run, not a time of day: ChecksPart places the bar by it on an
  // axis that begins at 0.
  std::chrono::nanoseconds started{0};
  std::chrono::nanoseconds elapsed{0};
};

// A certificate a check was shown.
struct CertificateView {
  std::string checkId;
  std::string label;
  std::string subject;
  std::string commonName;
  std::string issuer;
  std::optional<std::chrono::sys_seconds> expiry;
  std::optional<ChainEnd> chainEnd;
  std::string store;  // who decided whether to trust it
  // Three states: valid for the host, not valid, or empty when the check did not say, in which
  // case the page writes nothing about it.
  std::optional<bool> matchesHost;
};

// The parts of the page take this view instead of the record. RenderHtmlReport keeps pointers to
// elements of checks, so that vector must not grow or be reordered once the view is built.
struct RunView {
  std::string domain;
  std::chrono::system_clock::time_point startedAt;
  std::chrono::nanoseconds duration{0};
  bool regionsRequested = false;
  std::vector<CheckView> checks;
  std::vector<CertificateView> certificates;
  std::vector<Need> needs;
  // The clock.
  std::string ntpServer;
  // At most one of offset and clockError is set: the clock record holds either a measured offset
  // or the error.
  std::optional<std::chrono::nanoseconds> offset;
  std::optional<std::string> clockError;
  // The public address.
  std::optional<std::string> publicAddress;
  // Set when the request was made and gave no usable address: the error's text, or a fixed
  // sentence if there was an answer but it did not count.
  std::optional<std::string> publicIpError;
  // Kept for a failed request too, as long as a connection has given a remote address.
  std::optional<std::string> publicIpRemote;
};

// Passes the absence of a code on as an empty optional, which leaves the Failure cell of the row
// blank.
std::optional<std::string> FailureText(const std::optional<FailureCode>& code) {
  if (!code) return std::nullopt;
  return std::string(FailureName(*code));
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new RootKind. The return after it serves a value outside the enumeration.
std::string RootText(RootKind kind) {
  switch (kind) {
    case RootKind::Cloud: return "the cloud's own root";
    case RootKind::Public: return "a public root";
    case RootKind::Other: return "another root this computer trusts (the device does not)";
    case RootKind::Unknown: return "not verified";
  }
  return "not verified";
}

// An empty store means that no store accepted the chain. Every value other than Windows is worded
// as OpenSSL, so a third store would need its own case here.
std::string StoreText(const std::optional<TrustStore>& store) {
  if (!store) return "none accepted the chain";
  return *store == TrustStore::Windows ? "Windows (CryptoAPI)" : "OpenSSL (system and cloud roots)";
}

// Gives for example "ICMPv6 type 1 code 4"; the " from " part is added only when the sender is
// known.
std::string IcmpText(const IcmpReport& icmp) {
  return fmt::format("ICMP{} type {} code {}{}{}", icmp.v6 ? "v6" : "", icmp.type, icmp.code,
                     icmp.source ? " from " : "", icmp.source ? icmp.source->to_string() : "");
}

// Builds the table row of one region test. The index has to be unique over the whole run because
// it becomes the row's anchor: index 7 gives "c7". Each detail is added only if the outcome holds
// it, and the order of the additions is the order on the page.
CheckView TestView(const Region& region, const ConnectivityTest& test, const ProbeOutcome& o, size_t index) {
  CheckView c;
  c.id = fmt::format("c{}", index);
  std::string header = RegionHeader(region);
  // The header is meant for a line of its own and may end in a colon. The test for empty comes
  // first because back() on an empty string is undefined.
  if (!header.empty() && header.back() == ':') header.pop_back();
  c.group = header;
  c.name = EndpointLabel(test);
  c.label = CheckLabel(region, test);
  // A region test is either passed or failed; the warning verdict is given only to the clock, in
  // ViewOf.
  c.verdict = o.result.ok ? Verdict::Ok : Verdict::Ko;
  c.failure = FailureText(o.Failure());
  if (o.stage) c.stage = std::string(StageName(*o.stage));
  if (o.result.error) c.error = o.result.error->Text();
  c.started = o.started;
  c.elapsed = o.elapsed;
  if (o.remoteAddress) c.details.push_back("to " + o.remoteAddress->Text());
  // get_if gives null when the facts are of another kind, so a check that is not HTTPS skips this.
  // An HTTPS check without TLS facts skips it too.
  if (const auto* https = std::get_if<HttpsFacts>(&o.facts); https != nullptr && https->tls)
    c.details.push_back(https->tls->version + " " + https->tls->cipher);
  if (const auto* vpn = std::get_if<OpenVPNFacts>(&o.facts)) {
    if (vpn->stageReached) c.details.push_back("reached " + std::string(StageName(*vpn->stageReached)));
    if (vpn->auth)
      c.details.push_back(*vpn->auth == PushAuth::Accepted ? "credentials accepted" : "credentials rejected");
  }
  if (o.icmp) c.details.push_back(IcmpText(*o.icmp));
  // Written only where small segments are supported; otherwise there was no second attempt to tell
  // about.
  if (o.smallSegments && o.smallSegments->supported)
    c.details.push_back(fmt::format("small TCP segments ({} bytes): {}", o.smallSegments->segmentSize,
                                    o.smallSegments->succeeded ? "handshake completed" : "handshake stalled too"));
  if (!SupportedTestType(test.Type)) c.details.push_back("no probe for type " + test.Type);
  return c;
}

// Copies the check's id and label, so that the certificate's row can link back to the check after
// the CheckView has been moved into the list.
void AddCertificate(RunView& view, const CheckView& check, const CertificateFacts& cert,
                    const std::optional<ChainEnd>& chainEnd, std::string store, std::optional<bool> matchesHost) {
  view.certificates.push_back(CertificateView{check.id, check.label, cert.subject, cert.commonName, cert.issuer,
                                              cert.expiry, chainEnd, std::move(store), matchesHost});
}

// Everything the page reads of the run record, and nothing else does.
RunView ViewOf(const RunRecord& run) {
  // The order in which checks are added below is the order of the rows in the Checks table:
  // regions list, public address, clock, then the tests region by region. A request the run did
  // not make adds no row.
  RunView view;
  view.domain = run.domain;
  view.startedAt = run.startedAt;
  view.duration = run.duration;
  view.regionsRequested = run.regionsRequest.has_value();

  if (run.regionsRequest) {
    const RequestRecord& request = *run.regionsRequest;
    CheckView c;
    c.id = "c-regions";
    c.group = "cloud service";
    c.name = "regions list (" + CloudServiceHost(run.domain) + " 443/TCP)";
    c.label = "regions";
    c.verdict = run.regionsError ? Verdict::Ko : Verdict::Ok;
    c.failure = FailureText(run.RegionsFailure());
    if (run.regionsError) c.error = run.regionsError->Text();
    c.started = request.started;
    c.elapsed = request.elapsed;
    if (request.remoteAddress) c.details.push_back("to " + request.remoteAddress->Text());
    if (request.redirectHost) c.details.push_back("redirected to " + *request.redirectHost);
    view.checks.push_back(std::move(c));
  }
  if (run.publicIp) {
    const PublicIpRecord& ip = *run.publicIp;
    CheckView c;
    c.id = "c-public-ip";
    c.group = "cloud service";
    c.name = "public address (" + CloudServiceHost(run.domain) + " 443/TCP)";
    c.label = "public ip";
    // There are three outcomes: a usable address, an error, and an answer that does not count as
    // Ok. The last has no error object, so its row carries a failure name at most, and the wording
    // for the reader is set further down in publicIpError.
    c.verdict = ip.Ok() ? Verdict::Ok : Verdict::Ko;
    c.failure = FailureText(ip.Failure());
    if (!ip.address) c.error = ip.address.error().Text();
    c.started = ip.request.started;
    c.elapsed = ip.request.elapsed;
    if (ip.request.remoteAddress) c.details.push_back("to " + ip.request.remoteAddress->Text());
    if (ip.request.redirectHost) c.details.push_back("redirected to " + *ip.request.redirectHost);
    view.checks.push_back(std::move(c));
    if (ip.Ok()) {
      std::string address = *ip.address;
      // Cuts line ends off the answer. In "abc\r\n" the last other character is at 2, so
      // everything from 3 on goes. If there were nothing but line ends, find_last_not_of would
      // give npos, npos + 1 wraps to 0, and the string becomes empty instead of the call throwing.
      address.erase(address.find_last_not_of("\r\n") + 1);
      view.publicAddress = std::move(address);
    } else if (!ip.address) {
      view.publicIpError = ip.address.error().Text();
    } else {
      view.publicIpError = "the service's answer was empty";
    }
    if (ip.request.remoteAddress) view.publicIpRemote = ip.request.remoteAddress->Text();
  }
  if (run.clock) {
    const ClockRecord& clock = *run.clock;
    CheckView c;
    c.id = "c-date";
    c.group = "clock";
    c.name = "NTP (" + clock.server + " 123/UDP)";
    c.label = "date";
    // A clock that answered but is too far off is a warning, not a failure; only a missing offset
    // gives KO. ClockAndAddressPart applies the same tolerance test, so the two badges agree.
    c.verdict = !clock.offset ? Verdict::Ko : ClockOutOfTolerance(*clock.offset) ? Verdict::Warn : Verdict::Ok;
    c.failure = FailureText(clock.Failure());
    if (!clock.offset) c.error = clock.offset.error().Text();
    c.started = clock.started;
    c.elapsed = clock.elapsed;
    if (clock.offset) c.details.push_back(fmt::format("offset {} s", OffsetSeconds(*clock.offset)));
    if (clock.icmp) c.details.push_back(IcmpText(*clock.icmp));
    view.checks.push_back(std::move(c));
    view.ntpServer = clock.server;
    if (clock.offset) view.offset = *clock.offset;
    else view.clockError = clock.offset.error().Text();
  }

  // Counts on across regions. Restarting it for each region would give several rows the id "c0",
  // and links would lead to the first of them.
  size_t index = 0;
  for (const auto& r : run.regions) {
    for (size_t i = 0; i < r.region.Tests.size(); ++i) {
      // Outcomes belong to tests by position: outcome i is that of Tests[i].
      const ProbeOutcome& o = r.Outcome(i);
      CheckView c = TestView(r.region, r.region.Tests[i], o, index++);
      // The certificate is added while c is still whole; push_back moves c away at the end of the
      // loop body, and its id and label could not be relied on after that.
      if (const auto* https = std::get_if<HttpsFacts>(&o.facts); https != nullptr && https->certificate)
        AddCertificate(view, c, *https->certificate, https->chainEnd, StoreText(https->trustStore),
                       https->certificateMatchesHost);
      // An OpenVPN check passes no host match, so the certificate's row makes no statement about
      // the host name.
      if (const auto* vpn = std::get_if<OpenVPNFacts>(&o.facts); vpn != nullptr && vpn->certificate)
        AddCertificate(view, c, *vpn->certificate, vpn->chainEnd, "built-in cloud root (OpenVPN)",
                       std::nullopt);
      view.checks.push_back(std::move(c));
    }
  }
  view.needs = DeviceNeeds(run);
  return view;
}

// ---- writing ------------------------------------------------------------------------------------

template <class... Args>
void Put(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  // Appends to the page in place, without a temporary string. Arguments are inserted as they are:
  // escaping is the caller's job, through HtmlText or HtmlEscape. A literal brace in a format must
  // be doubled, which is why the style sheet and the script are passed as arguments and not
  // written into a format.
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// Relies on the fixed layout of the RFC 3339 text: characters 0 to 9 are the date, 10 is the T,
// and 11 to 18 are the time. The milliseconds are dropped, not rounded.
std::string UtcText(std::chrono::sys_time<std::chrono::milliseconds> t) {
  std::string s = RFC3339(t);  // 2026-12-14T13:05:09.042Z
  return s.substr(0, 10) + " " + s.substr(11, 8) + " UTC";
}

// A moment as a <time> element: UTC in its text; with `local`, the script adds the viewer's time.
std::string TimeElement(std::chrono::system_clock::time_point t, bool local) {
  // Attribute and text are both made from this one value, so they name the same moment; floor
  // never moves it later than the real one.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  return fmt::format("<time{} datetime=\"{}\">{}</time>", local ? " data-local" : "", RFC3339(ms), UtcText(ms));
}

// Fractions of a millisecond are cut off. 999 ms gives "999 ms", 1500 ms gives "1.5 s", 60,000 ms
// gives "1 min" and 95,000 ms gives "1 min 35 s". From a minute up, the rest below a second is
// dropped.
std::string DurationText(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms < 60'000) return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
  if ((ms / 1000) % 60 == 0) return fmt::format("{} min", ms / 60'000);
  return fmt::format("{} min {} s", ms / 60'000, (ms / 1000) % 60);
}

// The sign is written by hand because the whole seconds alone would lose it: -250 ms divided by
// 1000 is 0, yet the text must be "-0.250 s". 1234 ms gives "+1.234 s". An offset that rounds to
// zero has no sign.
std::string OffsetText(std::chrono::nanoseconds offset) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(offset).count();
  if (ms == 0) return "0.000 s";
  return fmt::format("{}{}.{:03} s", ms < 0 ? "-" : "+", (ms < 0 ? -ms : ms) / 1000, (ms < 0 ? -ms : ms) % 1000);
}

// The word is used three ways: as the end of a badge's class (b-ok), as the end of a bar's class
// (r-ok) and as data-verdict of a check's row. Changing it changes all three.
const char* VerdictClass(Verdict v) { return v == Verdict::Ok ? "ok" : v == Verdict::Warn ? "warn" : "ko"; }
const char* VerdictWord(Verdict v) { return v == Verdict::Ok ? "OK" : v == Verdict::Warn ? "!!" : "KO"; }

std::string Badge(Verdict v) {
  return fmt::format("<span class=\"badge b-{}\">{}</span>", VerdictClass(v), VerdictWord(v));
}

// Any severity other than blocking and warning gets the green badge.
std::string_view SeverityBadgeClass(Severity s) {
  return s == Severity::Blocking ? "b-ko" : s == Severity::Warning ? "b-warn" : "b-ok";
}

// The mark is already HTML (an entity in two cases) and is written without escaping, so these
// strings must stay literals from WordsOf.
struct VerdictWords {
  const char* cssClass;
  const char* mark;
  const char* headline;
};

VerdictWords WordsOf(DeviceVerdict v) {
  switch (v) {
    case DeviceVerdict::Works: return {"v-works", "&#10003;", "The device works here"};
    case DeviceVerdict::WorksWorse: return {"v-worse", "!", "The device works here, but worse"};
    case DeviceVerdict::WillNotWork: return {"v-fails", "&#10007;", "The device will not work here"};
  }
  return {"v-none", "?", ""};
}

// Only 1 takes the singular; zero gives for example "0 warnings".
std::string Plural(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Opens main, which End closes, so each page needs both calls. The title is inserted as given and
// has to be escaped by the caller. The policy stands before the style sheet because a policy in a
// meta element applies only to what follows it.
void Head(std::string& out, std::string_view title, std::string_view policy, const PageContext& context) {
  Put(out,
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"generator\" content=\"Reachmark {}\">\n",
      HtmlEscape(policy), HtmlText(context.version));
  // Browsers read this number as seconds, so the count must be in seconds.
  if (context.refresh) Put(out, "<meta http-equiv=\"refresh\" content=\"{}\">\n", context.refresh->count());
  // The style sheet goes in raw: inside a style element entities are not decoded, and escaping
  // would damage the CSS.
  Put(out, "<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n<main>\n", title, html::kStyle);
}

void Links(std::string& out, const PageContext& context) {
  if (context.links.empty()) return;
  out += "<nav class=\"links\">";
  for (const auto& link : context.links)
    Put(out, "<a href=\"{}\">{}</a>", HtmlEscape(link.href), HtmlEscape(link.text));
  out += "</nav>\n";
}

// Shared by the report and the waiting page. Either sentence can stand alone; with neither a next
// run nor a reload, no empty paragraph is left behind.
void NextRunLine(std::string& out, const PageContext& context) {
  if (!context.nextRun && !context.refresh) return;
  out += "<p class=\"next\">";
  if (context.nextRun) Put(out, "Next run {}.", TimeElement(*context.nextRun, true));
  if (context.refresh)
    Put(out, "{}This page reloads itself every {}.", context.nextRun ? " " : "",
        DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(*context.refresh)));
  out += "</p>\n";
}

// ---- the parts of the page, in order --------------------------------------------------------

void VerdictPart(std::string& out, const RunView& run, const std::vector<const Finding*>& findings,
                 DeviceVerdict verdict, const PageContext& context) {
  const VerdictWords words = WordsOf(verdict);
  // Only blocking findings and warnings are counted; findings of other severities are still listed
  // in FindingsPart.
  size_t blocking = 0, warnings = 0;
  for (const Finding* f : findings) {
    if (f->severity == Severity::Blocking) ++blocking;
    if (f->severity == Severity::Warning) ++warnings;
  }
  // A warning does not count as passed: with 10 checks, 9 of them OK and the clock out of
  // tolerance, the line says "9 of 10 checks passed".
  const size_t passed = static_cast<size_t>(
      std::count_if(run.checks.begin(), run.checks.end(), [](const CheckView& c) { return c.verdict == Verdict::Ok; }));
  Put(out, "<header id=\"verdict\" class=\"verdict {}\" data-verdict=\"{}\">\n", words.cssClass,
      verdict == DeviceVerdict::Works ? "works" : verdict == DeviceVerdict::WorksWorse ? "worse" : "fails");
  Put(out, "<p class=\"kicker\">Reachmark report for <b>{}</b> &middot; {}</p>\n", HtmlText(run.domain),
      TimeElement(run.startedAt, true));
  Put(out, "<h1><span class=\"mark\" aria-hidden=\"true\">{}</span>{}</h1>\n", words.mark, words.headline);
  // Two blocking findings and one warning give "2 blocking findings, 1 warning"; the comma is
  // written only if something stands before it.
  std::string counts;
  if (blocking > 0) counts = Plural(blocking, "blocking finding", "blocking findings");
  if (warnings > 0) counts += (counts.empty() ? "" : ", ") + Plural(warnings, "warning", "warnings");
  if (counts.empty()) counts = "Nothing to act on";
  Put(out, "<p class=\"counts\">{} &middot; {} of {} checks passed</p>\n", counts, passed, run.checks.size());
  NextRunLine(out, context);
  out += "</header>\n";
  Links(out, context);
  out += "<nav class=\"toc\"><a href=\"#findings\">Findings</a><a href=\"#needs\">What the device needs</a>"
         "<a href=\"#checks\">Checks</a>";
  // Goes with the early return in CertificatesPart: without certificates there is no such section,
  // and the link would lead nowhere.
  if (!run.certificates.empty()) out += "<a href=\"#certificates\">Certificates</a>";
  out += "<a href=\"#clock\">Clock and address</a><a href=\"#about\">About this run</a></nav>\n";
}

void FindingsPart(std::string& out, const std::vector<const Finding*>& findings,
                  const std::map<std::string, const CheckView*>& byLabel) {
  out += "<section id=\"findings\">\n<h2>Findings</h2>\n";
  if (findings.empty()) out += "<p class=\"note\">The run was not diagnosed.</p>\n";
  for (const Finding* f : findings) {
    const std::string_view severity = SeverityName(f->severity);
    Put(out, "<article class=\"finding f-{}\" data-code=\"{}\">\n", severity, HtmlEscape(FindingName(f->code)));
    Put(out, "<h3><span class=\"badge {}\">{}</span> <code>{}</code></h3>\n", SeverityBadgeClass(f->severity),
        severity, HtmlText(FindingName(f->code)));
    Put(out, "<p class=\"summary\">{}</p>\n", HtmlText(f->summary));
    Put(out, "<p class=\"action\"><b>What to do:</b> {}</p>\n", HtmlText(f->action));
    if (!f->evidence.empty()) {
      out += "<p><b>Evidence:</b></p>\n<ul class=\"evidence\">";
      for (const auto& e : f->evidence) {
        // Evidence that is the label of a check becomes a link to its row with that check's badge.
        // Anything else is shown as plain text.
        const auto check = byLabel.find(e);
        if (check == byLabel.end()) {
          Put(out, "<li>{}</li>", HtmlText(e));
        } else {
          Put(out, "<li><a href=\"#{}\">{}</a> {}</li>", check->second->id, HtmlText(e), Badge(check->second->verdict));
        }
      }
      out += "</ul>\n";
    }
    out += "</article>\n";
  }
  out += "</section>\n";
}

// The result can hold a region's name and is not escaped: NeedsText escapes it for a terminal,
// NeedsPart for HTML.
std::string PurposeText(const Need& need) {
  switch (need.purpose) {
    case Purpose::CloudApi: return "cloud service (regions list, public address)";
    case Purpose::Time: return "time (NTP)";
    case Purpose::Web: return "web (HTTPS)";
    case Purpose::Broker: return "message broker";
    case Purpose::Vpn: return "VPN region " + need.region;
    case Purpose::Other: return "region " + need.region;
  }
  return "";
}

// Port 443 with "tcp" gives "443/TCP". Only a to z are changed, so the result does not depend on
// the locale.
std::string PortText(const Need& need) {
  std::string proto = need.proto;
  for (char& c : proto)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return fmt::format("{}/{}", need.port, proto);
}

// The needs as aligned plain text, for a firewall administrator's ticket.
std::string NeedsText(const RunView& run, const PageContext& context) {
  struct Row {
    std::string cells[5];
  };
  std::vector<Row> rows;
  // The headings are an ordinary first row, so they take part in the column widths. Cells must be
  // given in this order.
  rows.push_back({{"host", "port", "purpose", "addresses here", "result"}});
  for (const Need& n : run.needs) {
    std::string addresses;
    for (const auto& a : n.addresses) addresses += (addresses.empty() ? "" : " ") + a;
    // Cells are escaped before they are measured, so the widths below are those of the text that
    // is printed.
    rows.push_back({{shared::EscapeForTerminal(n.host), PortText(n), shared::EscapeForTerminal(PurposeText(n)),
                     addresses.empty() ? "not measured" : shared::EscapeForTerminal(addresses),
                     n.ok ? "passed" : "FAILED"}});
  }
  // Widths are in terminal columns, not bytes, so that names with characters of several bytes
  // still line up.
  size_t widths[5] = {};
  for (const Row& r : rows)
    for (size_t i = 0; i < 5; ++i) widths[i] = std::max(widths[i], shared::TerminalColumns(r.cells[i]));
  std::string text = fmt::format("Reachmark {}: what the device needs for {}, checked {}\n", context.version,
                                 shared::EscapeForTerminal(run.domain),
                                 UtcText(std::chrono::floor<std::chrono::milliseconds>(run.startedAt)));
  for (const Row& r : rows) {
    std::string line;
    for (size_t i = 0; i < 5; ++i) {
      line += r.cells[i];
      // Fills the cell to its column's width plus a gap of two: a cell of 4 in a column of 10 gets
      // 8 spaces. The subtraction cannot go below zero, since the width is the largest over these
      // same cells. The last column is not padded, which avoids spaces at the end of the line.
      if (i + 1 < 5) line.append(widths[i] - shared::TerminalColumns(r.cells[i]) + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

void NeedsPart(std::string& out, const RunView& run, const PageContext& context) {
  out += "<section id=\"needs\">\n<h2>What the device needs</h2>\n"
         "<p class=\"note\">Every host the device talks to, with the port and transport to allow and the "
         "addresses it had on this network (a name can have others elsewhere, or later).</p>\n"
         "<table class=\"cards needs\"><thead><tr><th class=\"w28\">Host</th><th class=\"w10\">Port</th>"
         "<th class=\"w24\">Purpose</th><th class=\"w22\">Addresses here</th><th class=\"w16\">Result</th></tr>"
         "</thead>\n<tbody>\n";
  for (const Need& n : run.needs) {
    Put(out, "<tr data-need=\"{} {}\">", HtmlText(n.host), PortText(n));
    Put(out, "<td data-label=\"Host\" class=\"mono wide\">{}</td><td data-label=\"Port\" class=\"num\">{}</td>",
        HtmlText(n.host), PortText(n));
    Put(out, "<td data-label=\"Purpose\">{}</td><td data-label=\"Addresses here\" class=\"mono\">",
        HtmlText(PurposeText(n)));
    if (n.addresses.empty()) out += "<span class=\"sub\">not measured</span>";
    // The break goes between addresses, not before the first.
    for (size_t i = 0; i < n.addresses.size(); ++i) Put(out, "{}{}", i ? "<br>" : "", HtmlText(n.addresses[i]));
    Put(out, "</td><td data-label=\"Result\">{}</td></tr>\n", Badge(n.ok ? Verdict::Ok : Verdict::Ko));
  }
  out += "</tbody></table>\n<h3 class=\"as-text\">As text</h3>\n<div id=\"copy-slot\"></div>\n";
  // HtmlEscape and not HtmlText: the cells have been through EscapeForTerminal already, and a
  // second pass would also meet the line breaks that form the rows.
  Put(out, "<pre class=\"copy\" id=\"needs-text\">{}</pre>\n</section>\n", HtmlEscape(NeedsText(run, context)));
}

void ChecksPart(std::string& out, const RunView& run) {
  // The axis covers the run and, if a check ended later than the recorded duration, that check
  // too. It is never zero, because permille divides by it.
  std::chrono::nanoseconds span = run.duration;
  for (const auto& c : run.checks) span = std::max(span, c.started + c.elapsed);
  if (span <= 0ns) span = 1ms;
  // Maps a time to the 1000 units of the bar's viewBox: in a span of 8 s, 2 s is 250.
  const auto permille = [&](std::chrono::nanoseconds d) {
    return static_cast<double>(d.count()) * 1000.0 / static_cast<double>(span.count());
  };
  out += "<section id=\"checks\">\n<h2>Checks</h2>\n"
         "<p class=\"note\">Every check of the run, in report order; the bar shows when it ran within the run.</p>\n";
  Put(out,
      "<table class=\"cards\"><thead><tr><th class=\"w24\">Check</th><th class=\"w10\">Verdict</th>"
      "<th class=\"w12\">Failure</th><th class=\"w10\">Time</th>"
      "<th class=\"w20 wf\"><span class=\"axis\"><span>0</span><span>{}</span></span></th>"
      "<th class=\"w24\">Details</th></tr></thead>\n<tbody>\n",
      DurationText(span));
  for (const CheckView& c : run.checks) {
    Put(out, "<tr id=\"{}\" data-check=\"{}\" data-verdict=\"{}\">", c.id, HtmlText(c.label), VerdictClass(c.verdict));
    Put(out, "<td data-label=\"Check\" class=\"wide\"><span class=\"sub\">{}</span><span class=\"mono name\">{}</span></td>",
        HtmlText(c.group), HtmlText(c.name));
    Put(out, "<td data-label=\"Verdict\" class=\"verdict-cell\">{}</td><td data-label=\"Failure\">", Badge(c.verdict));
    if (c.failure) Put(out, "<code>{}</code>", HtmlText(*c.failure));
    if (c.stage) Put(out, "<span class=\"sub\">at {}</span>", HtmlText(*c.stage));
    Put(out, "</td><td data-label=\"Time\" class=\"num\">{}<span class=\"sub\">from {}</span></td>",
        DurationText(c.elapsed), DurationText(c.started));
    // Keeps even the shortest check visible, 3 units wide. Limiting x to 997 leaves room for that
    // and keeps the upper bound of the next clamp at 3 or more; clamp is undefined if its bounds
    // cross. In a span of 8 s, a check from 6 s for 2 s gets x 750 and width 250, while one
    // starting at 7.999 s gets 997 and 3.
    const double x = std::clamp(permille(c.started), 0.0, 997.0);
    const double w = std::clamp(permille(c.elapsed), 3.0, 1000.0 - x);
    Put(out,
        "<td data-label=\"When\" class=\"wf wide\"><svg viewBox=\"0 0 1000 10\" preserveAspectRatio=\"none\" "
        "role=\"img\" aria-label=\"from {} for {}\"><rect class=\"r-{}\" x=\"{:.1f}\" y=\"1\" width=\"{:.1f}\" "
        "height=\"8\"/></svg></td>",
        DurationText(c.started), DurationText(c.elapsed), VerdictClass(c.verdict), x, w);
    out += "<td data-label=\"Details\" class=\"wide\">";
    if (c.error) Put(out, "<span class=\"bad error\">{}</span>", HtmlText(*c.error));
    for (const auto& d : c.details) Put(out, "<span class=\"sub\">{}</span>", HtmlText(d));
    out += "</td></tr>\n";
  }
  out += "</tbody></table>\n</section>\n";
}

// Compares with the time of the run, not with the present, so a stored page keeps saying what was
// true for the checks. The result is finished markup and must not be escaped again.
std::string ValidityText(const std::optional<std::chrono::sys_seconds>& expiry,
                         std::chrono::system_clock::time_point at) {
  if (!expiry) return "<span class=\"sub\">not given</span>";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*expiry - at).count();
  constexpr std::int64_t kDay = 24 * 60 * 60;
  // Days since expiry are rounded up and days left are rounded down, so neither reads better than
  // it is: expired 1 s ago gives "1 day", 86,401 s ago gives "2 days", and 172,799 s left gives "1
  // day left".
  std::string when;
  if (seconds < 0)
    when = fmt::format("<span class=\"sub bad\">expired {} before the run</span>",
                       Plural(static_cast<size_t>((-seconds + kDay - 1) / kDay), "day", "days"));
  else if (seconds < kDay)
    when = "<span class=\"sub bad\">less than a day left</span>";
  else
    when = fmt::format("<span class=\"sub\">{} left</span>", Plural(static_cast<size_t>(seconds / kDay), "day", "days"));
  return TimeElement(*expiry, false) + when;
}

void CertificatesPart(std::string& out, const RunView& run) {
  if (run.certificates.empty()) return;
  out += "<section id=\"certificates\">\n<h2>Certificates</h2>\n"
         "<p class=\"note\">The certificate each server showed, where its chain ended and which trust store "
         "decided.</p>\n"
         "<table class=\"cards\"><thead><tr><th class=\"w18\">Check</th><th class=\"w22\">Subject</th>"
         "<th class=\"w18\">Issuer</th><th class=\"w14\">Valid until</th><th class=\"w16\">Chain ends at</th>"
         "<th class=\"w12\">Trusted by</th></tr></thead>\n<tbody>\n";
  for (const CertificateView& c : run.certificates) {
    Put(out, "<tr data-certificate=\"{}\"><td data-label=\"Check\" class=\"wide\"><a href=\"#{}\">{}</a></td>", HtmlText(c.label),
        c.checkId, HtmlText(c.label));
    Put(out, "<td data-label=\"Subject\" class=\"mono subject wide\">{}", HtmlText(c.subject));
    if (!c.commonName.empty()) Put(out, "<span class=\"sub\">common name {}</span>", HtmlText(c.commonName));
    // Tests first whether there is a statement at all, then what it says; an empty value must not
    // read as "not valid".
    if (c.matchesHost)
      out += *c.matchesHost ? "<span class=\"sub\">valid for the host</span>"
                            : "<span class=\"sub bad\">not valid for the host</span>";
    Put(out, "</td><td data-label=\"Issuer\" class=\"mono issuer wide\">{}</td>", HtmlText(c.issuer));
    Put(out, "<td data-label=\"Valid until\" class=\"date\">{}</td>", ValidityText(c.expiry, run.startedAt));
    out += "<td data-label=\"Chain ends at\" class=\"wide\">";
    if (c.chainEnd)
      Put(out, "<span class=\"mono\">{}</span><span class=\"sub\">{}</span>", HtmlText(c.chainEnd->subject),
          RootText(c.chainEnd->root));
    else
      out += "<span class=\"sub\">not known</span>";
    Put(out, "</td><td data-label=\"Trusted by\">{}</td></tr>\n", HtmlText(c.store));
  }
  out += "</tbody></table>\n</section>\n";
}

void ClockAndAddressPart(std::string& out, const RunView& run) {
  out += "<section id=\"clock\">\n<h2>Clock and address</h2>\n<dl class=\"facts\">\n";
  if (run.offset) {
    Put(out, "<dt>Clock</dt><dd>{} {} against the NTP server (the device needs it within 5 minutes)</dd>\n",
        Badge(ClockOutOfTolerance(*run.offset) ? Verdict::Warn : Verdict::Ok), OffsetText(*run.offset));
  } else {
    Put(out, "<dt>Clock</dt><dd>{} no answer from the NTP server: <span class=\"bad\">{}</span></dd>\n",
        Badge(Verdict::Ko), HtmlText(run.clockError.value_or("")));
  }
  Put(out, "<dt>NTP server</dt><dd class=\"mono\">{}</dd>\n", HtmlText(run.ntpServer));
  // The id public-address exists only when the address is known, so whatever looks it up must
  // allow for its absence.
  if (run.publicAddress)
    Put(out, "<dt>Public address</dt><dd class=\"mono\" id=\"public-address\">{}</dd>\n", HtmlText(*run.publicAddress));
  else
    Put(out, "<dt>Public address</dt><dd>{} not known: <span class=\"bad\">{}</span></dd>\n", Badge(Verdict::Ko),
        HtmlText(run.publicIpError.value_or("")));
  if (run.publicIpRemote)
    Put(out, "<dt>Asked at</dt><dd class=\"mono\">{}</dd>\n", HtmlText(*run.publicIpRemote));
  out += "</dl>\n</section>\n";
}

void AboutPart(std::string& out, const RunView& run, const PageContext& context) {
  out += "<footer id=\"about\">\n<h2>About this run</h2>\n<dl class=\"facts\">\n";
  Put(out, "<dt>Checked</dt><dd>{}</dd>\n", TimeElement(run.startedAt, true));
  Put(out, "<dt>Took</dt><dd>{}</dd>\n", DurationText(run.duration));
  Put(out, "<dt>Domain</dt><dd class=\"mono\">{}</dd>\n", HtmlText(run.domain));
  if (!run.regionsRequested) out += "<dt>Regions</dt><dd>not asked for (--bypassregions)</dd>\n";
  // Names and values come from the caller of the renderer, so both are escaped; they appear in the
  // order the context holds them.
  for (const auto& [name, value] : context.labels)
    Put(out, "<dt>{}</dt><dd class=\"mono\">{}</dd>\n", HtmlText(name), HtmlText(value));
  Put(out, "<dt>Program</dt><dd>Reachmark {}</dd>\n", HtmlText(context.version));
  if (context.nextRun) Put(out, "<dt>Next run</dt><dd>{}</dd>\n", TimeElement(*context.nextRun, true));
  out += "</dl>\n</footer>\n";
}

// The flag must agree with the policy given to Head: a page with the script needs
// ContentSecurityPolicy(), and one without it uses kScriptlessPolicy.
void End(std::string& out, bool script) {
  out += "</main>\n";
  // The script must stand between the tags byte for byte, as the policy allows it by its hash: one
  // added line break or escaped character and the browser would refuse to run it. It comes after
  // main, so the elements it works on have been parsed.
  if (script) Put(out, "<script>{}</script>\n", html::kScript);
  out += "</body>\n</html>\n";
}

}  // namespace

// The worst finding decides. A blocking one ends the search at once; a warning is only remembered,
// as a blocking one may still follow. An empty list gives Works.
DeviceVerdict VerdictOf(const std::vector<Finding>& findings) {
  DeviceVerdict verdict = DeviceVerdict::Works;
  for (const Finding& f : findings) {
    if (f.severity == Severity::Blocking) return DeviceVerdict::WillNotWork;
    if (f.severity == Severity::Warning) verdict = DeviceVerdict::WorksWorse;
  }
  return verdict;
}

// Reads the record once into the view, prepares the order of the findings and the lookup by label,
// then writes the parts from top to bottom. The pointers in ordered and byLabel refer to findings
// and to run, which both outlive them.
std::string RenderHtmlReport(const RunRecord& record, const std::vector<Finding>& findings,
                             const PageContext& context) {
  const RunView run = ViewOf(record);
  // Blocking first, then warnings, then the rest, each in the diagnosis's order.
  std::vector<const Finding*> ordered;
  for (const Finding& f : findings) ordered.push_back(&f);
  // Relies on the order in which Severity declares its values: blocking must compare lowest, then
  // warning. The stable sort keeps findings of equal severity in the order they came in.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Finding* a, const Finding* b) { return a->severity < b->severity; });
  std::map<std::string, const CheckView*> byLabel;
  // try_emplace leaves an existing entry alone, so if two checks share a label, evidence links to
  // the earlier row.
  for (const CheckView& c : run.checks) byLabel.try_emplace(c.label, &c);

  const DeviceVerdict verdict = VerdictOf(findings);
  std::string out;
  // Only an estimate to save reallocations: 20 checks reserve 56,096 bytes, and a longer page
  // still grows as needed.
  out.reserve(4096 + run.checks.size() * 2600);
  // The domain is escaped here because Head writes the title as it is; escaping the whole title
  // would break the &middot; entity.
  Head(out, fmt::format("Reachmark: {} &middot; {}", HtmlText(run.domain), WordsOf(verdict).headline),
       html::ContentSecurityPolicy(), context);
  VerdictPart(out, run, ordered, verdict, context);
  FindingsPart(out, ordered, byLabel);
  NeedsPart(out, run, context);
  ChecksPart(out, run);
  CertificatesPart(out, run);
  ClockAndAddressPart(out, run);
  AboutPart(out, run, context);
  End(out, true);
  return out;
}

// A page for when there is no report to show. It has no script, so its next run stays in UTC, and
// data-verdict is "none", which sets it apart from a report. With a refresh in the context, the
// browser asks again by itself.
std::string RenderHtmlWaitingPage(std::string_view message, const PageContext& context) {
  std::string out;
  Head(out, "Reachmark", html::kScriptlessPolicy, context);
  Put(out, "<header id=\"verdict\" class=\"verdict v-none\" data-verdict=\"none\">\n<h1>{}</h1>\n",
      HtmlText(message));
  NextRunLine(out, context);
  out += "</header>\n";
  Links(out, context);
  Put(out, "<footer id=\"about\"><p>Reachmark {}</p></footer>\n", HtmlText(context.version));
  End(out, false);
  return out;
}

// The order matters: the terminal escaping runs first, so whatever it writes in place of a control
// character is escaped for HTML as well. This is the function for text that came from the network
// or the record.
std::string HtmlText(std::string_view text) { return HtmlEscape(shared::EscapeForTerminal(text)); }

}  // namespace checker
