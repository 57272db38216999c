/*
 * Runs the datachannel workers on an io_context of their own and checks what they do with keys,
 * with packets from either side and on shutdown. Harness plays the surrounding tunnel: it owns the
 * channels, starts the service and holds a peer with matching keys that makes and reads real
 * packets. A test queues sends and receives as coroutines, whose results land in Op records, and
 * then calls Settle; nothing moves before that. A usable key has to go in before TUN data flows
 * down. The closing test checks the hex dump by itself.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ovcore/internal/datachannel/service.hpp"
#include "ovcore/internal/workers/workers.hpp"

namespace {

using namespace ovcore;
using namespace ovcore::datachannel;
using dctest::Bytes;
using KeyPtr = std::shared_ptr<session::DataChannelKey>;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a cancelled channel can be checked like any other result.
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

Bytes Payload(size_t n, uint8_t start = 0x30) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(start + i);
  return b;
}

// The done flag separates a pending operation from a finished one, and ec then tells how it ended.
// Send leaves value untouched.
template <class T>
struct Op {
  bool done = false;
  asio::error_code ec;
  T value{};
};

// The service on its own io_context, wired the way the tunnel wires it. The
// test drives it by starting sends and receives and letting the context run
// until nothing is ready any more (Settle), so no clock is involved.
struct Harness {
  asio::io_context ctx;
  std::shared_ptr<testsupport::CaptureLogger> log = std::make_shared<testsupport::CaptureLogger>();
  std::shared_ptr<config::OpenVPNOptions> opts;
  std::shared_ptr<session::Manager> session;
  std::shared_ptr<workers::Manager> wm;
  // With capacity 0 a send succeeds only when a receiver takes the value, so a successful send
  // from a test proves that the service has read it.
  workers::Channel<model::Packet> muxerToData{ctx, 0}, toMuxer{ctx, 0};
  workers::Channel<Bytes> tunToData{ctx, 0}, dataToTUN{ctx, 0};
  // One slot, so a key can be sent while no worker is waiting for it.
  workers::Channel<KeyPtr> keyReady{ctx, 1};
  // A peer that reads what the service writes and writes what it reads.
  std::shared_ptr<session::Manager> peerSession;
  std::shared_ptr<DataChannel> peer;

  explicit Harness(std::string cipher = "AES-256-CBC") {
    opts = dctest::Options(cipher, "SHA1", "empty");
    session = dctest::NewSession(opts, log);
    wm = std::make_shared<workers::Manager>(ctx.get_executor(), log);
    // As the tunnel does: cancel first, so that pending sends fail too (in
    // Asio 1.22 close() completes only pending receives), then close.
    wm->OnShutdown([this] {
      muxerToData.cancel(), muxerToData.close();
      toMuxer.cancel(), toMuxer.close();
      tunToData.cancel(), tunToData.close();
      dataToTUN.cancel(), dataToTUN.close();
      keyReady.cancel(), keyReady.close();
    });
    Service svc;
    svc.MuxerToData = &muxerToData;
    svc.DataOrControlToMuxer = &toMuxer;
    svc.TUNToData = &tunToData;
    svc.DataToTUN = &dataToTUN;
    svc.KeyReady = &keyReady;
    svc.StartWorkers(config::NewConfig({config::WithOpenVPNOptions(opts), config::WithLogger(log)}), wm, session);

    // A temporary channel derives the keys from the session key that the tests later send to the
    // service. The peer takes them with local and remote swapped, so each side reads what the
    // other writes. With a cipher that cannot be built, peer stays null.
    auto mirror = NewDataChannelFromOptions(log, opts, session);
    if (mirror && (*mirror)->setupKeys(*session->ActiveKey())) {
      auto k = (*mirror)->state().keys();
      peerSession = dctest::NewSession(opts, log);
      peer = *NewDataChannelFromOptions(log, opts, peerSession);
      EXPECT_TRUE(peer->installKeys(k->cipherKeyRemote, k->hmacKeyRemote, k->cipherKeyLocal, k->hmacKeyLocal));
    }
  }
  ~Harness() {
    wm->StartShutdown();
    Settle();
  }

  void Settle() {
    // A poll that runs out of work leaves the context stopped, and later polls would return at
    // once without the restart.
    ctx.restart();
    ctx.poll();
  }
  template <class T>
  void Send(workers::Channel<T>& ch, T v, Op<bool>* op) {
    asio::co_spawn(
        ctx,
        [&ch, v = std::move(v), op]() mutable -> asio::awaitable<void> {
          auto [ec] = co_await ch.async_send(asio::error_code{}, std::move(v), useTuple);
          op->ec = ec;
          op->done = true;
        },
        asio::detached);
  }
  template <class T>
  void Receive(workers::Channel<T>& ch, Op<T>* op) {
    asio::co_spawn(
        ctx,
        [&ch, op]() -> asio::awaitable<void> {
          auto [ec, v] = co_await ch.async_receive(useTuple);
          op->ec = ec;
          op->value = std::move(v);
          op->done = true;
        },
        asio::detached);
  }
  // Serialises and parses again, as if the packet had crossed the network. The peer's ids rise
  // from call to call, so packets must be delivered in the order they were made or the replay
  // check refuses them.
  model::Packet FromPeer(const Bytes& payload) {
    auto p = peer->writePacket(payload);
    EXPECT_TRUE(p);
    return *model::ParsePacket(*p->Bytes());
  }
  std::vector<std::string> WarningsStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& w : log->messages("warn"))
      if (w.starts_with(prefix)) out.push_back(w);
    return out;
  }
};

TEST(Service, KeyGeneratesKeysSignalsReadyAndOpensTheWayDown) {
  Harness h;
  Op<bool> tunSent, keySent;
  Op<model::Packet> toMuxer;
  h.Send(h.tunToData, Payload(30), &tunSent);
  h.Receive(h.toMuxer, &toMuxer);
  h.Settle();
  EXPECT_FALSE(tunSent.done);  // nothing is read from the TUN before the first key

  h.Send(h.keyReady, *h.session->ActiveKey(), &keySent);
  h.Settle();
  EXPECT_EQ(h.session->NegotiationState(), model::S_GENERATED_KEYS);
  auto outcome = h.session->outcome().WaitUntil(std::chrono::steady_clock::now());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<session::Outcome::Ready>(*outcome));
  ASSERT_TRUE(tunSent.done && toMuxer.done);
  auto back = h.peer->readPacket(*model::ParsePacket(*toMuxer.value.Bytes()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, Payload(30));

  for (std::string name : {"datachannel: moveUpWorker", "datachannel:moveDownWorker", "datachannel: keyWorker"})
    EXPECT_TRUE(h.log->has("debug", name + ": started")) << name;
  h.wm->StartShutdown();
  h.Settle();
  EXPECT_EQ(h.wm->Running(), 0);
  EXPECT_TRUE(h.log->has("debug", "datachannel:moveDownWorker: worker done"));
}

TEST(Service, KeyNotReadyIsWarnedAndTheNextKeyWorks) {
  Harness h;
  auto notReady = std::make_shared<session::DataChannelKey>();
  // Adding only the local half leaves the key not ready, so derivation fails.
  ASSERT_TRUE(notReady->AddLocalKey(dctest::FixedSource(1)));
  Op<bool> k1, k2, k3, t1, t2;
  Op<model::Packet> m1, m2;
  h.Send(h.keyReady, notReady, &k1);
  h.Send(h.tunToData, Payload(5), &t1);
  h.Receive(h.toMuxer, &m1);
  h.Settle();
  EXPECT_EQ(h.WarningsStartingWith("error on key derivation: "),
            std::vector<std::string>{"error on key derivation: bad key: key not ready"});
  EXPECT_EQ(h.session->outcome().ReadySignals(), 0);
  EXPECT_NE(h.session->NegotiationState(), model::S_GENERATED_KEYS);
  // A failed key does not open the way down; the TUN send stays pending until the good key
  // arrives.
  EXPECT_FALSE(t1.done);

  h.Send(h.keyReady, *h.session->ActiveKey(), &k2);
  h.Settle();
  EXPECT_EQ(h.session->outcome().ReadySignals(), 1);
  EXPECT_TRUE(t1.done && m1.done);

  // A second key derives again and signals again; the way down stays open.
  h.Send(h.keyReady, *h.session->ActiveKey(), &k3);
  h.Send(h.tunToData, Payload(6), &t2);
  h.Receive(h.toMuxer, &m2);
  h.Settle();
  EXPECT_EQ(h.session->outcome().ReadySignals(), 2);
  ASSERT_TRUE(m2.done);
  // The same session key derives the same key set again, so one peer can read both packets, in the
  // order of their ids.
  EXPECT_EQ(*h.peer->readPacket(*model::ParsePacket(*m1.value.Bytes())), Payload(5));
  EXPECT_EQ(*h.peer->readPacket(*model::ParsePacket(*m2.value.Bytes())), Payload(6));
  EXPECT_EQ(h.WarningsStartingWith("error").size(), 1u);
}

TEST(Service, DecryptionErrorDoesNotStopTheWayUp) {
  Harness h;
  Op<bool> key, bad, good;
  Op<Bytes> tun;
  h.Send(h.keyReady, *h.session->ActiveKey(), &key);
  // 60 bytes exceed the 36-byte minimum, so this packet fails at the MAC. It is queued ahead of
  // the good one on the same channel, which shows that the worker carries on after the error.
  h.Send(h.muxerToData, model::NewPacket(model::P_DATA_V2, 0, model::Buffer(Payload(60))), &bad);
  h.Send(h.muxerToData, h.FromPeer(Payload(40)), &good);
  h.Receive(h.dataToTUN, &tun);
  h.Settle();
  EXPECT_EQ(h.WarningsStartingWith("error decrypting: "),
            std::vector<std::string>{"error decrypting: cannot decrypt: cannot decrypt: bad hmac"});
  ASSERT_TRUE(tun.done);
  EXPECT_EQ(tun.value, Payload(40));
}

TEST(Service, SixteenBytePayloadIsDumpedNotDelivered) {
  Harness h;
  Op<bool> key, p15, p16, p17;
  Op<Bytes> first, second, third;
  h.Send(h.keyReady, *h.session->ActiveKey(), &key);
  h.Settle();
  testing::internal::CaptureStdout();
  h.Send(h.muxerToData, h.FromPeer(Payload(15)), &p15);
  h.Send(h.muxerToData, h.FromPeer(Payload(16, 0x7a)), &p16);
  h.Send(h.muxerToData, h.FromPeer(Payload(17)), &p17);
  h.Receive(h.dataToTUN, &first);
  h.Receive(h.dataToTUN, &second);
  h.Settle();
  h.Receive(h.dataToTUN, &third);
  h.Settle();
  const std::string out = testing::internal::GetCapturedStdout();
  // 0x7a to 0x7e print as themselves and the eleven bytes from 0x7f on as dots. hexDump ends its
  // row with one newline, so the second is added when printing.
  EXPECT_EQ(out, "00000000  7a 7b 7c 7d 7e 7f 80 81  82 83 84 85 86 87 88 89  |z{|}~...........|\n\n");
  ASSERT_TRUE(first.done && second.done);
  EXPECT_EQ(first.value, Payload(15));
  EXPECT_EQ(second.value, Payload(17));
  EXPECT_FALSE(third.done);  // the 16 bytes never reached the TUN
}

// Shutdown must end a worker that is still waiting for its first key, and the pending TUN send
// must fail rather than hang.
TEST(Service, ShutdownWhileWaitingForTheFirstKey) {
  Harness h;
  Op<bool> tun;
  h.Send(h.tunToData, Payload(10), &tun);
  h.Settle();
  EXPECT_FALSE(tun.done);
  h.wm->StartShutdown();
  h.Settle();
  EXPECT_EQ(h.wm->Running(), 0);
  ASSERT_TRUE(tun.done);
  EXPECT_EQ(tun.ec, asio::experimental::error::channel_cancelled);  // cancelled, never read
  EXPECT_TRUE(h.log->has("debug", "datachannel:moveDownWorker: worker done"));
  EXPECT_EQ(h.session->outcome().ReadySignals(), 0);
}

// The cipher is refused when the channel is built, so no worker starts. The key send can still
// finish through the free slot in keyReady; the TUN send, with no buffer and no reader, stays
// pending.
TEST(Service, DataChannelThatCannotBeBuiltStartsNothing) {
  Harness h("AES-256-OFB");
  EXPECT_EQ(h.log->messages("warn"), std::vector<std::string>{"cannot initialize channel unsupported cipher"});
  EXPECT_EQ(h.wm->Running(), 0);
  Op<bool> tun, key;
  h.Send(h.keyReady, *h.session->ActiveKey(), &key);
  h.Send(h.tunToData, Payload(10), &tun);
  h.Settle();
  EXPECT_FALSE(tun.done);
  EXPECT_EQ(h.session->outcome().ReadySignals(), 0);
}

// A row holds 16 bytes with a wider gap after the eighth. Short rows are filled with spaces to
// keep the text column aligned, unprintable bytes become dots, and empty input gives an empty
// string.
TEST(HexDump, CanonicalLayout) {
  struct Case {
    Bytes in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{0x41, 0x00, 0x7e}, "00000000  41 00 7e                                          |A.~|\n"},
           {Payload(18, 0x20),
            "00000000  20 21 22 23 24 25 26 27  28 29 2a 2b 2c 2d 2e 2f  | !\"#$%&'()*+,-./|\n"
            "00000010  30 31                                             |01|\n"},
       })
    EXPECT_EQ(hexDump(c.in), c.want);
}

}  // namespace
