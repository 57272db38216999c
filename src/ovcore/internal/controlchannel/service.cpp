/*
 * Carries TLS records between the TLS side and the reliable side with two independent workers.
 * Upward, the payloads of P_CONTROL_V1 packets are passed on; downward, the session manager wraps
 * each chunk in a new packet of that opcode. Both share one workersState, and each ends as soon as
 * a receive or send on its channels fails. The four data channels must be wired before
 * StartWorkers is called.
 */
#include "ovcore/internal/controlchannel/service.hpp"

#include "ovcore/internal/runtimex/runtimex.hpp"
#include "ovcore/internal/workers/handoff.hpp"

namespace ovcore::controlchannel {

namespace {

using namespace model;
using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kServiceName = "controlchannel";

// The channels are held by plain pointers and not owned, so they must outlive both workers.
struct workersState {
  std::shared_ptr<model::Logger> logger;
  workers::Channel<Notification>* notifyTLS;
  workers::Channel<Packet>* controlToReliable;
  workers::Channel<Packet>* reliableToControl;
  workers::Channel<Bytes>* tlsRecordToControl;
  workers::Channel<Bytes>* tlsRecordFromControl;
  std::shared_ptr<session::Manager> sessionManager;
  std::shared_ptr<workers::Manager> workersManager;

  asio::awaitable<void> moveUpWorker() {
    for (;;) {
      auto packet = co_await workers::Receive(*reliableToControl);
      if (!packet) co_return;
      // Soft resets (renegotiation) and anything else are ignored.
      if (packet->opcode != P_CONTROL_V1) continue;
      if (!co_await workers::Send(*tlsRecordFromControl, packet->payload.ToVector())) co_return;
    }
  }

  // The name is taken by value so that the coroutine's frame owns a copy that stays valid across
  // suspensions.
  asio::awaitable<void> moveDownWorker(std::string name) {
    for (;;) {
      auto chunk = co_await workers::Receive(*tlsRecordToControl);
      if (!chunk) co_return;
      auto packet = sessionManager->NewPacket(P_CONTROL_V1, Buffer(std::move(*chunk)));
      // The chunk is already off the channel here; going on without it would leave a gap in the
      // TLS stream, so the worker ends.
      if (!packet) {
        logger->Warnf("{}: NewPacket: {}", name, packet.error().Text());
        co_return;
      }
      if (!co_await workers::Send(*controlToReliable, std::move(*packet))) co_return;
    }
  }
};

}  // namespace

void Service::StartWorkers(const config::Config& config, std::shared_ptr<workers::Manager> workersManager,
                           std::shared_ptr<session::Manager> sessionManager) {
  runtimex::PanicIfFalse(ControlToReliable && ReliableToControl && TLSRecordToControl && TLSRecordFromControl,
                         "controlchannel: channels not wired");
  // workersManager is copied, not moved like sessionManager, because it is still used below.
  auto ws = std::make_shared<workersState>(workersState{config.Logger(), NotifyTLS, ControlToReliable,
                                                        ReliableToControl, TLSRecordToControl, TLSRecordFromControl,
                                                        std::move(sessionManager), workersManager});
  auto up = fmt::format("{}: moveUpWorker", kServiceName);
  auto down = fmt::format("{}: moveDownWorker", kServiceName);
  // The coroutine itself holds only a plain this pointer; the captured ws is what shares ownership
  // of the state.
  workersManager->StartWorker(up, [ws] { return ws->moveUpWorker(); });
  workersManager->StartWorker(down, [ws, down] { return ws->moveDownWorker(down); });
}

}  // namespace ovcore::controlchannel
