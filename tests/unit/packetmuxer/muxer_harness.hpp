#pragma once
// The packet muxer wired to test-owned channels. Drains stand in for the
// network down worker, the reliable transport and the data channel: each
// takes what the muxer hands it and records it, so the muxer never waits on
// them unless a test wants it to.
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ovcore/internal/networkio/service.hpp"
#include "ovcore/internal/packetmuxer/service.hpp"
#include "ovcore/internal/workers/handoff.hpp"
#include "support/capture_logger.hpp"

namespace enginetest {

using Bytes = std::vector<uint8_t>;

// Records the outgoing packets and state changes the muxer reports.
class RecordingTracer final : public ovcore::model::HandshakeTracer {
 public:
  struct Outgoing {
    ovcore::model::Opcode opcode;
    ovcore::model::NegotiationState state;
    int retries;
    // When the muxer handed it on: before the send, so the schedule that is
    // armed after the send can only make the next one later.
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Outgoing> outgoing;
  std::vector<ovcore::model::NegotiationState> states;

  void OnDroppedPacket(ovcore::model::Direction, ovcore::model::NegotiationState,
                       const ovcore::model::Packet&) override {}
  void OnIncomingPacket(const ovcore::model::Packet&, ovcore::model::NegotiationState) override {}
  void OnOutgoingPacket(const ovcore::model::Packet& p, ovcore::model::NegotiationState s, int retries) override {
    outgoing.push_back({p.opcode, s, retries, std::chrono::steady_clock::now()});
  }
  void OnStateChange(ovcore::model::NegotiationState s) override { states.push_back(s); }
  std::chrono::system_clock::time_point TimeNow() override { return std::chrono::system_clock::now(); }
};

struct MuxHarness {
  template <class T>
  using Ch = ovcore::workers::Channel<T>;

  asio::io_context io;
  std::shared_ptr<testsupport::CaptureLogger> logger = std::make_shared<testsupport::CaptureLogger>();
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
  ovcore::config::Config cfg = ovcore::config::NewConfig(
      {ovcore::config::WithLogger(logger), ovcore::config::WithHandshakeTracer(tracer)});
  std::shared_ptr<ovcore::workers::Manager> wm = std::make_shared<ovcore::workers::Manager>(io.get_executor(), logger);
  std::shared_ptr<ovcore::session::Manager> sm = *ovcore::session::Manager::New(cfg);

  Ch<bool> hardReset{io, 1};
  Ch<ovcore::model::Notification> notifyTLS{io, 1};
  Ch<ovcore::model::Packet> muxerToReliable{io, 0};
  Ch<ovcore::model::Packet> muxerToData{io, 0};
  Ch<ovcore::model::Packet> dataOrControlToMuxer{io, 0};
  Ch<Bytes> muxerToNetwork{io, 0};
  Ch<Bytes> networkToMuxer{io, 0};
  ovcore::networkio::RefusalChannel refusalsToMuxer{io, 1};

  // What the drains took, in order; each is also offered on a buffered
  // channel so a script can wait for it.
  std::vector<Bytes> sentToNetwork;
  std::vector<ovcore::model::Packet> toReliable;
  std::vector<ovcore::model::Packet> toData;
  Ch<Bytes> networkOut{io, 4096};
  Ch<ovcore::model::Packet> reliableOut{io, 4096};

  void Start(std::chrono::steady_clock::duration period, bool drainNetwork = true, bool drainUp = true) {
    wm->OnShutdown([this] {
      ovcore::workers::CloseChannel(hardReset);
      ovcore::workers::CloseChannel(notifyTLS);
      ovcore::workers::CloseChannel(muxerToReliable);
      ovcore::workers::CloseChannel(muxerToData);
      ovcore::workers::CloseChannel(dataOrControlToMuxer);
      ovcore::workers::CloseChannel(muxerToNetwork);
      ovcore::workers::CloseChannel(networkToMuxer);
      ovcore::workers::CloseChannel(refusalsToMuxer);
      ovcore::workers::CloseChannel(networkOut);
      ovcore::workers::CloseChannel(reliableOut);
    });
    ovcore::packetmuxer::Service svc;
    svc.HardReset = &hardReset;
    svc.NotifyTLS = &notifyTLS;
    svc.MuxerToReliable = &muxerToReliable;
    svc.MuxerToData = &muxerToData;
    svc.DataOrControlToMuxer = &dataOrControlToMuxer;
    svc.MuxerToNetwork = &muxerToNetwork;
    svc.NetworkToMuxer = &networkToMuxer;
    svc.RefusalsToMuxer = &refusalsToMuxer;
    svc.hardResetPeriod = period;
    svc.StartWorkers(cfg, wm, sm);
    if (drainNetwork) Drain(muxerToNetwork, sentToNetwork, &networkOut);
    if (drainUp) {
      Drain(muxerToReliable, toReliable, &reliableOut);
      Drain(muxerToData, toData, static_cast<Ch<ovcore::model::Packet>*>(nullptr));
    }
  }

  template <class T>
  void Drain(Ch<T>& from, std::vector<T>& into, Ch<T>* offer) {
    asio::co_spawn(io, [&from, &into, offer]() -> asio::awaitable<void> {
      while (auto v = co_await ovcore::workers::Receive(from)) {
        into.push_back(*v);
        if (offer) (void)offer->try_send(asio::error_code{}, *v);
      }
    }, asio::detached);
  }
};

}  // namespace enginetest
