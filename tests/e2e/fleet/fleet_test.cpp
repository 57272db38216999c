// Three sites, one Prometheus, one Alertmanager: the shipped rules (alerts.yml and fleet.yml, a
// test copy with one-second `for:` durations) tell a fault of one site's network from the same
// endpoint down for all, and Alertmanager delivers the alerts, with the site's labels and the
// annotations an on-call person reads, to a webhook receiver of this test.
//
// The cloud's servers live in this test's namespace on 10.77.0.0/16 (env-up.sh with E2E_NET);
// each site is a network namespace of its own with a veth link to this one (10.78.N.0/24) and
// an exporter listening on its side of the link. Site 1's network drops UDP to the VPN port
// (nftables on the link); then the cloud's UDP VPN server stops, and every site fails it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/e2e_env.hpp"
#include "support/process.hpp"
#include "support/prometheus_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::ChildProcess;
using testsupport::E2EEnv;
using testsupport::Eventually;

constexpr int kPrometheusPort = 9090;
constexpr int kAlertmanagerPort = 9093;
constexpr int kWebhookPort = 9097;
constexpr int kExporterPort = 9870;
constexpr int kSites = 3;

base::Status Command(const std::vector<std::string>& argv) {
  auto r = testsupport::RunCommandOk(argv);
  if (!r) return r.error();
  return {};
}

// A site: a network namespace (held by a process of its own) linked to this one by a veth pair.
struct Site {
  int number = 0;
  ChildProcess holder;
  ChildProcess exporter;
  std::string address;  // the site's side of the link

  std::vector<std::string> In(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(holder.Pid()), "-n", "--"});
    return argv;
  }
};

base::Status LinkSite(Site& site, const std::filesystem::path& dir) {
  auto holder = ChildProcess::Spawn({"unshare", "--net", "sleep", "infinity"}, dir / fmt::format("site{}-holder.log", site.number));
  if (!holder) return holder.error();
  site.holder = std::move(*holder);
  // The holder's namespace exists once its net link differs from ours.
  const auto mine = std::filesystem::read_symlink("/proc/self/ns/net");
  const auto theirs = fmt::format("/proc/{}/ns/net", site.holder.Pid());
  if (!Eventually([&] {
        std::error_code ec;
        const auto link = std::filesystem::read_symlink(theirs, ec);
        return !ec && link != mine;
      },
                  10s))
    return base::Error::New("the site's namespace did not come up");
  const std::string hub = fmt::format("rmhub{}", site.number), peer = fmt::format("rmsite{}", site.number);
  const std::string hubAddress = fmt::format("10.78.{}.1", site.number);
  site.address = fmt::format("10.78.{}.2", site.number);
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", hub, "type", "veth", "peer", "name", peer, "netns", std::to_string(site.holder.Pid())},
           {"ip", "addr", "add", hubAddress + "/24", "dev", hub},
           {"ip", "link", "set", hub, "up"},
           site.In({"ip", "link", "set", "lo", "up"}),
           site.In({"ip", "addr", "add", site.address + "/24", "dev", peer}),
           site.In({"ip", "link", "set", peer, "up"}),
           site.In({"ip", "route", "add", "10.77.0.0/16", "via", hubAddress}),
       })
    if (auto s = Command(argv); !s) return s;
  return {};
}

// The shipped rules with every `for:` one second long, as the test's Prometheus loads them.
std::string TestCopy(const std::string& file) {
  const std::string text = testsupport::ReadFile(testsupport::SourceDir() / "contrib/prometheus" / file);
  EXPECT_FALSE(text.empty()) << file;
  return std::regex_replace(text, std::regex("\n( +)for: [0-9]+[smh]\n"), "\n$1for: 1s\n");
}

// One alert as the webhook received it.
struct Delivery {
  std::string status;  // "firing" or "resolved"
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
};

std::vector<Delivery> Deliveries(const std::filesystem::path& file) {
  std::vector<Delivery> out;
  std::istringstream lines(testsupport::ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    const Json doc = Json::parse(line, nullptr, false);
    if (!doc.is_object()) continue;
    for (const auto& a : doc["alerts"]) {
      Delivery d;
      d.status = a.value("status", "");
      for (const auto& [k, v] : a["labels"].items()) d.labels[k] = v.get<std::string>();
      for (const auto& [k, v] : a["annotations"].items()) d.annotations[k] = v.get<std::string>();
      out.push_back(std::move(d));
    }
  }
  return out;
}

// The first delivery with this status whose labels include all of `want`.
const Delivery* Find(const std::vector<Delivery>& all, const std::string& status,
                     const std::map<std::string, std::string>& want) {
  for (const auto& d : all) {
    if (d.status != status) continue;
    bool match = true;
    for (const auto& [k, v] : want) {
      const auto it = d.labels.find(k);
      match = match && it != d.labels.end() && it->second == v;
    }
    if (match) return &d;
  }
  return nullptr;
}

void Print(const char* phase, const Delivery& d) {
  std::printf("[ %s ] %s\n  labels:", phase, d.status.c_str());
  for (const auto& [k, v] : d.labels) std::printf(" %s=\"%s\"", k.c_str(), v.c_str());
  std::printf("\n");
  for (const auto& [k, v] : d.annotations) std::printf("  %s: \"%s\"\n", k.c_str(), v.c_str());
}

TEST(Fleet, TellsOneSitesNetworkFromTheCloudsSideThroughAlertmanager) {
  if (E2EEnv::WindowsProgram()) GTEST_SKIP() << "the sites run the Linux program";
  // The cloud's addresses, here.
  ASSERT_TRUE(Command({"ip", "addr", "add", "10.77.0.0/16", "dev", "lo"}));
  testsupport::E2EEnvOptions options;
  options.net = "10.77";
  auto up = E2EEnv::Up(options);
  ASSERT_TRUE(up) << up.error().Text();
  E2EEnv& env = **up;
  testsupport::TempDir dir("reachmark-fleet-");

  std::vector<std::unique_ptr<Site>> sites;
  for (int n = 1; n <= kSites; ++n) {
    auto site = std::make_unique<Site>();
    site->number = n;
    auto linked = LinkSite(*site, dir.Path());
    ASSERT_TRUE(linked) << linked.error().Text();
    sites.push_back(std::move(site));
  }
  // Site 1's network drops UDP to the VPN port on the way (on this side of its link: a drop in
  // the site's own namespace would be its computer's firewall, which the diagnosis tells apart).
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "site1"},
           {"nft", "add", "chain", "inet", "site1", "in", "{ type filter hook input priority 0; }"},
           {"nft", "add", "rule", "inet", "site1", "in", "iifname", "rmhub1", "udp", "dport", "1194", "drop"},
       }) {
    auto s = Command(argv);
    ASSERT_TRUE(s) << s.error().Text();
  }

  // The webhook receiver, Alertmanager and Prometheus, here.
  const auto received = dir.Path() / "webhook.jsonl";
  auto receiver = ChildProcess::Spawn({"python3", (testsupport::SourceDir() / "scripts/e2e/webhook_receiver.py").string(),
                                       "127.0.0.1", std::to_string(kWebhookPort), received.string()},
                                      dir.Path() / "webhook.log");
  ASSERT_TRUE(receiver) << receiver.error().Text();
  std::ofstream(dir.Path() / "alertmanager.yml") << fmt::format(
      "route:\n  receiver: test\n  group_by: ['...']\n  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\n"
      "receivers:\n  - name: test\n    webhook_configs:\n      - url: http://127.0.0.1:{}/\n        send_resolved: true\n",
      kWebhookPort);
  auto alertmanager = ChildProcess::Spawn(
      {"prometheus-alertmanager", "--config.file=" + (dir.Path() / "alertmanager.yml").string(),
       "--storage.path=" + (dir.Path() / "alertmanager").string(),
       fmt::format("--web.listen-address=127.0.0.1:{}", kAlertmanagerPort), "--cluster.listen-address="},
      dir.Path() / "alertmanager.log");
  ASSERT_TRUE(alertmanager) << alertmanager.error().Text();

  std::string targets;
  for (const auto& s : sites) {
    targets += fmt::format("      - targets: ['{}:{}']\n        labels:\n          site: store-{}\n", s->address,
                           kExporterPort, s->number);
    auto e = ChildProcess::Spawn(s->In({E2EEnv::ReachmarkPath().string(), "--listen",
                                        fmt::format("{}:{}", s->address, kExporterPort), "--every", "2s", "-j", "8",
                                        "--label", fmt::format("store=s{}", s->number), "-d", env.Domain()}),
                                 dir.Path() / fmt::format("exporter{}.log", s->number));
    ASSERT_TRUE(e) << e.error().Text();
    s->exporter = std::move(*e);
  }
  testsupport::PrometheusServer prometheus(
      fmt::format("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                  "rule_files: [alerts.yml, fleet.yml]\n"
                  "alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['127.0.0.1:{}']\n"
                  "scrape_configs:\n  - job_name: reachmark\n    static_configs:\n{}",
                  kAlertmanagerPort, targets),
      kPrometheusPort, {{"alerts.yml", TestCopy("alerts.yml")}, {"fleet.yml", TestCopy("fleet.yml")}});
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Log();

  const std::map<std::string, std::string> udp = {{"host", "vpn-eu." + env.Domain()}, {"port", "1194"}, {"proto", "udp"}};
  auto with = [](std::map<std::string, std::string> a, const std::map<std::string, std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const auto siteOne = with(udp, {{"alertname", "ReachmarkEndpointFailsAtThisSite"}, {"site", "store-1"}, {"store", "s1"}});
  const auto cloud = with(udp, {{"alertname", "ReachmarkEndpointFailsAtMostSites"}});
  const std::map<std::string, std::string> siteOneFinding = {
      {"alertname", "ReachmarkVPNTrafficFiltered"}, {"code", "udp_blocked"}, {"site", "store-1"}};
  const auto all = [&] { return Deliveries(received); };

  // 1. Site 1's network: its own alert, and its finding's; no alert of the cloud's side.
  const bool seen = Eventually(
      [&] {
        const auto d = all();
        return Find(d, "firing", siteOne) && Find(d, "firing", siteOneFinding);
      },
      180s);
  ASSERT_TRUE(seen) << testsupport::Show(prometheus.Query("reachmark_check_success{proto=\"udp\"}"))
                    << testsupport::Show(prometheus.Query("ALERTS")) << testsupport::ReadFile(received);
  auto phase1 = all();
  Print("site 1's network", *Find(phase1, "firing", siteOne));
  Print("site 1's network", *Find(phase1, "firing", siteOneFinding));
  EXPECT_FALSE(Find(phase1, "firing", cloud));
  for (int n : {2, 3})
    EXPECT_FALSE(Find(phase1, "firing", with(udp, {{"alertname", "ReachmarkEndpointFailsAtThisSite"},
                                                    {"site", fmt::format("store-{}", n)}})))
        << n;
  const Delivery& one = *Find(phase1, "firing", siteOne);
  EXPECT_EQ(one.labels.at("instance"), fmt::format("{}:{}", sites[0]->address, kExporterPort));
  EXPECT_EQ(one.labels.at("domain"), env.Domain());
  EXPECT_EQ(one.annotations.at("page"), fmt::format("http://{}:{}/", sites[0]->address, kExporterPort));
  EXPECT_NE(one.annotations.at("summary").find("that site's network"), std::string::npos);
  const Delivery& finding = *Find(phase1, "firing", siteOneFinding);
  EXPECT_NE(finding.annotations.at("action").find("allow outgoing UDP to the VPN"), std::string::npos);

  // 2. The cloud's UDP server stops: every site fails it. The cloud's side is named, and site 1's
  // own alert ends, since the others fail too.
  ASSERT_TRUE(env.StopOpenVPN("eu", "udp"));
  const bool cloudSeen = Eventually(
      [&] {
        const auto d = all();
        return Find(d, "firing", cloud) && Find(d, "resolved", siteOne);
      },
      180s);
  ASSERT_TRUE(cloudSeen) << testsupport::Show(prometheus.Query("reachmark_check_success{proto=\"udp\"}"))
                         << testsupport::Show(prometheus.Query("ALERTS")) << testsupport::ReadFile(received);
  auto phase2 = all();
  Print("the cloud's side", *Find(phase2, "firing", cloud));
  Print("the cloud's side", *Find(phase2, "resolved", siteOne));
  const Delivery& down = *Find(phase2, "firing", cloud);
  EXPECT_EQ(down.labels.count("instance"), 0u);  // not one site's
  EXPECT_EQ(down.labels.at("domain"), env.Domain());
  EXPECT_NE(down.annotations.at("summary").find("the cloud's side"), std::string::npos);
  EXPECT_NE(down.annotations.at("summary").find("fails at 100% of the sites"), std::string::npos)
      << down.annotations.at("summary");
  const std::string posts = testsupport::ReadFile(received);
  std::printf("[ deliveries ] %zu alerts in %zu posts\n", phase2.size(),
              static_cast<size_t>(std::count(posts.begin(), posts.end(), '\n')));

  for (auto& s : sites) EXPECT_EQ(s->exporter.Stop(), 0);
}

}  // namespace
