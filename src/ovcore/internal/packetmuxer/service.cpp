/*
 * Runs two coroutines over one shared state. The up worker waits on four sources at once (hard
 * reset requests, the resend timer, raw packets and refusals) and handles whatever completed; the
 * resend schedule and the refusal verdict are changed by it alone. The down worker serialises
 * packets from the other layers, and both feed the same channel toward the network. A handshake
 * starts with a hard reset, which arms the timer, and completes when the server's reset stops it.
 */
#include "ovcore/internal/packetmuxer/service.hpp"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "ovcore/internal/packetmuxer/routing.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"
#include "ovcore/internal/workers/handoff.hpp"

namespace ovcore::packetmuxer {

namespace {

using namespace model;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kServiceName = "packetmuxer";
// The retransmission timer's period while no hard reset is pending.
inline constexpr auto kIdlePeriod = std::chrono::hours(24 * 30);

struct workersState {
  std::shared_ptr<model::Logger> logger;
  workers::Channel<bool>* hardReset;
  // Counts attempts, including the one being sent, so the tracer sees 1 with the first hard reset.
  int hardResetCount = 0;
  asio::steady_timer hardResetTicker;
  HardResetSchedule schedule;
  workers::Channel<Notification>* notifyTLS;
  workers::Channel<Packet>* dataOrControlToMuxer;
  workers::Channel<Packet>* muxerToReliable;
  workers::Channel<Packet>* muxerToData;
  workers::Channel<Bytes>* muxerToNetwork;
  workers::Channel<Bytes>* networkToMuxer;
  networkio::RefusalChannel* refusalsToMuxer;
  RefusalVerdict refusals;
  std::shared_ptr<session::Manager> sessionManager;
  std::shared_ptr<HandshakeTracer> tracer;
  std::shared_ptr<workers::Manager> workersManager;

  asio::awaitable<void> moveUpWorker() {
    using asio::experimental::deferred;
    for (;;) {
      // Cancelling the timer at shutdown ends the wait below but does not set `shutdown`, so this
      // check ends the loop then.
      if (workersManager->ShuttingDown()) co_return;
      // Set anew on each turn, because handling an event may have armed or stopped the schedule.
      // With nothing armed the expiry lies 30 days ahead, so the timer can stay in the group.
      hardResetTicker.expires_at(schedule.Deadline().value_or(Clock::now() + kIdlePeriod));
      auto [order, resetEc, resetValue, tickEc, rawEc, raw, refusedEc, refused] =
          co_await asio::experimental::make_parallel_group(
              hardReset->async_receive(deferred), hardResetTicker.async_wait(deferred),
              networkToMuxer->async_receive(deferred), refusalsToMuxer->async_receive(deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)resetValue;
      // Every operation that completed is handled, in completion order; a
      // cancelled one carries nothing, a closed channel means shutdown.
      bool shutdown = false;
      // `order` holds positions in the group above: 0 the request, 1 the timer, 2 a raw packet, 3
      // a refusal. wait_for_one cancels the others, yet several may have completed by then, and
      // skipping one would lose a received value.
      for (size_t index : order) {
        if (index == 0) {
          if (!resetEc) {
            if (auto s = co_await startHardReset(); !s) co_return;
          } else if (!workers::IsCancelled(resetEc)) {
            shutdown = true;
          }
        } else if (index == 1) {
          const auto now = Clock::now();
          // The timer and a packet can complete in the same turn. If the server's reset was
          // handled first, the schedule is already stopped and Due is false, so no further hard
          // reset goes out.
          if (!tickEc && schedule.Due(now)) {
            // A refusal within the grace was kept, not acted on. With the default period of 2 s
            // the grace is 4 s: refused at 0.1 s, the tick at 2 s resends, and the one at 4 s
            // gives up instead of sending a third.
            if (giveUp(now)) co_return;
            if (auto s = co_await startHardReset(); !s) co_return;
          }
        } else if (index == 2) {
          if (!rawEc) {
            // Counted before parsing, since refusals number the raw packets read; leaving out
            // malformed ones would put the two counts out of step.
            refusals.PacketArrived();
            (void)co_await handleRawPacket(std::move(raw));
          } else if (!workers::IsCancelled(rawEc)) {
            shutdown = true;
          }
        } else {
          if (!refusedEc && refused) {
            refusals.Refused(refused->err, refused->packetsBefore);
            if (giveUp(Clock::now())) co_return;
          } else if (refusedEc && !workers::IsCancelled(refusedEc)) {
            shutdown = true;
          }
        }
      }
      if (shutdown) co_return;
    }
  }

  // Reports a final refusal as the tunnel start's failure; true when it did,
  // and the up worker then ends.
  bool giveUp(Clock::time_point now) {
    auto err = refusals.Final(now);
    if (!err) return false;
    logger->Debugf("packetmuxer: moveUpWorker: the server refused and did not answer: {}", err->Text());
    sessionManager->outcome().SignalFailure(*err);
    return true;
  }

  asio::awaitable<void> moveDownWorker(std::string name) {
    for (;;) {
      auto packet = co_await workers::Receive(*dataOrControlToMuxer);
      if (!packet) co_return;
      auto raw = packet->Bytes();
      if (!raw) {
        logger->Warnf("{}: cannot serialize packet: {}", name, raw.error().Text());
        continue;
      }
      if (!co_await workers::Send(*muxerToNetwork, std::move(*raw))) co_return;
    }
  }

  asio::awaitable<base::Status> startHardReset() {
    hardResetCount++;
    // RouteInbound lets the server's reset finish the handshake only in this state, so it is set
    // before the packet can leave.
    sessionManager->SetNegotiationState(S_PRE_START);
    if (auto s = co_await serializeAndEmit(sessionManager->NewHardResetPacket()); !s) co_return s;
    // One reading of the clock for both, so that the grace ends no later than
    // the tick at which the second resend is due.
    const auto now = Clock::now();
    schedule.Arm(now);
    refusals.HardResetSent(now);
    co_return base::Ok();
  }

  asio::awaitable<base::Status> serializeAndEmit(Packet packet) {
    auto raw = packet.Bytes();
    if (!raw) co_return raw.error();
    tracer->OnOutgoingPacket(packet, sessionManager->NegotiationState(), hardResetCount);
    if (!co_await workers::Send(*muxerToNetwork, std::move(*raw))) co_return workers::ErrShutdown;
    packet.Log(*logger, DirectionOutgoing);
    co_return base::Ok();
  }

  asio::awaitable<base::Status> handleRawPacket(Bytes raw) {
    auto packet = ParsePacket(Buffer(std::move(raw)));
    if (!packet) {
      logger->Warnf("packetmuxer: moveUpWorker: ParsePacket: {}", packet.error().Text());
      co_return base::Ok();
    }
    switch (RouteInbound(packet->opcode, sessionManager->NegotiationState(),
                         sessionManager->IsRemoteSessionIDSet())) {
      case InboundRoute::FinishHandshake:
        packet->Log(*logger, DirectionIncoming);
        // Stopped before the sends in finishThreeWayHandshake, which may suspend; the loop's next
        // turn then puts the timer back to the idle period.
        schedule.Stop();
        hardResetTicker.cancel();
        co_return co_await finishThreeWayHandshake(std::move(*packet));
      case InboundRoute::ToReliable:
        if (!co_await workers::Send(*muxerToReliable, std::move(*packet))) co_return workers::ErrShutdown;
        co_return base::Ok();
      case InboundRoute::ToData:
        if (!co_await workers::Send(*muxerToData, std::move(*packet))) co_return workers::ErrShutdown;
        co_return base::Ok();
      case InboundRoute::DataNotReady:
        logger->Warn("packetmuxer: moveUpWorker: cannot handle data yet");
        co_return ErrNotReadyToHandleData;
      case InboundRoute::DataKeysPending:
        logger->Debug("packetmuxer: moveUpWorker: cannot handle data yet (the keys are being made)");
        co_return ErrNotReadyToHandleData;
      case InboundRoute::Malformed:
        break;
    }
    logger->Warn("malformed input");
    co_return ErrMalformedInput;
  }

  asio::awaitable<base::Status> finishThreeWayHandshake(Packet packet) {
    // The sender's local id is our remote id. Id and state are set before the packet is forwarded,
    // so the receiving workers find both in place; with the id set, a repeated server reset is
    // routed as an ordinary control packet.
    sessionManager->SetRemoteSessionID(packet.localSessionID);
    sessionManager->SetNegotiationState(S_START);
    if (!co_await workers::Send(*muxerToReliable, std::move(packet))) co_return workers::ErrShutdown;
    // A named value: GCC 12 mishandles braced temporaries inside co_await.
    Notification reset{NotificationReset};
    if (!co_await workers::Send(*notifyTLS, reset)) co_return workers::ErrShutdown;
    co_return base::Ok();
  }
};

}  // namespace

void Service::StartWorkers(const config::Config& config, std::shared_ptr<workers::Manager> workersManager,
                           std::shared_ptr<session::Manager> sessionManager) {
  runtimex::PanicIfFalse(HardReset && NotifyTLS && MuxerToReliable && MuxerToData && DataOrControlToMuxer &&
                             MuxerToNetwork && NetworkToMuxer && RefusalsToMuxer,
                         "packetmuxer: channels not wired");
  // Both workers and the shutdown closer hold this pointer, so the state outlives this call. The
  // channel pointers are copied: changing the Service's fields afterwards has no effect on running
  // workers.
  auto ws = std::make_shared<workersState>(workersState{
      .logger = config.Logger(),
      .hardReset = HardReset,
      .hardResetCount = 0,
      .hardResetTicker = asio::steady_timer(workersManager->executor(), kIdlePeriod),
      .schedule = HardResetSchedule(hardResetPeriod),
      .notifyTLS = NotifyTLS,
      .dataOrControlToMuxer = DataOrControlToMuxer,
      .muxerToReliable = MuxerToReliable,
      .muxerToData = MuxerToData,
      .muxerToNetwork = MuxerToNetwork,
      .networkToMuxer = NetworkToMuxer,
      .refusalsToMuxer = RefusalsToMuxer,
      .refusals = RefusalVerdict(2 * hardResetPeriod),
      .sessionManager = std::move(sessionManager),
      .tracer = config.Tracer(),
      .workersManager = workersManager,
  });
  workersManager->OnShutdown([ws] { ws->hardResetTicker.cancel(); });
  auto up = fmt::format("{}: moveUpWorker", kServiceName);
  auto down = fmt::format("{}: moveDownWorker", kServiceName);
  workersManager->StartWorker(up, [ws] { return ws->moveUpWorker(); });
  workersManager->StartWorker(down, [ws, down] { return ws->moveDownWorker(down); });
}

}  // namespace ovcore::packetmuxer
