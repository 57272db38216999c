/*
 * Moves packets between the muxer and the TUN through the data channel, and installs new keys as
 * they arrive. StartWorkers builds one shared workersState and starts three coroutines on it, each
 * looping over its own input channel until a receive or send reports an error. The outgoing loop
 * is held back by firstKey, a channel used only for being closed, while the incoming loop starts
 * at once and logs packets it cannot decrypt. hexDump serves the incoming loop, which prints
 * 16-byte payloads instead of delivering them.
 */
#include "ovcore/internal/datachannel/service.hpp"

#include <cstdio>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"

namespace ovcore::datachannel {

namespace {

// Makes an await return its error code as a value instead of throwing, so a closed channel is an
// ordinary exit from the loops.
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the three workers share.
struct workersState {
  std::shared_ptr<DataChannel> dataChannel;
  // The channel pointers are borrowed from the Service and not owned; the channels have to outlive
  // the workers.
  workers::Channel<model::Packet>* dataOrControlToMuxer = nullptr;
  workers::Channel<std::vector<uint8_t>>* dataToTUN = nullptr;
  workers::Channel<std::shared_ptr<session::DataChannelKey>>* keyReady = nullptr;
  std::shared_ptr<model::Logger> logger;
  workers::Channel<model::Packet>* muxerToData = nullptr;
  std::shared_ptr<session::Manager> sessionManager;
  workers::Channel<std::vector<uint8_t>>* tunToData = nullptr;
  std::shared_ptr<workers::Manager> workersManager;

  // The first-key signal: nothing is ever sent; closing it lets the move-down
  // worker start. Shutdown closes it too, so the flag tells the two apart.
  std::shared_ptr<workers::Channel<bool>> firstKey;
  bool firstKeyClosed = false;  // touched on the tunnel's thread only

  asio::awaitable<void> moveUpWorker();
  asio::awaitable<void> moveDownWorker();
  asio::awaitable<void> keyWorker();
};

asio::awaitable<void> workersState::moveUpWorker() {
  for (;;) {
    auto [ec, packet] = co_await muxerToData->async_receive(useTuple);
    if (ec) co_return;
    auto payload = dataChannel->readPacket(packet);
    if (!payload) {
      logger->Warnf("error decrypting: {}", payload.error().Text());
      continue;
    }
    // The size is that of the plaintext, after readPacket has taken off the packet id and the
    // framing byte.
    if (payload->size() == 16) {
      // Exactly 16 bytes is the size of a keepalive: shown, not delivered.
      std::string dump = hexDump(*payload) + "\n";
      std::fwrite(dump.data(), 1, dump.size(), stdout);
      std::fflush(stdout);
      continue;
    }
    // No further packet is taken from the muxer until this send completes.
    auto [sec] = co_await dataToTUN->async_send(asio::error_code{}, std::move(*payload), useTuple);
    if (sec) co_return;
  }
}

asio::awaitable<void> workersState::moveDownWorker() {
  // Nothing is encrypted before the first key exists.
  auto [kec, unused] = co_await firstKey->async_receive(useTuple);
  (void)kec;
  (void)unused;
  // The receive ends the same way for a first key and for a shutdown. A clear flag means shutdown
  // alone; the second test catches a shutdown that follows the key before this worker resumes.
  if (!firstKeyClosed || workersManager->ShuttingDown()) co_return;
  for (;;) {
    auto [ec, raw] = co_await tunToData->async_receive(useTuple);
    if (ec) co_return;
    auto packet = dataChannel->writePacket(raw);
    if (!packet) {
      logger->Warnf("error encrypting: {}", packet.error().Text());
      continue;
    }
    auto [sec] = co_await dataOrControlToMuxer->async_send(asio::error_code{}, std::move(*packet), useTuple);
    if (sec) co_return;
  }
}

asio::awaitable<void> workersState::keyWorker() {
  for (;;) {
    auto [ec, key] = co_await keyReady->async_receive(useTuple);
    if (ec) co_return;
    // Keys must be in place before the state change and the opening of firstKey below, since both
    // tell others that packets can be encrypted. A failed derivation skips both and waits for the
    // next key.
    if (auto st = dataChannel->setupKeys(key); !st) {
      logger->Warnf("error on key derivation: {}", st.error().Text());
      continue;
    }
    // Signals Ready through the session's outcome, which never blocks.
    sessionManager->SetNegotiationState(model::S_GENERATED_KEYS);
    if (!firstKeyClosed) {
      // Set before the close, so that the woken worker finds it true. Later keys skip this block.
      firstKeyClosed = true;
      firstKey->close();
    }
  }
}

}  // namespace

void Service::StartWorkers(const config::Config& cfg, std::shared_ptr<workers::Manager> workersManager,
                           std::shared_ptr<session::Manager> sessionManager) {
  runtimex::PanicIfFalse(MuxerToData && DataOrControlToMuxer && TUNToData && DataToTUN && KeyReady,
                         "datachannel: channel not connected");
  // Takes a copy of sessionManager, because the pointer is moved into the shared state further
  // down.
  auto dc = NewDataChannelFromOptions(cfg.Logger(), cfg.Options(), sessionManager);
  if (!dc) {
    cfg.Logger()->Warnf("cannot initialize channel {}", dc.error().Text());
    return;
  }
  auto ws = std::make_shared<workersState>();
  ws->dataChannel = *dc;
  ws->dataOrControlToMuxer = DataOrControlToMuxer;
  ws->dataToTUN = DataToTUN;
  ws->keyReady = KeyReady;
  ws->logger = cfg.Logger();
  ws->muxerToData = MuxerToData;
  ws->sessionManager = std::move(sessionManager);
  ws->tunToData = TUNToData;
  ws->workersManager = workersManager;
  ws->firstKey = std::make_shared<workers::Channel<bool>>(workersManager->executor(), 0);
  // Captures the channel alone and not `ws`, which itself holds a reference to the manager.
  // Without this hook a shutdown before the first key would leave moveDownWorker waiting.
  workersManager->OnShutdown([firstKey = ws->firstKey] { firstKey->close(); });

  // The coroutines reach the state through a plain `this`; the `ws` copy in each lambda is what
  // keeps it alive, so the lambda has to last as long as its coroutine.
  workersManager->StartWorker(fmt::format("{}: moveUpWorker", serviceName), [ws] { return ws->moveUpWorker(); });
  workersManager->StartWorker(fmt::format("{}:moveDownWorker", serviceName), [ws] { return ws->moveDownWorker(); });
  workersManager->StartWorker(fmt::format("{}: keyWorker", serviceName), [ws] { return ws->keyWorker(); });
}

std::string hexDump(std::span<const uint8_t> b) {
  std::string out;
  for (size_t line = 0; line < b.size(); line += 16) {
    // 20 bytes give two lines: offset 00000000 with 16 bytes and offset 00000010 with n = 4.
    const size_t n = std::min<size_t>(16, b.size() - line);
    out += fmt::format("{:08x}  ", line);
    for (size_t i = 0; i < 16; i++) {
      // Missing bytes become three blanks, the width of a printed one, so the bars of a short last
      // line stay aligned.
      out += i < n ? fmt::format("{:02x} ", b[line + i]) : std::string("   ");
      if (i == 7) out += ' ';
    }
    out += " |";
    for (size_t i = 0; i < n; i++) {
      const uint8_t c = b[line + i];
      out += (c >= 0x20 && c <= 0x7e) ? char(c) : '.';
    }
    out += "|\n";
  }
  return out;
}

}  // namespace ovcore::datachannel
