/*
 * Pumps raw packets between a connection and the muxer's channels with two coroutines, one per
 * direction. StartWorkers checks the wiring, gathers what both loops need in one shared
 * workersState, registers the close and then starts them. Each loop passes its connection errors
 * to classify, which decides whether it ends quietly, queues a refusal and goes on, or signals
 * failure and ends. The reader advances packetsRead, and refusals from either loop are stamped
 * with it.
 */
#include "ovcore/internal/networkio/service.hpp"

#include "ovcore/internal/networkio/conn.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"
#include "ovcore/internal/workers/handoff.hpp"

namespace ovcore::networkio {

namespace {

inline constexpr std::string_view kServiceName = "networkio";

bool isDatagram(const std::string& network) { return network == "udp" || network == "udp4" || network == "udp6"; }

struct workersState {
  std::shared_ptr<FramingConn> conn;
  std::shared_ptr<model::Logger> logger;
  std::shared_ptr<workers::Manager> manager;
  workers::Channel<std::vector<uint8_t>>* muxerToNetwork;
  workers::Channel<std::vector<uint8_t>>* networkToMuxer;
  RefusalChannel* refusalsToMuxer;
  std::shared_ptr<session::Outcome> failure;
  bool datagram;
  // Packets read from the connection so far (both workers run on the
  // tunnel's one thread).
  uint64_t packetsRead = 0;

  // What a failed read or write means for the worker that saw it.
  enum class errorKind { closedByUs, refusal, fatal };
  // Shutdown is tested first, so even a refusal that arrives while closing ends the loop without a
  // report. On a stream a refusal is fatal.
  errorKind classify(const base::Error& err) const {
    if (base::Is(err, ErrNetClosed) || manager->ShuttingDown()) return errorKind::closedByUs;
    if (datagram && base::Is(err, ErrConnectionRefused)) return errorKind::refusal;
    return errorKind::fatal;
  }

  void refused(const base::Error& err) {
    // try_receive runs its handler before returning, and only if a refusal is queued; taking that
    // one out frees the single slot for try_send. With one pending at count 3, a new one at 3 is
    // dropped and the pending one goes back, while a new one at 5 takes its place.
    Refusal refusal{err, packetsRead};
    // A refusal still pending is replaced only by one after more packets.
    (void)refusalsToMuxer->try_receive([&](asio::error_code ec, std::optional<Refusal> pending) {
      if (!ec && pending && pending->packetsBefore >= refusal.packetsBefore) refusal = std::move(*pending);
    });
    (void)refusalsToMuxer->try_send(asio::error_code{}, std::move(refusal));
  }

  asio::awaitable<void> moveUpWorker(std::string name) {
    for (;;) {
      auto packet = co_await conn->ReadRawPacket();
      if (!packet) {
        logger->Debugf("{}: ReadRawPacket: {}", name, packet.error().Text());
        switch (classify(packet.error())) {
          case errorKind::closedByUs:
            co_return;
          case errorKind::refusal:
            refused(packet.error());
            continue;
          case errorKind::fatal:
            failure->SignalFailure(packet.error());
            co_return;
        }
      }
      // Counted before Send can suspend: moveDownWorker may run during that wait, and a refusal it
      // stamps must already include this packet. Empty packets count too.
      packetsRead++;
      if (!co_await workers::Send(*networkToMuxer, std::move(*packet))) co_return;
    }
  }

  asio::awaitable<void> moveDownWorker(std::string name) {
    for (;;) {
      auto packet = co_await workers::Receive(*muxerToNetwork);
      if (!packet) co_return;
      if (auto s = co_await conn->WriteRawPacket(std::move(*packet)); !s) {
        switch (classify(s.error())) {
          case errorKind::closedByUs:
            logger->Debugf("{}: WriteRawPacket: {}", name, s.error().Text());
            co_return;
          case errorKind::refusal:
            logger->Debugf("{}: WriteRawPacket: {}", name, s.error().Text());
            refused(s.error());
            continue;
          case errorKind::fatal:
            logger->Infof("{}: WriteRawPacket: {}", name, s.error().Text());
            failure->SignalFailure(s.error());
            co_return;
        }
      }
    }
  }
};

}  // namespace

void Service::StartWorkers(const config::Config& config, std::shared_ptr<workers::Manager> workersManager,
                           std::shared_ptr<FramingConn> conn) {
  runtimex::PanicIfFalse(MuxerToNetwork != nullptr && NetworkToMuxer != nullptr && RefusalsToMuxer != nullptr,
                         "networkio: channels not wired");
  runtimex::PanicIfFalse(Failure != nullptr, "networkio: no failure signal");
  runtimex::PanicIfFalse(conn != nullptr, "networkio: no connection");
  const bool datagram = isDatagram(conn->Network());
  auto ws = std::make_shared<workersState>(workersState{conn, config.Logger(), workersManager, MuxerToNetwork,
                                                        NetworkToMuxer, RefusalsToMuxer, Failure, datagram, 0});
  // The closer holds the connection only until it has run: nothing but the
  // workers' state may keep the socket once the workers have ended.
  workersManager->OnShutdown([conn] { (void)conn->Close(); });
  auto up = fmt::format("{}: moveUpWorker", kServiceName);
  auto down = fmt::format("{}: moveDownWorker", kServiceName);
  // A member coroutine's frame keeps only the raw this pointer, so the lambda's ws must stay alive
  // until the worker ends.
  workersManager->StartWorker(up, [ws, up] { return ws->moveUpWorker(up); });
  workersManager->StartWorker(down, [ws, down] { return ws->moveDownWorker(down); });
}

}  // namespace ovcore::networkio
