// The dial plan's cost per attempt: it sits on every check's path, once per address tried.
//
//   BM_TcpPlanEveryAddressFails/N: a plan over N addresses (both families) whose attempts all fail
//     at once, each failure starting the next: the order, N starts, N failures, the end.
//   BM_TcpPlanStaggeredThenConnects/N: N attempts started 250 ms apart (literal times), the last
//     one connecting and the others abandoned.
//   BM_UdpPlanRotation/N: N addresses asked in turn for 4 rounds, then the last one answers.
// Items are attempts (datagrams for UDP): the time per item is the plan's cost per attempt.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "shared/dial_plan.hpp"

namespace {

using namespace std::chrono_literals;
using shared::AttemptOutcome;
using shared::DialPlan;
using shared::DialPlanSettings;
using shared::DialTransport;

std::vector<asio::ip::address> Addresses(int n) {
  std::vector<asio::ip::address> out;
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) out.push_back(asio::ip::make_address_v6("2001:db8::" + std::to_string(i + 1)));
    else out.push_back(asio::ip::make_address_v4("192.0.2." + std::to_string(i + 1)));
  }
  return out;
}

const DialPlan::TimePoint t0{std::chrono::hours(1)};

void BM_TcpPlanEveryAddressFails(benchmark::State& state) {
  const auto addresses = Addresses(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    DialPlan plan(addresses, 443, DialPlanSettings{.transport = DialTransport::Tcp}, t0, t0 + 5s);
    auto now = t0;
    while (auto step = plan.PollAttempt(now)) {
      now += 1ms;
      plan.HandleFailure(step->attempt, AttemptOutcome::Refused, now);
    }
    benchmark::DoNotOptimize(plan.Attempts().data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TcpPlanEveryAddressFails)->Arg(1)->Arg(2)->Arg(8)->Arg(32);

void BM_TcpPlanStaggeredThenConnects(benchmark::State& state) {
  const auto addresses = Addresses(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    DialPlan plan(addresses, 443, DialPlanSettings{.transport = DialTransport::Tcp}, t0, t0 + 60s);
    auto now = t0;
    std::size_t last = 0;
    while (!plan.Finished()) {
      if (auto step = plan.PollAttempt(now)) {
        last = step->attempt;
        continue;
      }
      if (last + 1 == addresses.size()) break;
      now = *plan.NextWakeup();
    }
    plan.HandleConnected(last, now + 10ms);
    benchmark::DoNotOptimize(plan.Winner());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TcpPlanStaggeredThenConnects)->Arg(1)->Arg(2)->Arg(8)->Arg(32);

void BM_UdpPlanRotation(benchmark::State& state) {
  const auto addresses = Addresses(static_cast<int>(state.range(0)));
  const int datagrams = 4 * static_cast<int>(state.range(0));
  for (auto _ : state) {
    DialPlan plan(addresses, 1194, DialPlanSettings{.transport = DialTransport::Udp, .resendInterval = 2s}, t0,
                  t0 + 24h);
    auto now = t0;
    std::size_t last = 0;
    for (int i = 0; i < datagrams; ++i) {
      last = plan.NextDatagram(now)->attempt;
      now += 2s;
    }
    plan.HandleAnswer(last, now);
    benchmark::DoNotOptimize(plan.Winner());
  }
  state.SetItemsProcessed(state.iterations() * datagrams);
}
BENCHMARK(BM_UdpPlanRotation)->Arg(1)->Arg(2)->Arg(8);

}  // namespace
