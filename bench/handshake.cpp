// Time from Start to Ready against a local OpenVPN server over UDP, and the
// number of round trips the exchange takes. Needs root and a private network
// namespace with loopback up:
//   unshare --net --mount -- bash -c 'ip link set lo up && build/test/bench_handshake'
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "base/context.hpp"
#include "checker/probes/openvpn_probe.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/networkio/osdialer.hpp"
#include "ovcore/tunnel/tunnel.hpp"
#include "support/openvpn_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ovcore;

// Counts flights: a round trip ends each time the client sends again after
// having heard from the server.
class RoundTripTracer final : public model::HandshakeTracer {
 public:
  void OnDroppedPacket(model::Direction, model::NegotiationState, const model::Packet&) override {}
  void OnIncomingPacket(const model::Packet&, model::NegotiationState) override {
    std::lock_guard l(mu_);
    heard_ = true;
    incoming_++;
  }
  void OnOutgoingPacket(const model::Packet&, model::NegotiationState, int) override {
    std::lock_guard l(mu_);
    outgoing_++;
    if (heard_ || roundTrips_ == 0) roundTrips_++;
    heard_ = false;
  }
  void OnStateChange(model::NegotiationState) override {}
  std::chrono::system_clock::time_point TimeNow() override { return std::chrono::system_clock::now(); }

  int roundTrips() const { std::lock_guard l(mu_); return roundTrips_; }
  int outgoing() const { std::lock_guard l(mu_); return outgoing_; }
  int incoming() const { std::lock_guard l(mu_); return incoming_; }

 private:
  mutable std::mutex mu_;
  bool heard_ = false;
  int roundTrips_ = 0;
  int outgoing_ = 0;
  int incoming_ = 0;
};

void BM_StartToReadyUDP(benchmark::State& state) {
  testsupport::TempDir dir;
  auto o = testsupport::OpenVPNServerOptions::Udp();
  o.accept_credentials = state.range(0) != 0;
  auto server = testsupport::OpenVPNServer::Start(dir.Path(), o);
  if (!server) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  const std::string ca = (*server)->CAPem();
  double roundTrips = 0, outgoing = 0, incoming = 0;
  for (auto _ : state) {
    auto opts = checker::NewProbeOptions((*server)->Host(), (*server)->Port(), "udp", ca);
    auto tracer = std::make_shared<RoundTripTracer>();
    auto cfg = config::NewConfig({config::WithOpenVPNOptions(opts), config::WithHandshakeTracer(tracer)});
    auto t = tunnel::Start(base::Context::WithTimeout(std::chrono::seconds(60)),
                           std::make_shared<networkio::OSDialer>(), cfg);
    state.PauseTiming();
    if (!t) {
      state.SkipWithError(t.error().Text().c_str());
      break;
    }
    roundTrips = tracer->roundTrips();
    outgoing = tracer->outgoing();
    incoming = tracer->incoming();
    (void)(*t)->Close();
    state.ResumeTiming();
  }
  state.counters["round_trips"] = roundTrips;
  state.counters["control_out"] = outgoing;
  state.counters["control_in"] = incoming;
}
BENCHMARK(BM_StartToReadyUDP)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("accepting")
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
