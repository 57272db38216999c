// The HTML page of hand-made runs, read as markup: the verdict from the findings' severities,
// blocking findings first, every check, the allow-list, hostile network text written as text,
// nothing loaded from anywhere and a policy whose hash is the page's own script. (How a browser
// shows it is the end-to-end test's, tests/e2e/html.)
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "checker/report/diagnosis/diagnosis.hpp"
#include "checker/report/html_report.hpp"
#include "checker/report/needs.hpp"
#include "support/sample_runs.hpp"

namespace checker {
namespace {

using namespace std::chrono_literals;

// The version is fixed because the copyable allow-list prints it in its heading, which one test
// compares in full. Refresh, next run, links and labels keep their defaults, and a test that needs
// them sets them on its own copy.
PageContext Context() {
  PageContext context;
  context.version = "1.3.1";
  return context;
}

// Renders the sample's findings exactly as they stand in the sample, so a test that changes the
// run and wants matching findings has to diagnose again before calling this.
std::string Page(const testsupport::SampleRun& sample, const PageContext& context = Context()) {
  return RenderHtmlReport(sample.run, sample.findings, context);
}

// Matches don't overlap, because each search resumes behind the previous hit. The searched string
// must not be empty: the position would then never advance and the loop would not end.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The value of attribute `name` of every element that has it, in page order.
std::vector<std::string> Attributes(const std::string& page, const std::string& name) {
  std::vector<std::string> values;
  // The leading space makes the name match from its start, so asking for "code" does not pick up
  // "data-code". The name goes into the pattern unescaped and must hold no regex metacharacters.
  // Values come back as written in the page, with entities such as &lt; still encoded.
  const std::regex attribute(" " + name + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), attribute); it != std::sregex_iterator(); ++it)
    values.push_back((*it)[1]);
  return values;
}

// Walks the string one sequence at a time: the lead byte gives the length, and the bytes after it
// must be continuation bytes. An empty string is valid.
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte select the length: 0xe2 >> 4 is 0xe, so three bytes follow as
    // one sequence, and 0xc3 >> 5 is 0x6, so two. A stray continuation byte such as 0x82, or 0xff,
    // fits no case and gives 0.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // A sequence cut off by the end of the string fails here, which also keeps the loop below from
    // reading past the end.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

// The worst severity present decides, whatever else is in the list: a warning next to an info
// still means "worse", and a warning next to a blocking finding means "fails". No findings at all
// counts as working.
TEST(HtmlReport, TheVerdictComesFromTheFindingsSeverities) {
  struct Case {
    std::vector<Severity> severities;
    DeviceVerdict verdict;
    std::string attribute;
    std::string headline;
  };
  const Case cases[] = {
      {{Severity::Info}, DeviceVerdict::Works, "works", "The device works here"},
      {{}, DeviceVerdict::Works, "works", "The device works here"},
      {{Severity::Warning}, DeviceVerdict::WorksWorse, "worse", "The device works here, but worse"},
      {{Severity::Warning, Severity::Info}, DeviceVerdict::WorksWorse, "worse", "The device works here, but worse"},
      {{Severity::Warning, Severity::Blocking}, DeviceVerdict::WillNotWork, "fails", "The device will not work here"},
      {{Severity::Blocking}, DeviceVerdict::WillNotWork, "fails", "The device will not work here"},
  };
  for (const auto& c : cases) {
    auto sample = testsupport::HealthyRun();
    sample.findings.clear();
    // The code and texts are the same for each finding, so only the severity can make the cases
    // differ.
    for (const Severity s : c.severities) sample.findings.push_back(Finding{FindingCode::Unexplained, s, "s", {}, "a"});
    EXPECT_EQ(VerdictOf(sample.findings), c.verdict);
    const std::string page = Page(sample);
    // The page's own verdict is the first data-verdict attribute; those of the single checks come
    // after it.
    EXPECT_EQ(Attributes(page, "data-verdict").front(), c.attribute);
    // The verdict comes first: the first heading of the page is its headline.
    const auto h1 = page.find("<h1>");
    // Has to stop the test on failure, since substr below would throw for a position of npos.
    ASSERT_NE(h1, std::string::npos);
    EXPECT_LT(h1, page.find("<h2>"));
    // Including the closing tag makes the match exact: without it, "The device works here" would
    // also be found in "The device works here, but worse".
    EXPECT_NE(page.find(c.headline + "</h1>", h1), std::string::npos) << page.substr(h1, 200);
  }
}

TEST(HtmlReport, BlockingFindingsFirstThenWarningsEachInTheDiagnosisOrder) {
  auto sample = testsupport::HealthyRun();
  // The severities are interleaved on purpose. Sorting must move b1 and b2 to the front and the
  // info to the end, yet keep b1 before b2 and w1 before w2, as they were given.
  sample.findings = {Finding{FindingCode::UdpBlocked, Severity::Warning, "w1", {}, "a"},
                     Finding{FindingCode::DnsFailure, Severity::Blocking, "b1", {}, "a"},
                     Finding{FindingCode::AllClear, Severity::Info, "i1", {}, "a"},
                     Finding{FindingCode::PortBlocked, Severity::Blocking, "b2", {}, "a"},
                     Finding{FindingCode::NtpBlocked, Severity::Warning, "w2", {}, "a"}};
  const std::vector<std::string> expected = {"dns_failure", "port_blocked", "udp_blocked", "ntp_blocked", "all_clear"};
  EXPECT_EQ(Attributes(Page(sample), "data-code"), expected);
}

TEST(HtmlReport, EveryCheckWithItsVerdictAndTheEvidenceLinksToIt) {
  auto sample = testsupport::SkewedRun();
  // With a request record present the page gets a "regions" row, which is expected first below.
  sample.run.regionsRequest = RequestRecord{};
  // Diagnosed afresh because the run was just changed and the evidence must name checks of this
  // run.
  sample.findings = Diagnose(sample.run);
  const std::string page = Page(sample);
  // Three fixed checks come first, so the region tests start at index 3, in the order of the run's
  // regions and their tests.
  std::vector<std::string> expected = {"regions", "public ip", "date"};
  for (const auto& r : sample.run.regions)
    for (const auto& t : r.region.Tests) expected.push_back(CheckLabel(r.region, t));
  EXPECT_EQ(Attributes(page, "data-check"), expected);
  std::vector<std::string> verdicts = Attributes(page, "data-verdict");
  // Once this is gone, verdicts[i] belongs to expected[i].
  verdicts.erase(verdicts.begin());  // the page's own
  ASSERT_EQ(verdicts.size(), expected.size());
  EXPECT_EQ(verdicts[0], "ok");    // regions
  EXPECT_EQ(verdicts[1], "ok");    // public ip
  EXPECT_EQ(verdicts[2], "warn");  // the clock 4000 s behind
  EXPECT_EQ(verdicts[4], "ko");    // the certificate that failed on its dates
  // One "warn" and one "ko" are the two exceptions. With 12 checks that leaves 10, the same figure
  // as in the sentence the page prints.
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), "ok"), static_cast<long>(expected.size() - 2));
  EXPECT_NE(page.find("10 of 12 checks passed"), std::string::npos);
  // Every finding's evidence links to the rows of its checks.
  std::map<std::string, std::string> ids = {{"regions", "c-regions"}, {"public ip", "c-public-ip"}, {"date", "c-date"}};
  // Region tests are numbered through from 0 across the regions: expected[3] has the id c0 and
  // expected[4], the failed certificate, has c1.
  for (size_t i = 3; i < expected.size(); ++i) ids[expected[i]] = "c" + std::to_string(i - 3);
  size_t links = 0;
  for (const Finding& f : sample.findings)
    for (const std::string& e : f.evidence) {
      // Stops at an unknown label; otherwise ids[e] would quietly insert an empty id and the next
      // check would look for a link to "#c"-less nothing.
      ASSERT_TRUE(ids.count(e)) << e;
      EXPECT_NE(page.find("<a href=\"#" + ids[e] + "\">" + e + "</a>"), std::string::npos) << e;
      ++links;
    }
  EXPECT_GE(links, 2u);  // the clock and the failed certificate
  // The expired certificate, counted from the run's start.
  EXPECT_NE(page.find("expired 1 day before the run"), std::string::npos);
  // A clock that is behind is shown with a plus sign: the amount to add to reach the server's
  // time.
  EXPECT_NE(page.find("+4000.000 s against the NTP server"), std::string::npos);
}

TEST(HtmlReport, TheAllowListHasOneRowPerNeedAndTheSameAsText) {
  const auto sample = testsupport::HealthyRun();
  const std::string page = Page(sample);
  std::vector<std::string> expected;
  for (const Need& n : DeviceNeeds(sample.run)) {
    // Anything that is not "udp" is expected to be shown as TCP.
    std::string proto = n.proto == "udp" ? "UDP" : "TCP";
    expected.push_back(n.host + " " + std::to_string(n.port) + "/" + proto);
  }
  EXPECT_EQ(Attributes(page, "data-need"), expected);
  // The text block: a heading, the column names, then one line per need with its columns aligned.
  const std::smatch block = [&] {
    // The match holds iterators into the page, not copies, so it stays usable after the lambda
    // returns only because the page outlives it.
    std::smatch m;
    std::regex_search(page, m, std::regex("<pre class=\"copy\" id=\"needs-text\">([^<]*)</pre>"));
    return m;
  }();
  ASSERT_FALSE(block.empty());
  const std::string text = block[1];
  std::vector<std::string> lines;
  // A line counts only when a newline ends it, so the size check below also requires the last
  // need's line to be terminated.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  // Two extra lines for the heading and the column names; need number n, counted from 0, is
  // therefore lines[n + 2].
  ASSERT_EQ(lines.size(), expected.size() + 2);
  EXPECT_EQ(lines[0], "Reachmark 1.3.1: what the device needs for example.com, checked 2026-12-14 13:05:09 UTC");
  EXPECT_TRUE(lines[1].starts_with("host ")) << lines[1];
  const size_t port = lines[1].find("port"), purpose = lines[1].find("purpose"),
               addresses = lines[1].find("addresses here"), result = lines[1].find("result");
  // The offsets must rise, as their unsigned differences become the column widths below.
  ASSERT_LT(port, purpose);
  ASSERT_LT(purpose, addresses);
  ASSERT_LT(addresses, result);
  EXPECT_TRUE(lines[2].starts_with("app.example.com ")) << lines[2];
  // Cuts a line at the offsets taken from the column names, so a cell that is not aligned under
  // its name comes out wrong and fails the comparison.
  const auto columns = [&](const std::string& line) {
    return std::vector<std::string>{line.substr(port, purpose - port), line.substr(purpose, addresses - purpose),
                                    line.substr(addresses, result - addresses), line.substr(result)};
  };
  const auto trimmed = [](std::vector<std::string> cells) {
    // For a cell of spaces only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole cell is erased.
    for (auto& c : cells) c.erase(c.find_last_not_of(' ') + 1);
    return cells;
  };
  EXPECT_EQ(trimmed(columns(lines[3])), (std::vector<std::string>{"123/UDP", "time (NTP)", "not measured", "passed"}));
  EXPECT_EQ(trimmed(columns(lines.back())),
            (std::vector<std::string>{"443/TCP", "VPN region us", "192.0.2.10", "passed"}));
}

TEST(HtmlReport, NetworkTextIsWrittenAsTextEverywhere) {
  const auto sample = testsupport::HostileRun();
  const std::string page = Page(sample);
  // The page's one script, and no element the hostile text would have made.
  EXPECT_EQ(Count(page, "<script"), 1u);
  EXPECT_EQ(Count(page, "</script>"), 1u);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("</table>&"), std::string::npos);
  const std::string escaped =
      "&lt;script&gt;window.pwned=1&lt;/script&gt;&lt;img src=x onerror=&quot;window.pwned=2&quot;&gt;"
      "&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;&amp;amp;&#39;";
  // Ties the literal to the function, so the searches below look for the real escaped form. The
  // text already contains an entity, whose ampersand is escaped again: &amp; becomes &amp;amp;.
  EXPECT_EQ(HtmlText(testsupport::kHostileText), escaped);
  // In the certificate's subject, common name and issuer, the region's name, the host, the error.
  EXPECT_NE(page.find("CN=" + escaped + "<span class=\"sub\">common name " + escaped + "</span>"), std::string::npos);
  EXPECT_NE(page.find("O=" + escaped + "</td>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"bad error\">no answer: " + escaped + "</span>"), std::string::npos);
  EXPECT_NE(page.find("VPN region " + escaped), std::string::npos);
  // Inside an attribute the escaped quotes matter most, because a raw one would end the value
  // early.
  EXPECT_NE(page.find("data-check=\"vpn " + escaped + " vpn-" + escaped + ".example.com 1194/UDP\""), std::string::npos);

  // Control characters and bytes that are not UTF-8 (the failing run's region name) are written
  // out visibly, and the page stays UTF-8.
  const std::string failing = Page(testsupport::FailingRun());
  EXPECT_TRUE(ValidUtf8(failing));
  // 0xff can't start a sequence and 0xc3 lacks its continuation byte before "(", so both are
  // spelled out; the valid three-byte euro sign behind them stays as it is.
  EXPECT_NE(failing.find("we&quot;ird\\na\\nme\\xff\\xc3( \xe2\x82\xac"), std::string::npos);
}

TEST(HtmlReport, LoadsNothingAndItsPolicyAllowsOnlyItsOwnScript) {
  for (const auto& sample : {testsupport::HealthyRun(), testsupport::FailingRun(), testsupport::HostileRun()}) {
    const std::string page = Page(sample);
    // Nothing that would fetch: no external script, style sheet, image, frame, font or import.
    for (const char* fetches : {"<link", "<img", "<iframe", "<object", "<embed", "url(", "@import", "http://", "https://"})
      EXPECT_EQ(page.find(fetches), std::string::npos) << sample.name << ": " << fetches;
    // No element with a src attribute (attribute values, where network text may say " src=", left out).
    const std::string markup = std::regex_replace(page, std::regex("\"[^\"]*\""), "\"\"");
    EXPECT_FALSE(std::regex_search(markup, std::regex("<[^<>]*\\ssrc="))) << sample.name;
    // A SHA-256 digest has 32 bytes, which is 44 characters in base64. The quotes around the
    // policy's keywords are matched as &#39; because the attribute is written escaped.
    const std::regex policy("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src &#39;none&#39;; "
                            "style-src &#39;unsafe-inline&#39;; script-src &#39;sha256-([A-Za-z0-9+/=]{44})&#39;; "
                            "base-uri &#39;none&#39;; form-action &#39;none&#39;\">");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, policy)) << page.substr(0, 600);
    // Before anything the policy governs.
    EXPECT_LT(static_cast<size_t>(m.position(0)), page.find("<style>"));
    // The hash is the script's, byte for byte.
    const size_t open = page.find("<script>") + 8;
    const std::string script = page.substr(open, page.find("</script>") - open);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(script.data(), script.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
    // Room for the 44 characters and the terminating NUL that EVP_EncodeBlock adds; its return
    // value leaves the NUL out.
    std::array<unsigned char, 64> base64{};
    const int n = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(size));
    EXPECT_EQ(m[1], std::string(reinterpret_cast<const char*>(base64.data()), static_cast<size_t>(n)));
  }
}

TEST(HtmlReport, TheExportersContextRefreshesNamesTheNextRunAndLinks) {
  const auto sample = testsupport::HealthyRun();
  const std::string single = Page(sample);
  EXPECT_EQ(single.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_EQ(single.find("Next run"), std::string::npos);

  PageContext context = Context();
  context.refresh = 120s;
  // The sample starts at 13:05:09.042, so the next run is at 13:07:09.042. The datetime attribute
  // keeps the milliseconds while the visible text stops at seconds.
  context.nextRun = sample.run.startedAt + 120s;
  context.links = {{"/metrics", "Metrics"}, {"/report.json", "Last report (JSON)"}};
  context.labels = {{"site", "Depot <7>"}, {"room", "B2"}};
  const std::string served = Page(sample, context);
  EXPECT_NE(served.find("<meta http-equiv=\"refresh\" content=\"120\">"), std::string::npos);
  EXPECT_NE(served.find("Next run <time data-local datetime=\"2026-12-14T13:07:09.042Z\">2026-12-14 13:07:09 UTC</time>"),
            std::string::npos);
  EXPECT_NE(served.find("<a href=\"/metrics\">Metrics</a><a href=\"/report.json\">Last report (JSON)</a>"),
            std::string::npos);
  EXPECT_NE(served.find("<dt>site</dt><dd class=\"mono\">Depot &lt;7&gt;</dd>\n<dt>room</dt>"), std::string::npos);
  // The run's time in UTC, for the script to add the viewer's.
  EXPECT_NE(served.find("<time data-local datetime=\"2026-12-14T13:05:09.042Z\">2026-12-14 13:05:09 UTC</time>"),
            std::string::npos);
}

TEST(HtmlReport, TheWaitingPageHasNoScriptAndReloads) {
  PageContext context = Context();
  context.refresh = 5s;
  context.links = {{"/metrics", "Metrics"}};
  const std::string page = RenderHtmlWaitingPage("No run has completed <yet>.", context);
  EXPECT_NE(page.find("<h1>No run has completed &lt;yet&gt;.</h1>"), std::string::npos);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
  // Without a script there is nothing to hash, so the policy forbids scripts altogether. Reloading
  // still works, as the meta refresh needs none.
  EXPECT_NE(page.find("script-src &#39;none&#39;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/metrics\">Metrics</a>"), std::string::npos);
}

TEST(HtmlReport, HtmlText) {
  EXPECT_EQ(HtmlText("plain Zürich"), "plain Zürich");
  EXPECT_EQ(HtmlText("<&>\"'"), "&lt;&amp;&gt;&quot;&#39;");
  EXPECT_EQ(HtmlText(""), "");
  // Beyond the markup characters, control characters and invalid bytes become visible escapes: the
  // ESC byte turns into \x1b, 0xff into \xff and the newline into \n.
  EXPECT_EQ(HtmlText("a\x1b[31m<b>\xff\n"), "a\\x1b[31m&lt;b&gt;\\xff\\n");
}

TEST(HtmlReport, HtmlEscape) {
  EXPECT_EQ(HtmlEscape("plain Zürich"), "plain Zürich");
  // The ampersands of the entities it produces are not escaped a second time.
  EXPECT_EQ(HtmlEscape("<&>\"'"), "&lt;&amp;&gt;&quot;&#39;");
  EXPECT_EQ(HtmlEscape(""), "");
}

}  // namespace
}  // namespace checker
