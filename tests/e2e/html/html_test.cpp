// The HTML report in a real browser: headless Chromium (support/browser.hpp) loads the page that
// the real reachmark wrote with --html in the end-to-end environment, at a desktop and a phone
// width, and the page that a hand-made run with hostile network text gives. What it asserts is
// what a reader gets: every check with its verdict as the JSON document of the same run has it,
// the allow-list's rows equal to the run's endpoints, the verdict on the first screen, nothing
// wider than the screen, the page's one script run under its policy, text from the network shown
// as text, and no request to anything but the page itself. The exporter's "/" is the same page
// for its last run, reloading itself at the run interval. It takes screenshots and a print to
// PDF; with REACHMARK_HTML_SHOTS=FOLDER it keeps them there for a person to look at.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "checker/report/html_report.hpp"
#include "support/browser.hpp"
#include "support/e2e_env.hpp"
#include "support/loopback_http.hpp"
#include "support/process.hpp"
#include "support/sample_runs.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::Browser;
using testsupport::E2EEnv;
using testsupport::Viewport;

// The organisation of the intermediate CA behind the second fixed web host: markup, as a hostile
// or careless issuer could write it (the certificate's subject is this organisation, and its
// common name this and " Issuing CA"; OpenSSL's -subj wants the slash escaped).
constexpr const char* kHostileOrganisationSubj = "<img src=x onerror=alert(1)><script>alert(2)<\\/script>";

const Viewport kDesktop{1280, 800, false};
const Viewport kPhone{390, 844, true};

// Where the pictures go for a person, when REACHMARK_HTML_SHOTS names a folder.
void Keep(const std::string& name, const std::string& bytes) {
  const char* folder = std::getenv("REACHMARK_HTML_SHOTS");
  if (folder == nullptr || *folder == '\0') return;
  std::filesystem::create_directories(folder);
  std::ofstream(std::filesystem::path(folder) / name, std::ios::binary) << bytes;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A JavaScript string literal of `text`.
std::string Literal(const std::string& text) { return Json(text).dump(); }

// The checks the page must show, "name verdict", from the JSON document of a run that asked for
// the regions.
std::vector<std::string> ExpectedChecks(const Json& doc) {
  std::vector<std::string> checks;
  const std::string service = "(app." + doc["domain"].get<std::string>() + " 443/TCP)";
  checks.push_back("regions list " + service + (doc["regions_error"].is_null() ? " OK" : " KO"));
  checks.push_back("public address " + service + (doc["public_ip"]["ok"].get<bool>() ? " OK" : " KO"));
  const std::string clock = doc["clock"]["verdict"];
  checks.push_back("NTP (" + doc["clock"]["server"].get<std::string>() + " 123/UDP) " +
                   (clock == "ok" ? "OK" : clock == "error" ? "KO" : "!!"));
  for (const auto& region : doc["regions"])
    for (const auto& t : region["tests"])
      checks.push_back(fmt::format("{} {}/{} {}", t["host"].get<std::string>(), t["port"].get<int>(), Upper(t["proto"]),
                                   t["ok"].get<bool>() ? "OK" : "KO"));
  return checks;
}

// How the run labels its checks (the findings' evidence): "regions", "public ip", "date", then
// each test as its region's header and endpoint.
std::vector<std::string> ExpectedLabels(const Json& doc) {
  std::vector<std::string> labels = {"regions", "public ip", "date"};
  for (const auto& region : doc["regions"]) {
    std::string header = region["header"];
    header.pop_back();  // its colon
    for (const auto& t : region["tests"])
      labels.push_back(fmt::format("{} {} {}/{}", header, t["host"].get<std::string>(), t["port"].get<int>(),
                                   Upper(t["proto"])));
  }
  return labels;
}

// The endpoints the run dialled, "host port/PROTO": the cloud's service, the NTP server and every
// test, each once.
std::set<std::string> ExpectedEndpoints(const Json& doc) {
  std::set<std::string> endpoints = {"app." + doc["domain"].get<std::string>() + " 443/TCP",
                                     doc["clock"]["server"].get<std::string>() + " 123/UDP"};
  for (const auto& region : doc["regions"])
    for (const auto& t : region["tests"])
      endpoints.insert(fmt::format("{} {}/{}", t["host"].get<std::string>(), t["port"].get<int>(), Upper(t["proto"])));
  return endpoints;
}

// What the page shows, read from the rendered DOM (innerText: what is on screen).
const char* const kReadPage = R"js((() => {
  const text = e => e ? e.innerText.trim() : null;
  const checks = [...document.querySelectorAll('#checks tbody tr')].map(
      r => text(r.querySelector('.name')) + ' ' + text(r.querySelector('.verdict-cell')));
  const labels = [...document.querySelectorAll('#checks tbody tr')].map(r => r.dataset.check);
  const needs = [...document.querySelectorAll('#needs tbody tr')].map(r => [...r.cells].map(text));
  const verdict = document.getElementById('verdict').getBoundingClientRect();
  // Boxes whose content is wider than they are and spills out (a scroller scrolls instead).
  const spilled = [...document.querySelectorAll('main *')].filter(e => {
    const style = getComputedStyle(e);
    return style.display !== 'none' && style.overflowX === 'visible' && e.clientWidth > 0 &&
        e.scrollWidth > e.clientWidth + 1;
  }).map(e => e.tagName + '.' + e.className + ': ' + e.textContent.slice(0, 80));
  return {
    headline: text(document.querySelector('#verdict h1')),
    checks, labels, needs, spilled,
    refresh: (document.querySelector('meta[http-equiv=refresh]') || {}).content || null,
    nextRun: (document.querySelector('.next time') || {}).dateTime || null,
    links: [...document.querySelectorAll('nav.links a')].map(a => a.getAttribute('href')),
    verdictTop: verdict.top, verdictBottom: verdict.bottom,
    viewportWidth: innerWidth, viewportHeight: innerHeight,
    pageWidth: document.documentElement.scrollWidth,
    scripts: document.scripts.length, images: document.images.length,
    timesToLocalise: document.querySelectorAll('time[data-local]').length,
    localTimes: [...document.querySelectorAll('.local')].map(e => e.textContent),
    copyButton: text(document.querySelector('#copy-slot button')),
    copyText: document.getElementById('needs-text').textContent,
    pwned: typeof window.pwned,
  };
})())js";

// The layout a reader meets at `viewport`: the verdict whole on the first screen, nothing wider
// than the screen, the script run (the local times in the zone the browser was given).
void ExpectReadableLayout(const Json& page, const Viewport& viewport) {
  EXPECT_EQ(page["viewportWidth"], viewport.width);
  EXPECT_GE(page["verdictTop"].get<double>(), 0);
  EXPECT_LE(page["verdictBottom"].get<double>(), page["viewportHeight"].get<double>()) << page["verdictBottom"];
  EXPECT_LE(page["pageWidth"].get<int>(), viewport.width);
  EXPECT_EQ(page["spilled"], Json::array()) << page["spilled"].dump(1);
  EXPECT_EQ(page["scripts"], 1);
  EXPECT_EQ(page["images"], 0);
  ASSERT_GE(page["timesToLocalise"].get<int>(), 2);  // the verdict's and the run's
  ASSERT_EQ(page["localTimes"].size(), page["timesToLocalise"].get<size_t>());
  for (const auto& local : page["localTimes"]) EXPECT_NE(local.get<std::string>().find("GMT+5:45"), std::string::npos) << local;
  EXPECT_EQ(page["copyButton"], "Copy the list as text");
}

// Nothing loaded but `url` itself, and nothing the console complained of (a policy that blocked
// the script would say so there).
void ExpectOnlyThePage(const Browser& browser, const std::string& url) {
  EXPECT_EQ(browser.Requests(), std::vector<std::string>{url});
  EXPECT_EQ(browser.Console(), std::vector<std::string>{});
}

class HtmlReport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto browser = Browser::Start(dir_.Path());
    ASSERT_TRUE(browser) << browser.error().Text();
    browser_ = std::move(*browser);
  }

  // Loads `url` at `viewport` in Kathmandu's time zone (UTC+5:45, which no machine's clock has by
  // chance) and reads it.
  Json Load(const std::string& url, const Viewport& viewport) {
    auto opened = browser_->Open(url, viewport, "Asia/Kathmandu");
    EXPECT_TRUE(opened) << opened.error().Text() << "\n" << browser_->Log();
    if (!opened) return Json();
    auto page = browser_->Evaluate(kReadPage);
    EXPECT_TRUE(page) << page.error().Text();
    return page ? *page : Json();
  }

  // Screenshots of the first screen and of the whole page, kept as <name>-first.png and
  // <name>-whole.png; both as wide as the viewport.
  void Shoot(const std::string& name, const Viewport& viewport) {
    for (const bool whole : {false, true}) {
      auto png = browser_->Screenshot(whole);
      ASSERT_TRUE(png) << png.error().Text();
      const auto [width, height] = testsupport::PngSize(*png);
      EXPECT_EQ(width, viewport.width);
      if (whole) {
        EXPECT_GT(height, viewport.height);
      } else {
        EXPECT_EQ(height, viewport.height);
      }
      Keep(name + (whole ? "-whole.png" : "-first.png"), *png);
    }
  }

  testsupport::TempDir dir_{"reachmark-html-"};
  std::unique_ptr<Browser> browser_;
};

TEST_F(HtmlReport, TheProgramsPageFromAFileAtBothWidthsAndOnPaper) {
  testsupport::E2EEnvOptions options;
  options.webHostBIssuerOrganisation = kHostileOrganisationSubj;
  auto env = E2EEnv::Up(options);
  ASSERT_TRUE(env) << env.error().Text();
  const auto path = dir_.Path() / "report.html";
  auto run = (*env)->RunReachmark({"--json", "--html", path.string(), "-d", (*env)->Domain()});
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_EQ(run->exit_status, 0) << run->output << run->error_output;
  const Json doc = Json::parse(run->output);
  const std::string url = "file://" + path.string();

  // The issuer's name as the run recorded it (backslashes before < and >, as distinguished names
  // are written), which the page must show as it is.
  std::string hostileIssuer;
  for (const auto& region : doc["regions"])
    for (const auto& t : region["tests"])
      if (t["host"] == E2EEnv::WebHostB()) hostileIssuer = t["certificate"]["issuer"];
  ASSERT_NE(hostileIssuer.find("<script\\>alert(2)"), std::string::npos) << hostileIssuer;

  for (const auto& [name, viewport] : {std::pair{"file-desktop", kDesktop}, std::pair{"file-phone", kPhone}}) {
    SCOPED_TRACE(name);
    const Json page = Load(url, viewport);
    ASSERT_TRUE(page.is_object());
    EXPECT_EQ(page["headline"], "\xe2\x9c\x93The device works here");
    EXPECT_EQ(page["checks"], Json(ExpectedChecks(doc))) << page["checks"].dump(1);
    EXPECT_EQ(page["labels"], Json(ExpectedLabels(doc)));
    std::set<std::string> rows;
    for (const auto& row : page["needs"]) {
      rows.insert(row[0].get<std::string>() + " " + row[1].get<std::string>());
      EXPECT_EQ(row[4], "OK") << row.dump();
    }
    EXPECT_EQ(rows, ExpectedEndpoints(doc));
    EXPECT_EQ(page["needs"].size(), rows.size());  // each once
    ExpectReadableLayout(page, viewport);
    EXPECT_EQ(page["pwned"], "undefined");
    // The certificate's issuer, markup and all, is text on the page.
    const std::string label = "https " + E2EEnv::WebHostB() + " 443/TCP";
    auto issuer = browser_->Evaluate("[...document.querySelectorAll('#certificates tbody tr')].find(r => "
                                     "r.dataset.certificate === " + Literal(label) + ").querySelector('.issuer').innerText");
    ASSERT_TRUE(issuer) << issuer.error().Text();
    EXPECT_EQ(*issuer, hostileIssuer);
    // The copy block lists every endpoint too.
    for (const auto& endpoint : rows) {
      const std::string host = endpoint.substr(0, endpoint.find(' '));
      EXPECT_NE(page["copyText"].get<std::string>().find(host + " "), std::string::npos) << host;
    }
    ExpectOnlyThePage(*browser_, url);
    Shoot(name, viewport);
    if (viewport.width == kDesktop.width) {
      auto pdf = browser_->PrintToPdf();
      ASSERT_TRUE(pdf) << pdf.error().Text();
      ASSERT_TRUE(pdf->starts_with("%PDF-"));
      Keep("file-print.pdf", *pdf);
      // On paper nothing is cut off either: every host, the verdict and every part's heading.
      std::ofstream(dir_.Path() / "report.pdf", std::ios::binary) << *pdf;
      auto text = testsupport::RunCommandOk({"pdftotext", "-layout", (dir_.Path() / "report.pdf").string(), "-"});
      ASSERT_TRUE(text) << text.error().Text();
      for (const char* words : {"The device works here", "Findings", "What the device needs", "Checks",
                                       "Certificates", "Clock and address", "About this run"})
        EXPECT_NE(text->find(words), std::string::npos) << words;
      for (const auto& endpoint : rows)
        EXPECT_NE(text->find(endpoint.substr(0, endpoint.find(' '))), std::string::npos) << endpoint;
      // The copy button is for screens.
      EXPECT_EQ(text->find("Copy the list as text"), std::string::npos);
    }
  }
}

// A hand-made run whose network texts are hostile markup in every place a peer chooses one.
TEST_F(HtmlReport, HostileNetworkTextStaysText) {
  const auto sample = testsupport::HostileRun();
  checker::PageContext context;
  context.version = "1.3.1";
  const auto path = dir_.Path() / "hostile.html";
  std::ofstream(path, std::ios::binary) << checker::RenderHtmlReport(sample.run, sample.findings, context);
  const std::string url = "file://" + path.string();
  for (const auto& [name, viewport] : {std::pair{"hostile-desktop", kDesktop}, std::pair{"hostile-phone", kPhone}}) {
    SCOPED_TRACE(name);
    const Json page = Load(url, viewport);
    ASSERT_TRUE(page.is_object());
    // Neither the script nor the image's handler ran, and the image asked for nothing.
    EXPECT_EQ(page["pwned"], "undefined");
    EXPECT_EQ(page["scripts"], 1);
    EXPECT_EQ(page["images"], 0);
    ExpectOnlyThePage(*browser_, url);
    const std::string hostile = testsupport::kHostileText;
    auto shown = browser_->Evaluate(R"js((() => {
      const first = [...document.querySelectorAll('#certificates tbody tr')][0];
      const failed = [...document.querySelectorAll('#checks tbody tr')].find(r => r.dataset.verdict === 'ko');
      return {
        subject: first.querySelector('.subject').firstChild.textContent,
        issuer: first.querySelector('.issuer').textContent,
        group: failed.querySelector('.sub').textContent,
        error: failed.querySelector('.error').textContent,
        rows: document.querySelectorAll('#checks tbody tr').length,
      };
    })())js");
    ASSERT_TRUE(shown) << shown.error().Text();
    EXPECT_EQ((*shown)["subject"], "CN=" + hostile);
    EXPECT_EQ((*shown)["issuer"], "O=" + hostile);
    EXPECT_EQ((*shown)["group"], "vpn " + hostile);
    EXPECT_EQ((*shown)["error"], "no answer: " + hostile);
    // The markup closed no table: every check is still a row of it.
    size_t tests = 0;
    for (const auto& r : sample.run.regions) tests += r.outcomes.size();
    EXPECT_EQ((*shown)["rows"], tests + 3);  // and the regions request, the public address and the clock
    ExpectReadableLayout(page, viewport);
    Shoot(name, viewport);
  }
}

// The exporter's "/": before its first run has completed a page that says so (the environment's
// checks take a while), then the last run's page, loaded from the exporter itself.
TEST_F(HtmlReport, TheExportersPageOfItsLastRun) {
  auto env = E2EEnv::Up();
  ASSERT_TRUE(env) << env.error().Text();
  constexpr int kPort = 9116;
  std::vector<std::string> argv = E2EEnv::ReachmarkCommand();
  for (const char* a : {"--listen", "127.0.0.1:9116", "--every", "10m", "-j", "8", "-d"}) argv.emplace_back(a);
  argv.push_back((*env)->Domain());
  auto exporter = testsupport::ChildProcess::Spawn(argv, dir_.Path() / "exporter.log");
  ASSERT_TRUE(exporter) << exporter.error().Text();
  // Polls "/" until the first run's page is there.
  const auto end = std::chrono::steady_clock::now() + 120s;
  std::string answer;
  while ((answer = testsupport::Get(kPort, "/")).find("data-verdict=\"none\"") != std::string::npos ||
         answer.find("HTTP/1.1 200") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << answer << testsupport::ReadFile(dir_.Path() / "exporter.log");
    std::this_thread::sleep_for(100ms);  // the poll interval
  }
  const std::string report = testsupport::Get(kPort, "/report.json");
  const Json doc = Json::parse(report.substr(report.find("\r\n\r\n") + 4));
  const std::string url = "http://127.0.0.1:9116/";
  for (const auto& [name, viewport] : {std::pair{"exporter-desktop", kDesktop}, std::pair{"exporter-phone", kPhone}}) {
    SCOPED_TRACE(name);
    const Json page = Load(url, viewport);
    ASSERT_TRUE(page.is_object());
    EXPECT_EQ(page["headline"], "\xe2\x9c\x93The device works here");
    EXPECT_EQ(page["checks"], Json(ExpectedChecks(doc))) << page["checks"].dump(1);
    EXPECT_EQ(page["labels"], Json(ExpectedLabels(doc)));
    std::set<std::string> rows;
    for (const auto& row : page["needs"]) rows.insert(row[0].get<std::string>() + " " + row[1].get<std::string>());
    EXPECT_EQ(rows, ExpectedEndpoints(doc));
    ExpectReadableLayout(page, viewport);
    // It reloads itself at the run interval and names the next run, ten minutes after this one
    // started.
    EXPECT_EQ(page["refresh"], "600");
    ASSERT_TRUE(page["nextRun"].is_string());
    auto next = browser_->Evaluate("(Date.parse(" + Literal(page["nextRun"]) + ") - Date.parse(" +
                                   Literal(doc["started_at"]) + ")) / 1000");
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->get<double>(), 600.0);
    EXPECT_EQ(page["links"], Json({"/metrics", "/report.json"}));
    ExpectOnlyThePage(*browser_, url);
    Shoot(name, viewport);
  }
  // The browser closes its connections first: one it opened ahead and left idle holds the
  // exporter's server until its request time (10 s) is out.
  browser_.reset();
  EXPECT_EQ(exporter->Stop(), 0);
}

}  // namespace
