// The workers over real channels on one io_context, run by one thread; the
// test drives them from a coroutine on the same context.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "fixtures.hpp"
#include "ovcore/internal/model/vocabulary.hpp"
#include "ovcore/internal/reliabletransport/service.hpp"

using namespace ovcore::reliabletransport;
using namespace reliabletest;
using namespace ovcore::model;
using ovcore::workers::Channel;

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

class RecordingTracer final : public HandshakeTracer {
 public:
  void OnDroppedPacket(Direction d, NegotiationState, const Packet& p) override {
    std::lock_guard l(mu);
    dropped.push_back({d, p.id});
  }
  void OnIncomingPacket(const Packet& p, NegotiationState) override {
    std::lock_guard l(mu);
    incoming.push_back({p.opcode, p.id});
  }
  void OnOutgoingPacket(const Packet& p, NegotiationState, int retries) override {
    std::lock_guard l(mu);
    outgoing.push_back({p.id, retries});
  }
  void OnStateChange(NegotiationState) override {}
  std::chrono::system_clock::time_point TimeNow() override { return {}; }

  std::mutex mu;
  std::vector<std::pair<Direction, PacketID>> dropped;
  std::vector<std::pair<Opcode, PacketID>> incoming;
  std::vector<std::pair<PacketID, int>> outgoing;  // id, retries
};

struct ServiceTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<testsupport::CaptureLogger> logger = std::make_shared<testsupport::CaptureLogger>();
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
  ovcore::config::Config cfg = ovcore::config::NewConfig(
      {ovcore::config::WithLogger(logger), ovcore::config::WithHandshakeTracer(tracer)});
  std::shared_ptr<ovcore::workers::Manager> workers =
      std::make_shared<ovcore::workers::Manager>(io.get_executor(), logger);
  std::shared_ptr<ovcore::session::Manager> session = NewSession(logger);
  Channel<Packet> toMuxer{io, 0}, controlToReliable{io, 0}, muxerToReliable{io, 0}, reliableToControl{io, 0};

  // Wires and starts the service like the tunnel does, runs `driver` on the
  // context, then shuts down and waits for every worker on this thread.
  void Run(std::function<asio::awaitable<void>()> driver) {
    Service svc;
    svc.DataOrControlToMuxer = &toMuxer;
    svc.ControlToReliable = &controlToReliable;
    svc.MuxerToReliable = &muxerToReliable;
    svc.ReliableToControl = &reliableToControl;
    svc.ACKPiggybackDelay = 1ms;
    // What the tunnel's wiring does with the channels it owns: cancel (wakes
    // waiting senders), then close (fails every later operation).
    workers->OnShutdown([this] {
      for (auto* ch : {&toMuxer, &controlToReliable, &muxerToReliable, &reliableToControl}) {
        ch->cancel();
        ch->close();
      }
    });
    svc.StartWorkers(cfg, workers, session);
    asio::co_spawn(
        io,
        [this, driver]() -> asio::awaitable<void> {
          co_await driver();
          workers->StartShutdown();
        },
        asio::detached);
    std::thread runner([this] { io.run(); });
    workers->WaitWorkersShutdown();
    runner.join();
    EXPECT_EQ(workers->Running(), 0);
    for (const char* name : {moveUpWorkerName, moveDownWorkerName})
      EXPECT_TRUE(logger->has("debug", std::string(name) + ": worker done")) << name;
  }
};

}  // namespace

TEST_F(ServiceTest, SendsDeliversAcknowledgesAndShutsDown) {
  std::optional<Packet> sent, delivered, ack;
  Run([&]() -> asio::awaitable<void> {
    auto hello = session->NewPacket(P_CONTROL_V1, Buffer(std::vector<uint8_t>{'h', 'i'}));
    EXPECT_TRUE(hello.has_value());
    co_await controlToReliable.async_send(asio::error_code{}, *hello, asTuple);
    auto [e1, out] = co_await toMuxer.async_receive(asTuple);
    if (e1) co_return;
    sent = out;

    // The server answers with its packet 1, acknowledging ours.
    // (Built outside the co_await: g++ 12 mishandles braced lists inside one.)
    Packet answer = FromServer(*session, P_CONTROL_V1, 1, std::vector<PacketID>{1}, "server");
    co_await muxerToReliable.async_send(asio::error_code{}, answer, asTuple);
    auto [e2, up] = co_await reliableToControl.async_receive(asTuple);
    if (e2) co_return;
    delivered = up;
    // Nothing else is in flight, so the acknowledgement leaves alone.
    auto [e3, a] = co_await toMuxer.async_receive(asTuple);
    if (e3) co_return;
    ack = a;
  });

  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->opcode, P_CONTROL_V1);
  EXPECT_EQ(sent->id, 1u);
  EXPECT_EQ(PayloadText(*sent), "hi");
  ASSERT_TRUE(delivered);
  EXPECT_EQ(PayloadText(*delivered), "server");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->opcode, P_ACK_V1);
  EXPECT_EQ(ack->acks, std::vector<PacketID>{1});
  EXPECT_EQ(ack->remoteSessionID, serverID);

  EXPECT_EQ(tracer->outgoing, (std::vector<std::pair<PacketID, int>>{{1, 1}}));  // the ACK-only packet is not traced
  EXPECT_EQ(tracer->incoming, (std::vector<std::pair<Opcode, PacketID>>{{P_CONTROL_V1, 1}}));
  EXPECT_TRUE(logger->has("debug", "evicting packet 1"));
  EXPECT_TRUE(logger->has("debug", "next wakeup too late, schedule in 1ms"));
  auto debug = logger->messages("debug");
  auto count = [&](std::string_view prefix) {
    return std::count_if(debug.begin(), debug.end(), [&](auto& m) { return m.starts_with(prefix); });
  };
  EXPECT_EQ(count("> P_CONTROL_V1 {id=1, acks=[]}"), 1);
  EXPECT_EQ(count("< P_CONTROL_V1 {id=1, acks=[1]}"), 1);
  EXPECT_EQ(count("> P_ACK_V1 {id=0, acks=[1]}"), 1);
}

TEST_F(ServiceTest, RefusedAndForeignPacketsAreTracedAndDropped) {
  Run([&]() -> asio::awaitable<void> {
    // Another server's packet: refused by the session check, still traced.
    auto foreign = FromServer(*session, P_CONTROL_V1, 1);
    foreign.localSessionID = SessionID{9, 9, 9, 9, 9, 9, 9, 9};
    co_await muxerToReliable.async_send(asio::error_code{}, foreign, asTuple);
    // The server's hard reset is not logged again here.
    co_await muxerToReliable.async_send(asio::error_code{}, FromServer(*session, P_CONTROL_HARD_RESET_SERVER_V2, 0),
                                        asTuple);
    // Twelve packets behind a gap fill the buffer; the thirteenth is refused.
    for (PacketID id = 2; id <= 14; id++)
      co_await muxerToReliable.async_send(asio::error_code{}, FromServer(*session, P_CONTROL_V1, id), asTuple);
    // Taken only after packet 14 was fully handled.
    Packet ack = FromServer(*session, P_ACK_V1, 0);
    co_await muxerToReliable.async_send(asio::error_code{}, ack, asTuple);
  });

  EXPECT_EQ(tracer->incoming.size(), 16u);
  EXPECT_EQ(tracer->dropped, (std::vector<std::pair<Direction, PacketID>>{{DirectionIncoming, 14}}));
  EXPECT_EQ(logger->messages("warn"),
            (std::vector<std::string>{
                "reliabletransport: moveUpWorker: packet with invalid LocalSessionID: got 0909090909090909; expected "
                "aabbccdd01020304",
                "dropping packet, buffer full with len 12"}));
  EXPECT_TRUE(logger->has("debug", "Dropping packet: 14"));
  auto debug = logger->messages("debug");
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(), [](auto& m) { return m.starts_with("< P_CONTROL_HARD_RESET"); }),
            0);
}

// With six packets in flight the seventh waits in the control channel's
// hand-over instead of being lost, and goes out once an acknowledgement makes room.
TEST_F(ServiceTest, SeventhPacketWaitsForRoomInFlight) {
  std::vector<PacketID> sentIds;
  bool handedOver = false;
  bool handedOverBeforeAck = true;
  Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 6; i++) {
      auto p = session->NewPacket(P_CONTROL_V1, Buffer());
      co_await controlToReliable.async_send(asio::error_code{}, *p, asTuple);
      auto [ec, out] = co_await toMuxer.async_receive(asTuple);
      if (ec) co_return;
      sentIds.push_back(out.id);
    }
    auto seventh = *session->NewPacket(P_CONTROL_V1, Buffer());
    asio::co_spawn(
        io,
        [this, seventh, &handedOver]() -> asio::awaitable<void> {
          auto [ec] = co_await controlToReliable.async_send(asio::error_code{}, seventh, asTuple);
          handedOver = !ec;
        },
        asio::detached);
    // Give every ready handler on the (single-threaded) context its turn: a
    // worker willing to take the packet would have taken it by now.
    for (int i = 0; i < 20; i++) co_await asio::post(io, asio::use_awaitable);
    handedOverBeforeAck = handedOver;
    Packet ack = FromServer(*session, P_ACK_V1, 0, std::vector<PacketID>{1});
    co_await muxerToReliable.async_send(asio::error_code{}, ack, asTuple);
    auto [ec, out] = co_await toMuxer.async_receive(asTuple);
    if (ec) co_return;
    sentIds.push_back(out.id);
  });
  EXPECT_FALSE(handedOverBeforeAck);
  EXPECT_TRUE(handedOver);
  EXPECT_EQ(sentIds, (std::vector<PacketID>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(logger->messages("warn").empty());
  EXPECT_EQ(tracer->outgoing.back(), (std::pair<PacketID, int>{7, 1}));
}
