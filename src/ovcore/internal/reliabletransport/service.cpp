#include "ovcore/internal/reliabletransport/service.hpp"

#include <optional>
#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "ovcore/internal/model/vocabulary.hpp"
#include "ovcore/internal/reliabletransport/packets.hpp"
#include "ovcore/internal/reliabletransport/receiver.hpp"
#include "ovcore/internal/reliabletransport/sender.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"

namespace ovcore::reliabletransport {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto deferred = asio::experimental::deferred;

// What both workers share. The channels and the timer are used on the
// tunnel's thread only.
struct workersState {
  workers::Channel<model::Packet>* controlToReliable;
  workers::Channel<model::Packet>* dataOrControlToMuxer;
  workers::Channel<incomingPacketSeen> incomingSeen;
  std::shared_ptr<model::Logger> logger;
  workers::Channel<model::Packet>* muxerToReliable;
  workers::Channel<model::Packet>* reliableToControl;
  std::shared_ptr<session::Manager> sessionManager;
  std::shared_ptr<model::HandshakeTracer> tracer;
  std::shared_ptr<workers::Manager> workersManager;
  asio::steady_timer timer;
  Duration ackPiggybackDelay;

  workersState(asio::any_io_executor ex) : incomingSeen(ex, incomingSeenCapacity), timer(ex) {}
};

// The outcome of one operation of a select: a value, nothing (cancelled
// because another operation won), or the end (closed at shutdown, or failed).
enum class waitResult { value, nothing, end };

waitResult classify(const asio::error_code& ec) {
  if (!ec) return waitResult::value;
  if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled)
    return waitResult::nothing;
  return waitResult::end;
}

asio::awaitable<void> moveUpWorker(std::shared_ptr<workersState> ws) {
  reliableReceiver receiver(ws->logger);
  for (;;) {
    auto [ec, packet] = co_await ws->muxerToReliable->async_receive(asTuple);
    if (ec) co_return;
    ws->tracer->OnIncomingPacket(packet, ws->sessionManager->NegotiationState());
    // The muxer has logged the server's hard reset already.
    if (packet.opcode != model::P_CONTROL_HARD_RESET_SERVER_V2) packet.Log(*ws->logger, model::DirectionIncoming);
    auto result = receiver.HandleIncoming(packet, moveUpWorkerName, *ws->sessionManager);
    if (!result.seen) continue;
    auto [sendErr] = co_await ws->incomingSeen.async_send(asio::error_code{}, std::move(*result.seen), asTuple);
    if (sendErr) co_return;
    if (result.dropped) {
      ws->tracer->OnDroppedPacket(model::DirectionIncoming, ws->sessionManager->NegotiationState(), packet);
      ws->logger->Debugf("Dropping packet: {}", packet.id);
      continue;
    }
    for (auto& ready : result.deliver) {
      auto [upErr] = co_await ws->reliableToControl->async_send(asio::error_code{}, std::move(ready), asTuple);
      if (upErr) co_return;
    }
  }
}

// Sends what one transmit step asks for, in order, each send waiting for the
// muxer; false when shutdown began meanwhile.
asio::awaitable<bool> blockOnTryingToSend(workersState& ws, transmitPlan plan) {
  for (auto& tx : plan.packets) {
    tx.packet.Log(*ws.logger, model::DirectionOutgoing);
    ws.tracer->OnOutgoingPacket(tx.packet, ws.sessionManager->NegotiationState(), tx.retries);
    auto [ec] = co_await ws.dataOrControlToMuxer->async_send(asio::error_code{}, std::move(tx.packet), asTuple);
    if (ec) co_return false;
  }
  if (!plan.ackOnly.empty()) {
    auto ack = ws.sessionManager->NewACKForPacketIDs(std::move(plan.ackOnly));
    if (!ack) {
      ws.logger->Warnf("moveDownWorker: tryToSend: cannot create ack: {}", ack.error().Text());
      co_return true;
    }
    ack->Log(*ws.logger, model::DirectionOutgoing);
    auto [ec] = co_await ws.dataOrControlToMuxer->async_send(asio::error_code{}, std::move(*ack), asTuple);
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> moveDownWorker(std::shared_ptr<workersState> ws) {
  reliableSender sender(ws->logger, ws->ackPiggybackDelay);
  sender.Start(Clock::now());
  for (;;) {
    if (ws->workersManager->ShuttingDown()) co_return;
    ws->timer.expires_at(sender.NextWakeup());

    // Wait for the first of: an acknowledgement record, a packet from the
    // control channel (only while there is room in flight, so the control
    // channel waits instead of losing its packet), or the timer. Every
    // operation that completed with a value is handled.
    std::optional<incomingPacketSeen> seen;
    std::optional<model::Packet> outgoing;
    bool tick = false;
    bool end = false;
    auto take = [&](const asio::error_code& ec, auto& slot, auto&& value) {
      switch (classify(ec)) {
        case waitResult::value: slot = std::move(value); break;
        case waitResult::nothing: break;
        case waitResult::end: end = true; break;
      }
    };
    if (sender.HasRoom()) {
      auto [order, seenErr, seenValue, outErr, outValue, timerErr] =
          co_await asio::experimental::make_parallel_group(ws->incomingSeen.async_receive(deferred),
                                                           ws->controlToReliable->async_receive(deferred),
                                                           ws->timer.async_wait(deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      take(seenErr, seen, std::move(seenValue));
      take(outErr, outgoing, std::move(outValue));
      bool fired = false;
      take(timerErr, fired, true);
      tick = fired;
    } else {
      auto [order, seenErr, seenValue, timerErr] =
          co_await asio::experimental::make_parallel_group(ws->incomingSeen.async_receive(deferred),
                                                           ws->timer.async_wait(deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      take(seenErr, seen, std::move(seenValue));
      bool fired = false;
      take(timerErr, fired, true);
      tick = fired;
    }
    // A cancelled wait at shutdown ends the worker at the top of the loop.
    if (end) co_return;

    const TimePoint now = Clock::now();
    if (seen) sender.HandleSeen(*seen, now);
    if (outgoing) sender.HandleOutgoing(std::move(*outgoing), now);
    // A tick that came together with an event which re-armed the timer later
    // is stale: the timer's new period counts from that event.
    if (tick && sender.NextWakeup() <= now) {
      if (!co_await blockOnTryingToSend(*ws, sender.HandleTimer(now))) co_return;
    }
  }
}

}  // namespace

void Service::StartWorkers(const config::Config& cfg, std::shared_ptr<workers::Manager> workersManager,
                           std::shared_ptr<session::Manager> sessionManager) {
  runtimex::PanicIfFalse(DataOrControlToMuxer && ControlToReliable && MuxerToReliable && ReliableToControl,
                         "reliabletransport: channel not wired");
  runtimex::PanicIfFalse(workersManager != nullptr && sessionManager != nullptr,
                         "reliabletransport: missing manager");
  auto ws = std::make_shared<workersState>(workersManager->executor());
  ws->controlToReliable = ControlToReliable;
  ws->dataOrControlToMuxer = DataOrControlToMuxer;
  ws->logger = cfg.Logger();
  ws->muxerToReliable = MuxerToReliable;
  ws->reliableToControl = ReliableToControl;
  ws->sessionManager = std::move(sessionManager);
  ws->tracer = cfg.Tracer();
  ws->workersManager = workersManager;
  ws->ackPiggybackDelay = ACKPiggybackDelay;

  // The internal queue and the timer are this service's own: end them at
  // shutdown so that neither worker stays suspended on them. Cancel before
  // closing: closing alone does not wake a sender waiting on a full queue.
  workersManager->OnShutdown([ws] {
    ws->incomingSeen.cancel();
    ws->incomingSeen.close();
    ws->timer.cancel();
  });
  workersManager->StartWorker(moveUpWorkerName, [ws]() { return moveUpWorker(ws); });
  workersManager->StartWorker(moveDownWorkerName, [ws]() { return moveDownWorker(ws); });
}

}  // namespace ovcore::reliabletransport
