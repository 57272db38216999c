#include "ovcore/internal/networkio/service.hpp"

#include "ovcore/internal/runtimex/runtimex.hpp"
#include "ovcore/internal/workers/handoff.hpp"

namespace ovcore::networkio {

namespace {

inline constexpr std::string_view kServiceName = "networkio";

struct workersState {
  std::shared_ptr<FramingConn> conn;
  std::shared_ptr<model::Logger> logger;
  std::shared_ptr<workers::Manager> manager;
  workers::Channel<std::vector<uint8_t>>* muxerToNetwork;
  workers::Channel<std::vector<uint8_t>>* networkToMuxer;

  asio::awaitable<void> moveUpWorker(std::string name) {
    for (;;) {
      auto packet = co_await conn->ReadRawPacket();
      if (!packet) {
        logger->Debugf("{}: ReadRawPacket: {}", name, packet.error().Text());
        co_return;
      }
      if (!co_await workers::Send(*networkToMuxer, std::move(*packet))) co_return;
    }
  }

  asio::awaitable<void> moveDownWorker(std::string name) {
    for (;;) {
      auto packet = co_await workers::Receive(*muxerToNetwork);
      if (!packet) co_return;
      if (auto s = co_await conn->WriteRawPacket(std::move(*packet)); !s) {
        logger->Infof("{}: WriteRawPacket: {}", name, s.error().Text());
        co_return;
      }
    }
  }
};

}  // namespace

void Service::StartWorkers(const config::Config& config, std::shared_ptr<workers::Manager> workersManager,
                           std::shared_ptr<FramingConn> conn) {
  runtimex::PanicIfFalse(MuxerToNetwork != nullptr && NetworkToMuxer != nullptr, "networkio: channels not wired");
  runtimex::PanicIfFalse(conn != nullptr, "networkio: no connection");
  auto ws = std::make_shared<workersState>(
      workersState{conn, config.Logger(), workersManager, MuxerToNetwork, NetworkToMuxer});
  workersManager->OnShutdown([conn] { (void)conn->Close(); });
  auto up = fmt::format("{}: moveUpWorker", kServiceName);
  auto down = fmt::format("{}: moveDownWorker", kServiceName);
  workersManager->StartWorker(up, [ws, up] { return ws->moveUpWorker(up); });
  workersManager->StartWorker(down, [ws, down] { return ws->moveDownWorker(down); });
}

}  // namespace ovcore::networkio
