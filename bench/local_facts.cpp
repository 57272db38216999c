// Gathering the local facts at the start of a run (goal: under 50 ms), on a local network made
// for it: a router namespace behind a veth pair (tests/support/router_lan.hpp) whose gateways
// answer. Needs root, in private namespaces:
//   scripts/private-netns.sh build/test/bench_local_facts
//
//   BM_ReadNetworkTables: the four netlink dumps and resolv.conf, nobody asked.
//   BM_GatherLocalFacts/cold: the whole gathering with the gateways' neighbour entries flushed
//     before each run (the first run after the link came up), no ping sockets (a new namespace's
//     net.ipv4.ping_group_range): the entries resolved by a datagram.
//   BM_GatherLocalFacts/echo: the same where unprivileged ping is allowed (Debian's default
//     outside a new namespace): an ICMP echo to each gateway, with its round trip.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "platform/local_facts.hpp"
#include "support/netns.hpp"
#include "support/router_lan.hpp"

namespace {

std::unique_ptr<testsupport::RouterLan>& Lan(benchmark::State& state) {
  static std::unique_ptr<testsupport::RouterLan> lan;
  if (!lan) {
    if (auto ns = testsupport::RequirePrivateNetworkNamespace(); !ns) {
      state.SkipWithError(ns.error().Text().c_str());
      return lan;
    }
    auto started = testsupport::RouterLan::Start();
    if (!started) {
      state.SkipWithError(started.error().Text().c_str());
      return lan;
    }
    lan = std::move(*started);
  }
  return lan;
}

void BM_ReadNetworkTables(benchmark::State& state) {
  if (!Lan(state)) return;
  for (auto _ : state) {
    auto tables = platform::ReadNetworkTables();
    benchmark::DoNotOptimize(tables);
  }
}
BENCHMARK(BM_ReadNetworkTables)->Unit(benchmark::kMillisecond);

void BM_GatherLocalFacts(benchmark::State& state, bool echo) {
  if (!Lan(state)) return;
  (void)testsupport::Run({"sysctl", "-qw", echo ? "net.ipv4.ping_group_range=0 2147483647" : "net.ipv4.ping_group_range=1 0"});
  std::size_t answered = 0;
  std::size_t asked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)testsupport::Run({"ip", "neigh", "flush", "dev", testsupport::RouterLan::kInterface});
    state.ResumeTiming();
    auto facts = platform::GatherLocalFacts();
    for (const auto& g : facts.gateways) {
      ++asked;
      if (g.answer == platform::GatewayAnswer::Answered) ++answered;
    }
    benchmark::DoNotOptimize(facts);
  }
  // Every gateway must have answered, or the figure measures a wait, not a gathering.
  state.counters["answered"] = asked == 0 ? 0.0 : static_cast<double>(answered) / static_cast<double>(asked);
}
BENCHMARK_CAPTURE(BM_GatherLocalFacts, cold, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GatherLocalFacts, echo, true)->Unit(benchmark::kMillisecond);

}  // namespace
