// The packet muxer: routing, the hard-reset handshake, serialisation, and
// shutdown of its workers, over channels.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "muxer_harness.hpp"
#include "ovcore/internal/networkio/conn.hpp"
#include "ovcore/internal/packetmuxer/routing.hpp"
#include "support/asio_run.hpp"

using namespace ovcore;
using namespace ovcore::model;
using namespace ovcore::packetmuxer;
using enginetest::Bytes;
using enginetest::MuxHarness;
using testsupport::RunAwaitable;
using namespace std::chrono_literals;

namespace {

const SessionID kServerSID = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};

Bytes Raw(Opcode op, std::vector<PacketID> acks = {}, PacketID id = 0) {
  Packet p = NewPacket(op, 0, Buffer(Bytes{0xde, 0xad}));
  p.localSessionID = kServerSID;
  p.acks = std::move(acks);
  p.id = id;
  return *p.Bytes();
}

const Bytes kDataV2 = {0x48, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33};  // opcode 9, peer id 1, body
const Bytes kDataV1 = {0x30, 0x11, 0x22};                          // opcode 6

}  // namespace

TEST(MuxerRouting, RouteByOpcodeAndState) {
  struct Case {
    Opcode op;
    NegotiationState state;
    bool sidSet;
    InboundRoute want;
  };
  std::vector<Case> cases = {
      {P_CONTROL_HARD_RESET_SERVER_V2, S_PRE_START, false, InboundRoute::FinishHandshake},
      {P_CONTROL_HARD_RESET_SERVER_V2, S_PRE_START, true, InboundRoute::ToReliable},
      {P_CONTROL_HARD_RESET_SERVER_V2, S_UNDEF, false, InboundRoute::ToReliable},
      {P_CONTROL_HARD_RESET_SERVER_V2, S_START, true, InboundRoute::ToReliable},
      {P_CONTROL_V1, S_PRE_START, false, InboundRoute::ToReliable},
      {P_CONTROL_SOFT_RESET_V1, S_GENERATED_KEYS, true, InboundRoute::ToReliable},
      {P_ACK_V1, S_UNDEF, false, InboundRoute::ToReliable},
      {P_ACK_V1, S_GENERATED_KEYS, true, InboundRoute::ToReliable},
      {P_DATA_V2, S_ACTIVE, true, InboundRoute::DataKeysPending},
      {P_DATA_V2, S_GOT_KEY, true, InboundRoute::DataKeysPending},
      {P_DATA_V2, S_SENT_KEY, true, InboundRoute::DataKeysPending},
      {P_DATA_V2, S_START, true, InboundRoute::DataNotReady},
      {P_DATA_V1, S_UNDEF, false, InboundRoute::DataNotReady},
      {P_DATA_V2, S_GENERATED_KEYS, true, InboundRoute::ToData},
      {P_DATA_V1, S_GENERATED_KEYS, true, InboundRoute::ToData},
      {0, S_UNDEF, false, InboundRoute::Malformed},
      {0, S_GENERATED_KEYS, true, InboundRoute::Malformed},
      {31, S_START, true, InboundRoute::Malformed},
  };
  for (auto& c : cases)
    EXPECT_EQ(RouteInbound(c.op, c.state, c.sidSet), c.want)
        << OpcodeString(c.op) << " in " << NegotiationStateString(c.state);
}

TEST(MuxerRouting, ScheduleDiscardsTicksAfterStopOrRearm) {
  using Clock = HardResetSchedule::Clock;
  const Clock::time_point t0{};
  HardResetSchedule s(2s);
  EXPECT_FALSE(s.Due(t0 + 100s));  // never armed: idle
  EXPECT_FALSE(s.Deadline());
  s.Arm(t0);
  EXPECT_EQ(s.Deadline(), t0 + 2s);
  EXPECT_FALSE(s.Due(t0 + 1999ms));
  EXPECT_TRUE(s.Due(t0 + 2s));
  s.Arm(t0 + 2s);  // re-armed from the time of the resend
  EXPECT_FALSE(s.Due(t0 + 3s));
  EXPECT_TRUE(s.Due(t0 + 4s));
  s.Stop();  // a tick that was already due is no longer acted upon
  EXPECT_FALSE(s.Due(t0 + 4s));
  EXPECT_FALSE(s.Due(t0 + 1000s));
  EXPECT_FALSE(s.Deadline());
}

// The verdict on refusals, with literal times: a grace of 4 s (two resend
// periods of 2 s) counted from the first hard reset. Packets are counted as
// they are handled; a refusal carries the packets read before it.
TEST(MuxerRouting, RefusalIsFinalOnlyWhenTheServerStaysSilentThroughTheGrace) {
  using Clock = RefusalVerdict::Clock;
  const Clock::time_point t0{};
  const auto at = [&](std::chrono::milliseconds ms) { return t0 + ms; };
  const auto refusedA = base::Error::New("read udp 127.0.0.1:40000->127.0.0.1:1194: Connection refused");
  const auto refusedB = base::Error::New("write udp 127.0.0.1:40000->127.0.0.1:1194: Connection refused");
  struct Event {
    enum Kind { Sent, Packet, Refused, Ask } kind;
    std::chrono::milliseconds at;
    std::optional<base::Error> refusal = std::nullopt;  // Refused: the error; Ask: the verdict wanted
    uint64_t before = 0;                                 // Refused: packets read before it
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  std::vector<Case> cases = {
      {"port closed from the start",
       {{Event::Sent, 0ms},
        {Event::Refused, 1ms, refusedA},
        {Event::Ask, 1ms},
        {Event::Sent, 2000ms},
        {Event::Ask, 2000ms},
        {Event::Ask, 3999ms},
        {Event::Ask, 4000ms, refusedA},
        {Event::Ask, 60000ms, refusedA}}},
      {"server up after the first refusal",
       {{Event::Sent, 0ms},
        {Event::Refused, 1ms, refusedA},
        {Event::Sent, 2000ms},
        {Event::Packet, 2001ms},
        {Event::Ask, 4000ms},
        {Event::Ask, 60000ms}}},
      {"no refusal: silence is left to the deadline", {{Event::Sent, 0ms}, {Event::Ask, 60000ms}}},
      {"the first refusal is the one reported",
       {{Event::Sent, 0ms},
        {Event::Refused, 1ms, refusedA},
        {Event::Refused, 2001ms, refusedB},
        {Event::Ask, 4000ms, refusedA}}},
      {"a refusal after the grace is final at once",
       {{Event::Sent, 0ms}, {Event::Sent, 2000ms}, {Event::Sent, 4000ms}, {Event::Refused, 5000ms, refusedB},
        {Event::Ask, 5000ms, refusedB}}},
      {"a refusal after the server answered is final at once",
       {{Event::Sent, 0ms},
        {Event::Refused, 1ms, refusedA},
        {Event::Packet, 100ms},
        {Event::Ask, 200ms},
        {Event::Refused, 300ms, refusedB, 1},
        {Event::Ask, 300ms, refusedB}}},
      {"a refusal from before the answer, handled after it, never counts",
       {{Event::Sent, 0ms},
        {Event::Packet, 1ms},
        {Event::Refused, 2ms, refusedA, 0},
        {Event::Ask, 2ms},
        {Event::Ask, 60000ms}}},
      {"a refusal stays final while the packets before it are handled, not after a later one",
       {{Event::Sent, 0ms},
        {Event::Packet, 1ms},
        {Event::Refused, 2ms, refusedB, 2},
        {Event::Ask, 2ms, refusedB},
        {Event::Packet, 3ms},
        {Event::Ask, 3ms, refusedB},
        {Event::Packet, 4ms},
        {Event::Ask, 4ms}}},
      {"the grace runs from the first hard reset only",
       {{Event::Sent, 0ms},
        {Event::Sent, 2000ms},
        {Event::Refused, 2001ms, refusedA},
        {Event::Sent, 3999ms},
        {Event::Ask, 3999ms},
        {Event::Ask, 4000ms, refusedA}}},
      {"nothing sent yet, nothing final", {{Event::Refused, 0ms, refusedA}, {Event::Ask, 60000ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusalVerdict v(4s);
    for (const auto& e : c.events) {
      switch (e.kind) {
        case Event::Sent:
          v.HardResetSent(at(e.at));
          break;
        case Event::Packet:
          v.PacketArrived();
          break;
        case Event::Refused:
          v.Refused(*e.refusal, e.before);
          break;
        case Event::Ask: {
          SCOPED_TRACE(e.at.count());
          auto got = v.Final(at(e.at));
          ASSERT_EQ(got.has_value(), e.refusal.has_value());
          if (got) {
            EXPECT_EQ(*got, *e.refusal);
          }
          // Asking changes nothing.
          EXPECT_EQ(v.Final(at(e.at)).has_value(), e.refusal.has_value());
          break;
        }
      }
    }
  }
}

// The muxer fed refusals on its channel: it keeps resending on schedule and
// reports the refusal as the start's failure when the grace is over, not before.
TEST(Muxer, GivesUpOnARefusalOnlyWhenTheGraceIsOver) {
  MuxHarness h;
  const auto period = 20ms;
  h.Start(period);
  const auto refused = base::Error::Wrapping("read udp 127.0.0.1:1->127.0.0.1:2: Connection refused",
                                             {networkio::ErrConnectionRefused});
  ASSERT_TRUE(h.hardReset.try_send(asio::error_code{}, true));
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    co_await workers::Receive(h.networkOut);  // the first hard reset
    std::optional<networkio::Refusal> r = networkio::Refusal{refused, 0};
    co_await h.refusalsToMuxer.async_send(asio::error_code{}, r, asio::experimental::as_tuple(asio::use_awaitable));
    // The muxer ends by itself: the drains then see their channels close.
    while (co_await workers::Receive(h.networkOut)) {
    }
  }());
  const auto ended = std::chrono::steady_clock::now();
  auto out = h.sm->outcome().WaitUntil(ended);
  ASSERT_TRUE(out && std::holds_alternative<base::Error>(*out));
  EXPECT_EQ(std::get<base::Error>(*out), refused);
  ASSERT_FALSE(h.tracer->outgoing.empty());
  EXPECT_GE(ended - h.tracer->outgoing.front().at, 2 * period) << "not before the grace";
  // The first hard reset and at most the one resend due within the grace.
  EXPECT_LE(h.tracer->outgoing.size(), 2u);
  EXPECT_EQ(h.wm->Running(), 0);
}

// Explicit order, no timing: with a resend period of an hour the grace never
// ends during the test, so only the order of packets and refusals decides. A
// refusal before the server's answer keeps the start alive; one that the
// network read before the answer but that reaches the muxer after it (the
// two come on different channels) does not count either; one after the
// answer is final at once, with its own text.
TEST(Muxer, AServerThatAnswersAfterARefusalKeepsItsChanceUntilItGoesAway) {
  MuxHarness h;
  h.Start(1h);
  const auto first = base::Error::New("read udp 127.0.0.1:1->127.0.0.1:2: Connection refused");
  const auto stale = base::Error::New("write udp 127.0.0.1:1->127.0.0.1:2: Connection refused (stale)");
  const auto later = base::Error::New("write udp 127.0.0.1:1->127.0.0.1:2: Connection refused");
  ASSERT_TRUE(h.hardReset.try_send(asio::error_code{}, true));
  std::optional<session::Outcome::Value> beforeAnswer, afterAnswer;
  auto refuse = [&](base::Error err, uint64_t before) -> asio::awaitable<void> {
    std::optional<networkio::Refusal> r = networkio::Refusal{std::move(err), before};
    co_await h.refusalsToMuxer.async_send(asio::error_code{}, r, asio::experimental::as_tuple(asio::use_awaitable));
  };
  // Once the muxer handed this ACK on, it has handled everything before it.
  auto handled = [&]() -> asio::awaitable<void> {
    const std::vector<PacketID> marker(1, 77);
    co_await workers::Send(h.networkToMuxer, Raw(P_ACK_V1, marker));
    for (;;) {
      auto p = co_await workers::Receive(h.reliableOut);
      if (!p || p->acks == marker) break;
    }
  };
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    co_await workers::Receive(h.networkOut);
    co_await refuse(first, 0);
    beforeAnswer = h.sm->outcome().WaitUntil(std::chrono::steady_clock::now());
    co_await workers::Send(h.networkToMuxer, Raw(P_CONTROL_HARD_RESET_SERVER_V2));
    co_await workers::Receive(h.notifyTLS);
    co_await refuse(stale, 0);  // read before the server's reset, handled after it
    co_await handled();
    afterAnswer = h.sm->outcome().WaitUntil(std::chrono::steady_clock::now());
    co_await refuse(later, 2);  // after the server's reset and the ACK
    while (co_await workers::Receive(h.reliableOut)) {
    }
  }());
  EXPECT_FALSE(beforeAnswer) << "a refusal before the answer is not final within the grace";
  EXPECT_FALSE(afterAnswer) << "refusals from before the answer no longer count";
  auto out = h.sm->outcome().WaitUntil(std::chrono::steady_clock::now());
  ASSERT_TRUE(out && std::holds_alternative<base::Error>(*out));
  EXPECT_EQ(std::get<base::Error>(*out), later) << "a refusal after the answer is final at once";
  EXPECT_EQ(h.wm->Running(), 0);
}

TEST(Muxer, ResendsTheHardResetEveryPeriodUntilShutdown) {
  MuxHarness h;
  const auto period = 5ms;
  h.Start(period);
  ASSERT_TRUE(h.hardReset.try_send(asio::error_code{}, true));
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; i++) co_await workers::Receive(h.networkOut);
    h.wm->StartShutdown();
  }());
  ASSERT_GE(h.sentToNetwork.size(), 3u);
  ASSERT_GE(h.tracer->outgoing.size(), 3u);
  for (int i = 0; i < 3; i++) {
    auto p = ParsePacket(h.sentToNetwork[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->opcode, P_CONTROL_HARD_RESET_CLIENT_V2);
    EXPECT_EQ(p->id, 0u);
    EXPECT_EQ(p->localSessionID, h.sm->LocalSessionID());
    EXPECT_TRUE(p->acks.empty());
    EXPECT_TRUE(p->payload.empty());
    EXPECT_EQ(h.tracer->outgoing[i].retries, i + 1);
    EXPECT_EQ(h.tracer->outgoing[i].state, S_PRE_START);
  }
  // Never sooner than the period. The times are those at which the muxer
  // emitted each reset, not when this script got round to seeing it, so a
  // busy machine cannot bunch them up.
  const auto& out = h.tracer->outgoing;
  EXPECT_GE(out[1].at - out[0].at, period);
  EXPECT_GE(out[2].at - out[1].at, period);
  EXPECT_EQ(h.sm->NegotiationState(), S_PRE_START);
  EXPECT_EQ(h.wm->Running(), 0);
}

// With a zero period a tick is due at every turn of the up worker, so any
// tick left over after the server's reset would show as a hard reset after
// S_START.
TEST(Muxer, ServerResetCompletesTheHandshakeAndStopsResending) {
  MuxHarness h;
  h.Start(0s);
  ASSERT_TRUE(h.hardReset.try_send(asio::error_code{}, true));
  std::optional<Notification> note;
  std::vector<Packet> reliable;
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    co_await workers::Receive(h.networkOut);  // our first hard reset
    Bytes serverReset = Raw(P_CONTROL_HARD_RESET_SERVER_V2, std::vector<PacketID>(1, 0), 0);
    co_await workers::Send(h.networkToMuxer, serverReset);
    note = co_await workers::Receive(h.notifyTLS);
    // A few more turns of the up worker: ACKs pass through to the reliable transport.
    for (PacketID i = 1; i <= 3; i++) {
      Bytes ack = Raw(P_ACK_V1, std::vector<PacketID>(1, i));
      co_await workers::Send(h.networkToMuxer, ack);
    }
    for (int i = 0; i < 4; i++) {
      auto p = co_await workers::Receive(h.reliableOut);
      if (p) reliable.push_back(*p);
    }
    h.wm->StartShutdown();
  }());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->flags, NotificationReset);
  EXPECT_EQ(h.sm->RemoteSessionID(), kServerSID);
  EXPECT_EQ(h.sm->NegotiationState(), S_START);
  ASSERT_EQ(reliable.size(), 4u);
  EXPECT_EQ(reliable[0].opcode, P_CONTROL_HARD_RESET_SERVER_V2);
  EXPECT_EQ(reliable[0].localSessionID, kServerSID);
  for (size_t i = 1; i < 4; i++) EXPECT_EQ(reliable[i].acks, std::vector<PacketID>{PacketID(i)});
  ASSERT_FALSE(h.tracer->states.empty());
  EXPECT_EQ(h.tracer->states.back(), S_START);  // no S_PRE_START (a hard reset) after the server's reset
  EXPECT_EQ(std::count(h.tracer->states.begin(), h.tracer->states.end(), S_START), 1);
  EXPECT_EQ(h.sentToNetwork.size(), h.tracer->outgoing.size());
}

// With a zero period a resend is due at every turn of the up worker, as in
// the test above; here the timer has also been running (one resend went out
// before the server's reset), and 50 turns after the reset show no resend.
TEST(Muxer, NoResendWithinManyTurnsAfterTheServerReset) {
  MuxHarness h;
  h.Start(0s);
  ASSERT_TRUE(h.hardReset.try_send(asio::error_code{}, true));
  size_t resetsAtHandshake = 0;
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    co_await workers::Receive(h.networkOut);
    co_await workers::Receive(h.networkOut);  // one resend, so the timer is running
    co_await workers::Send(h.networkToMuxer, Raw(P_CONTROL_HARD_RESET_SERVER_V2));
    co_await workers::Receive(h.notifyTLS);
    resetsAtHandshake = h.tracer->outgoing.size();
    for (PacketID i = 1; i <= 50; i++) {
      Bytes ack = Raw(P_ACK_V1, std::vector<PacketID>(1, i));
      co_await workers::Send(h.networkToMuxer, ack);
      co_await workers::Receive(h.reliableOut);  // the server's reset first, then each ACK
    }
    co_await workers::Receive(h.reliableOut);
    h.wm->StartShutdown();
  }());
  EXPECT_GE(resetsAtHandshake, 2u);
  EXPECT_EQ(h.tracer->outgoing.size(), resetsAtHandshake);
  EXPECT_EQ(h.sentToNetwork.size(), resetsAtHandshake);
  EXPECT_EQ(h.toReliable.size(), 51u);
}

TEST(Muxer, RoutesIncomingPacketsByState) {
  struct Case {
    const char* name;
    NegotiationState state;
    Bytes raw;
    size_t toReliable, toData;  // besides the closing ACK
    std::vector<std::string> warnings;
  };
  const std::string tooShort = "packetmuxer: moveUpWorker: ParsePacket: openvpn: packet too short";
  std::vector<Case> cases = {
      {"server reset before ours", S_UNDEF, Raw(P_CONTROL_HARD_RESET_SERVER_V2), 1, 0, {}},
      {"control", S_START, Raw(P_CONTROL_V1, {}, 1), 1, 0, {}},
      {"ack before anything", S_UNDEF, Raw(P_ACK_V1, {0}), 1, 0, {}},
      {"ack with keys", S_GENERATED_KEYS, Raw(P_ACK_V1, {0}), 1, 0, {}},
      {"data v2 while the keys are made", S_ACTIVE, kDataV2, 0, 0, {}},
      {"data v2 after the server's key message", S_GOT_KEY, kDataV2, 0, 0, {}},
      {"data v2 once our key message is out", S_SENT_KEY, kDataV2, 0, 0, {}},
      {"data v2 before our key message", S_START, kDataV2, 0, 0, {"packetmuxer: moveUpWorker: cannot handle data yet"}},
      {"data v1 before keys", S_START, kDataV1, 0, 0, {"packetmuxer: moveUpWorker: cannot handle data yet"}},
      {"data v2 with keys", S_GENERATED_KEYS, kDataV2, 0, 1, {}},
      {"data v1 with keys", S_GENERATED_KEYS, kDataV1, 0, 1, {}},
      {"opcode 0 before keys", S_UNDEF, {0x00, 0x01, 0x02}, 0, 0, {"malformed input"}},
      {"opcode 0 with keys", S_GENERATED_KEYS, {0x00, 0x01}, 0, 0, {"malformed input"}},
      {"opcode 31", S_START, {0xf8, 0x01}, 0, 0, {"malformed input"}},
      {"one byte", S_START, {0x20}, 0, 0, {tooShort}},
      {"empty", S_UNDEF, {}, 0, 0, {tooShort}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuxHarness h;
    if (c.state != S_UNDEF) h.sm->SetNegotiationState(c.state);
    h.Start(1h);
    RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
      co_await workers::Send(h.networkToMuxer, c.raw);
      // The muxer handles packets in order: once this ACK reached the reliable
      // transport, the packet before it was routed.
      const std::vector<PacketID> marker(1, 77);
      co_await workers::Send(h.networkToMuxer, Raw(P_ACK_V1, marker));
      for (;;) {
        auto p = co_await workers::Receive(h.reliableOut);
        if (!p || p->acks == marker) break;
      }
      h.wm->StartShutdown();
    }());
    ASSERT_EQ(h.toReliable.size(), c.toReliable + 1);
    EXPECT_EQ(h.toData.size(), c.toData);
    if (c.toData == 1) {
      EXPECT_EQ(h.toData[0].payload.size(), c.raw[0] == 0x48 ? 3u : 2u);
    }
    EXPECT_EQ(h.logger->messages("warn"), c.warnings);
    const bool quietDrop = c.state >= S_SENT_KEY && c.state < S_GENERATED_KEYS && c.raw.size() > 1 &&
                           (c.raw[0] >> 3) == P_DATA_V2;
    EXPECT_EQ(h.logger->has("debug", "packetmuxer: moveUpWorker: cannot handle data yet (the keys are being made)"),
              quietDrop);
    EXPECT_FALSE(h.sm->IsRemoteSessionIDSet());
    EXPECT_TRUE(h.sentToNetwork.empty());
  }
}

TEST(Muxer, DownWorkerSerialisesAndDropsWhatCannotBeSerialised) {
  MuxHarness h;
  h.Start(1h);
  Packet tooManyAcks = NewPacket(P_ACK_V1, 0, Buffer());
  tooManyAcks.acks.assign(256, 1);
  Packet ok = NewPacket(P_CONTROL_V1, 2, Buffer(Bytes{1, 2, 3}));
  ok.id = 5;
  ok.localSessionID = h.sm->LocalSessionID();
  RunAwaitable(h.io, [&]() -> asio::awaitable<void> {
    co_await workers::Send(h.dataOrControlToMuxer, tooManyAcks);
    co_await workers::Send(h.dataOrControlToMuxer, ok);
    co_await workers::Receive(h.networkOut);
    h.wm->StartShutdown();
  }());
  ASSERT_EQ(h.sentToNetwork.size(), 1u);
  EXPECT_EQ(h.sentToNetwork[0], *ok.Bytes());
  EXPECT_EQ(h.logger->messages("warn"),
            std::vector<std::string>{"packetmuxer: moveDownWorker: cannot serialize packet: cannot marshal packet: too many ACKs"});
  EXPECT_TRUE(h.tracer->outgoing.empty());  // the down path does not trace
}

TEST(Muxer, WorkersBlockedOnAnyHandOverEndAtShutdown) {
  struct Case {
    const char* name;
    std::function<void(MuxHarness&)> block;
  };
  std::vector<Case> cases = {
      {"hard reset to the network", [](MuxHarness& h) { (void)h.hardReset.try_send(asio::error_code{}, true); }},
      {"packet to the reliable transport",
       [](MuxHarness& h) { h.Drain(h.networkOut, h.sentToNetwork, nullptr); (void)h.networkToMuxer.try_send(asio::error_code{}, Raw(P_ACK_V1, {1})); }},
      {"outgoing packet to the network",
       [](MuxHarness& h) { (void)h.dataOrControlToMuxer.try_send(asio::error_code{}, NewPacket(P_CONTROL_V1, 0, Buffer())); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuxHarness h;
    h.Start(1h, /*drainNetwork=*/false, /*drainUp=*/false);
    // try_send on an unbuffered channel succeeds only with a receiver
    // waiting, so let the workers reach their waits first.
    h.io.poll();
    c.block(h);
    h.io.poll();
    ASSERT_EQ(h.wm->Running(), 2);
    h.wm->StartShutdown();
    h.io.restart();
    h.io.run_for(30s);  // returns once every worker ended; the bound only stops a hang
    EXPECT_EQ(h.wm->Running(), 0);
  }
}
