// The control channel: TLS chunks to numbered P_CONTROL_V1 packets and
// payloads back up, exhausted packet ids, ignored soft resets, shutdown.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ovcore/internal/controlchannel/service.hpp"
#include "ovcore/internal/workers/handoff.hpp"
#include "support/asio_run.hpp"
#include "support/capture_logger.hpp"

using namespace ovcore;
using namespace ovcore::model;
using testsupport::RunAwaitable;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// Holds the channels on both sides of the control channel's workers, with the test playing the
// neighbours above and below. The second constructor argument is the buffer size: with 0 a send
// completes only when a receiver takes the value, so a worker stays blocked on its hand-over until
// the test receives. io comes first because the other members are built from it.
struct Harness {
  template <class T>
  using Ch = workers::Channel<T>;
  asio::io_context io;
  std::shared_ptr<testsupport::CaptureLogger> logger = std::make_shared<testsupport::CaptureLogger>();
  config::Config cfg = config::NewConfig({config::WithLogger(logger)});
  std::shared_ptr<workers::Manager> wm = std::make_shared<workers::Manager>(io.get_executor(), logger);
  std::shared_ptr<session::Manager> sm = *session::Manager::New(cfg);
  Ch<Notification> notifyTLS{io, 1};
  Ch<Packet> controlToReliable{io, 0};
  Ch<Packet> reliableToControl{io, 0};
  Ch<Bytes> tlsRecordToControl{io, 0};
  Ch<Bytes> tlsRecordFromControl{io, 0};

  // Tests that change the session, such as its counters or state, do so before this call, so the
  // workers start from those values.
  void Start() {
    // Registered before the workers start, so that a shutdown begun by a worker also closes the
    // channels. Closing them is what wakes workers that wait to send or receive.
    wm->OnShutdown([this] {
      workers::CloseChannel(notifyTLS);
      workers::CloseChannel(controlToReliable);
      workers::CloseChannel(reliableToControl);
      workers::CloseChannel(tlsRecordToControl);
      workers::CloseChannel(tlsRecordFromControl);
    });
    controlchannel::Service svc;
    // The service gets plain pointers. svc itself ends with this function, while the channels are
    // members and live as long as the harness.
    svc.NotifyTLS = &notifyTLS;
    svc.ControlToReliable = &controlToReliable;
    svc.ReliableToControl = &reliableToControl;
    svc.TLSRecordToControl = &tlsRecordToControl;
    svc.TLSRecordFromControl = &tlsRecordFromControl;
    svc.StartWorkers(cfg, wm, sm);
  }
};

Packet Control(Opcode op, PacketID id, Bytes payload) {
  Packet p = NewPacket(op, 0, Buffer(std::move(payload)));
  p.id = id;
  return p;
}

}  // namespace

TEST(ControlChannel, EachWriteBecomesOneControlPacketWithTheNextId) {
  Harness h;
  const SessionID server = {9, 8, 7, 6, 5, 4, 3, 2};
  h.sm->SetRemoteSessionID(server);
  h.Start();
  // Sizes from 1 to 2000 bytes show that a write is neither split nor merged with its neighbour.
  std::vector<Bytes> writes = {Bytes(100, 0x11), Bytes(1, 0x22), Bytes(2000, 0x33)};
  std::vector<Packet> out;
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    for (auto& w : writes) {
      co_await workers::Send(h.tlsRecordToControl, w);
      // Received before the next write goes in: the worker cannot take more input until this
      // packet has been taken from it.
      auto p = co_await workers::Receive(h.controlToReliable);
      if (p) out.push_back(*p);
    }
    // The workers would wait for more input for good; shutting down ends them, which the Running()
    // check below relies on.
    h.wm->StartShutdown();
  }());
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(out[i].opcode, P_CONTROL_V1);
    EXPECT_EQ(out[i].id, PacketID(i + 1));
    EXPECT_EQ(out[i].payload.ToVector(), writes[i]);
    EXPECT_EQ(out[i].localSessionID, h.sm->LocalSessionID());
    EXPECT_EQ(out[i].remoteSessionID, server);
    EXPECT_EQ(out[i].keyID, h.sm->CurrentKeyID());
  }
  EXPECT_EQ(h.wm->Running(), 0);
}

// Soft resets are ignored (renegotiation is not supported), in every state,
// like any packet that is not P_CONTROL_V1.
TEST(ControlChannel, PayloadsGoUpInOrderAndOtherPacketsAreIgnored) {
  for (auto state : {S_START, S_GENERATED_KEYS}) {
    SCOPED_TRACE(NegotiationStateString(state));
    Harness h;
    h.sm->SetNegotiationState(state);
    h.Start();
    // The soft reset sits between two control packets, so if it were passed up, 'x' would turn up
    // as the second chunk below.
    std::vector<Packet> delivered = {
        Control(P_CONTROL_V1, 1, {'a'}),          Control(P_CONTROL_SOFT_RESET_V1, 2, {'x'}),
        Control(P_CONTROL_V1, 2, {'b', 'b'}),     Control(P_ACK_V1, 0, {}),
        Control(P_CONTROL_V1, 3, Bytes(1500, 'c')),
    };
    std::vector<Bytes> chunks;
    RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
      // The sends run in a coroutine of their own. Done in line they would hang: the worker takes
      // the first packet, blocks on handing up 'a', and the second send would wait for it before
      // the receive loop was reached.
      asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
        for (auto& p : delivered) co_await workers::Send(h.reliableToControl, p);
      }, asio::detached);
      for (int i = 0; i < 3; i++) {
        auto c = co_await workers::Receive(h.tlsRecordFromControl);
        if (c) chunks.push_back(*c);
      }
      h.wm->StartShutdown();
    }());
    EXPECT_EQ(chunks, (std::vector<Bytes>{{'a'}, {'b', 'b'}, Bytes(1500, 'c')}));
    Notification n;
    // This channel buffers one message, so a notification caused by the soft reset would still be
    // waiting here.
    EXPECT_FALSE(h.notifyTLS.try_receive([&](asio::error_code, Notification v) { n = v; }));
    EXPECT_EQ(h.sm->NegotiationState(), state);
    EXPECT_TRUE(h.logger->messages("warn").empty());
  }
}

TEST(ControlChannel, ExhaustedPacketIdsEndTheTunnel) {
  Harness h;
  // 4294967294 is the last control packet id handed out. The request after it fails instead of
  // using 4294967295.
  h.sm->setCountersForTest(4294967294u, 1);
  h.Start();
  std::vector<Packet> out;
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    Bytes last = {1}, tooMany = {2};
    co_await workers::Send(h.tlsRecordToControl, last);
    auto p = co_await workers::Receive(h.controlToReliable);
    if (p) out.push_back(*p);
    co_await workers::Send(h.tlsRecordToControl, tooMany);
    // No shutdown from the test: the down worker's failure shuts everything down.
  }());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 4294967294u);
  EXPECT_EQ(h.logger->messages("warn"), std::vector<std::string>{"controlchannel: moveDownWorker: NewPacket: expired key"});
  EXPECT_TRUE(h.wm->ShuttingDown());
  EXPECT_EQ(h.wm->Running(), 0);
}

TEST(ControlChannel, WorkersBlockedOnHandOversEndAtShutdown) {
  Harness h;
  h.Start();
  h.io.poll();  // both workers wait for input
  // With no buffer, try_send succeeds only when a receiver is already waiting, so this also proves
  // that the worker has reached its receive.
  ASSERT_TRUE(h.reliableToControl.try_send(asio::error_code{}, Control(P_CONTROL_V1, 1, {'u'})));
  ASSERT_TRUE(h.tlsRecordToControl.try_send(asio::error_code{}, Bytes{'d'}));
  h.io.poll();  // now both wait to hand on what they took; nobody receives
  ASSERT_EQ(h.wm->Running(), 2);
  h.wm->StartShutdown();
  // Clears the stopped state that poll() leaves when it runs out of work; with it set, run_for
  // would return at once.
  h.io.restart();
  h.io.run_for(30s);  // returns once both ended; the bound only stops a hang
  EXPECT_EQ(h.wm->Running(), 0);
  for (auto line : {"controlchannel: moveUpWorker: worker done", "controlchannel: moveDownWorker: worker done"})
    EXPECT_TRUE(h.logger->has("debug", line)) << line;
}
