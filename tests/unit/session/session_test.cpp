/*
 * Checks the session manager through what its callers can see: random draws, packet ids, session
 * ids, negotiation states, the key slot and the tunnel record. Most tests take a manager from the
 * fixture, which hands it a capturing logger and a recording tracer, so the effects of a call are
 * read back from those two objects. FakeRandom swaps the shared random source and must therefore
 * exist before the manager or key source it is to feed. Outcome is also tested on its own, with a
 * second thread as the waiter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/session/session.hpp"
#include "support/capture_logger.hpp"
#include "support/throwing_panic.hpp"

using namespace ovcore;
using namespace ovcore::model;
using session::KeySource;
using session::Manager;
using Bytes = std::vector<uint8_t>;

namespace {

// Records state reports, in order.
class RecordingTracer final : public HandshakeTracer {
 public:
  void OnDroppedPacket(Direction, NegotiationState, const Packet&) override {}
  void OnIncomingPacket(const Packet&, NegotiationState) override {}
  void OnOutgoingPacket(const Packet&, NegotiationState, int) override {}
  // A fixed time point, the clock's epoch, keeps the real time out of whatever is traced.
  std::chrono::system_clock::time_point TimeNow() override { return {}; }
  void OnStateChange(NegotiationState s) override { states.push_back(s); }
  std::vector<NegotiationState> states;
};

// Replaces the package's random source for the test's lifetime: draw k (from
// 1) yields bytes of value k, and draw `failAt` fails with "boom".
class FakeRandom {
 public:
  // The old source is copied into saved_ before it is replaced. The installed function holds this
  // object's address, so the object must stay where it was built. Draws count from 1, so the
  // default failAt of 0 never fails.
  explicit FakeRandom(int failAt = 0) : saved_(session::GenRandomBytes()) {
    session::GenRandomBytes() = [this, failAt](size_t n) -> base::Result<bytesx::Bytes> {
      // Counted before the failure check, so the failing draw is included: with failAt 3, draws()
      // ends at 3.
      const int k = ++draws_;
      if (k == failAt) return base::Error::New("boom");
      return bytesx::Bytes(n, uint8_t(k));
    };
  }
  // Without this, later tests would call a function that points to a dead object.
  ~FakeRandom() { session::GenRandomBytes() = saved_; }
  int draws() const { return draws_; }

 private:
  session::RandomFn saved_;
  int draws_ = 0;
};

class SessionTest : public testing::Test {
 protected:
  // Gives null after recording a failure that doesn't stop the test, so callers check the pointer
  // before relying on it. The error text is only evaluated when the check fails, as a good result
  // has no error to read.
  std::shared_ptr<Manager> NewManager() {
    auto m = Manager::New(config::NewConfig({config::WithLogger(logger), config::WithHandshakeTracer(tracer)}));
    EXPECT_TRUE(m) << m.error().Text();
    return m ? *m : nullptr;
  }
  // GoogleTest builds a new fixture for each test, so messages and states don't leak from one test
  // to the next. Within a test, several managers share this logger.
  std::shared_ptr<testsupport::CaptureLogger> logger = std::make_shared<testsupport::CaptureLogger>();
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
  const SessionID remote{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
};

}  // namespace

// The layout is 48 + 32 + 32 = 112 bytes. Three different fill values make a swapped or shortened
// part show up in the comparison.
TEST(KeySource, BytesOrderIsPreMasterR1R2) {
  KeySource k;
  k.PreMaster.fill(0x01);
  k.R1.fill(0x02);
  k.R2.fill(0x03);
  Bytes want(48, 0x01);
  want.insert(want.end(), 32, 0x02);
  want.insert(want.end(), 32, 0x03);
  EXPECT_EQ(k.Bytes(), want);
}

// Each field comes from one draw of its own, so its bytes all carry the number of that draw: 1, 2
// and 3.
TEST(KeySource, DrawsR1ThenR2ThenPreMaster) {
  FakeRandom rnd;
  auto k = session::NewKeySource();
  ASSERT_TRUE(k);
  EXPECT_TRUE(std::all_of(k->R1.begin(), k->R1.end(), [](uint8_t b) { return b == 1; }));
  EXPECT_TRUE(std::all_of(k->R2.begin(), k->R2.end(), [](uint8_t b) { return b == 2; }));
  EXPECT_TRUE(std::all_of(k->PreMaster.begin(), k->PreMaster.end(), [](uint8_t b) { return b == 3; }));
}

TEST_F(SessionTest, NewDrawsSessionIDThenKeySource) {
  FakeRandom rnd;
  auto m = NewManager();
  ASSERT_TRUE(m);
  // One draw for the session id and three for the key source. The id takes the first, so the key
  // fields checked below hold 2, 3 and 4 instead of the 1, 2 and 3 of a key source made alone.
  EXPECT_EQ(rnd.draws(), 4);
  EXPECT_EQ(m->LocalSessionID(), (SessionID{1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(m->NegotiationState(), S_UNDEF);
  EXPECT_EQ(m->CurrentKeyID(), 0);
  EXPECT_EQ(m->TunnelInfo(), TunnelInfo{});
  auto key = m->ActiveKey();
  ASSERT_TRUE(key);
  // A new manager has only its local half of the key; the slot becomes ready once the remote half
  // is added.
  EXPECT_FALSE((*key)->Ready());
  EXPECT_FALSE((*key)->Remote().has_value());
  auto local = (*key)->Local();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->R1[0], 2);
  // Index 31 is the last byte of R2 and 47 the last of PreMaster, so these also show that the
  // fields are filled to their end.
  EXPECT_EQ(local->R2[31], 3);
  EXPECT_EQ(local->PreMaster[47], 4);
}

TEST_F(SessionTest, RandomSourceFailure) {
  struct Case {
    int failAt;
    std::string text;
    bool wrapsGenerating;
  };
  const Case cases[] = {
      {1, "boom", false},  // the session id: the source's error as it is
      {2, "error generating random bytes: boom", true},
      {3, "error generating random bytes: boom", true},
      {4, "error generating random bytes: boom", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    FakeRandom rnd(c.failAt);
    // Built without the fixture's helper, which would record a failure for the error expected
    // here.
    auto m = Manager::New(config::NewConfig({config::WithLogger(logger)}));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), c.text);
    // The three key source draws wrap the source's error in the sentinel, while the session id
    // draw passes it on bare.
    EXPECT_EQ(base::Is(m.error(), session::ErrGeneratingRandomBytes), c.wrapsGenerating);
    EXPECT_EQ(rnd.draws(), c.failAt);  // nothing drawn after the failure
  }
}

TEST_F(SessionTest, PacketIDCounters) {
  auto m = NewManager();
  // Which counter each opcode draws from.
  struct Case {
    Opcode op;
    bool control;
  };
  const Case cases[] = {
      {P_CONTROL_HARD_RESET_CLIENT_V1, true}, {P_CONTROL_HARD_RESET_SERVER_V1, true},
      {P_CONTROL_SOFT_RESET_V1, true},        {P_CONTROL_V1, true},
      {P_CONTROL_HARD_RESET_CLIENT_V2, true}, {P_CONTROL_HARD_RESET_SERVER_V2, true},
      {P_ACK_V1, false},                      {P_DATA_V1, false},
      {P_DATA_V2, false},                     {0, false},
  };
  // Two independent sequences, both starting at 1. Opcodes that aren't control ones, even ACK and
  // the unknown 0, draw from the data counter when they go through NewPacket.
  PacketID nextControl = 1, nextData = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(OpcodeString(c.op));
    auto p = m->NewPacket(c.op, Buffer());
    ASSERT_TRUE(p);
    // The conditional evaluates one branch only, so just the counter that was drawn from moves on.
    EXPECT_EQ(p->id, c.control ? nextControl++ : nextData++);
  }
  // This call shares the data counter with NewPacket: the four non-control rows took 1 to 4, so it
  // must give 5.
  auto d = m->LocalDataPacketID();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, nextData);
}

TEST_F(SessionTest, CountersExhaust) {
  auto m = NewManager();
  // 4294967294 is 2^32 - 2, the last id handed out. The largest 32-bit value, 4294967295, is never
  // issued: reaching it means the key has expired.
  m->setCountersForTest(4294967294u, 4294967294u);
  auto c1 = m->NewPacket(P_CONTROL_V1, Buffer());
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->id, 4294967294u);
  auto d1 = m->LocalDataPacketID();
  ASSERT_TRUE(d1);
  EXPECT_EQ(*d1, 4294967294u);
  // The second round shows that a refused draw doesn't wrap the counter round to low ids; the
  // error stays. Both ways to draw a data id are refused.
  for (int i = 0; i < 2; i++) {
    auto c = m->NewPacket(P_CONTROL_V1, Buffer());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), session::ErrExpiredKey);
    EXPECT_EQ(c.error().Text(), "expired key");
    auto d = m->LocalDataPacketID();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), session::ErrExpiredKey);
    auto dp = m->NewPacket(P_DATA_V2, Buffer());
    ASSERT_FALSE(dp);
    EXPECT_EQ(dp.error(), session::ErrExpiredKey);
  }
}

TEST_F(SessionTest, RemoteSessionIDAndPackets) {
  auto m = NewManager();
  const Buffer payload(Bytes{1, 2, 3});

  EXPECT_FALSE(m->IsRemoteSessionIDSet());
  EXPECT_FALSE(m->RemoteSessionID().has_value());
  // A control packet may be built before the peer's id is known and then carries a default one. An
  // ACK may not: it fails below until the id is set.
  auto early = m->NewPacket(P_CONTROL_V1, payload);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->remoteSessionID, SessionID{});
  EXPECT_EQ(early->localSessionID, m->LocalSessionID());
  EXPECT_EQ(early->payload.data(), payload.data());  // not copied
  auto earlyAck = m->NewACKForPacketIDs({1});
  ASSERT_FALSE(earlyAck);
  EXPECT_EQ(earlyAck.error(), session::ErrMissingRemoteSessionID);
  EXPECT_EQ(earlyAck.error().Text(), "missing remote session ID");

  m->SetRemoteSessionID(remote);
  EXPECT_TRUE(m->IsRemoteSessionIDSet());
  EXPECT_EQ(m->RemoteSessionID(), remote);
  auto p = m->NewPacket(P_CONTROL_V1, payload);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->remoteSessionID, remote);
  EXPECT_EQ(p->keyID, 0);
  EXPECT_TRUE(p->acks.empty());

  // The ids are deliberately out of order: the ACK must list them as given, not sorted.
  auto ack = m->NewACKForPacketIDs({4, 2, 9});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->opcode, P_ACK_V1);
  EXPECT_EQ(ack->acks, (std::vector<PacketID>{4, 2, 9}));
  EXPECT_EQ(ack->localSessionID, m->LocalSessionID());
  EXPECT_EQ(ack->remoteSessionID, remote);
  EXPECT_EQ(ack->id, 0u);
  EXPECT_TRUE(ack->payload.empty());
  // An ACK draws no id: the next control packet follows the previous one.
  auto next = m->NewPacket(P_CONTROL_V1, payload);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, p->id + 1);

  // The remote id can be set once only. A second call panics, whatever the value, and must leave
  // the first id in place, as the next check shows.
  EXPECT_EQ(testsupport::PanicMessage([&] { m->SetRemoteSessionID(SessionID{}); }),
            "SetRemoteSessionID called more than once");
  EXPECT_EQ(m->RemoteSessionID(), remote);
}

TEST_F(SessionTest, HardResetPacket) {
  auto m = NewManager();
  m->SetRemoteSessionID(remote);
  // Built twice because a repeated hard reset must look the same, with id 0 again.
  for (int i = 0; i < 2; i++) {
    Packet p = m->NewHardResetPacket();
    EXPECT_EQ(p.opcode, P_CONTROL_HARD_RESET_CLIENT_V2);
    EXPECT_EQ(p.id, 0u);
    EXPECT_EQ(p.localSessionID, m->LocalSessionID());
    // Left at the default although the manager already knows the remote id.
    EXPECT_EQ(p.remoteSessionID, SessionID{});
    EXPECT_TRUE(p.acks.empty());
    EXPECT_TRUE(p.payload.empty());
  }
  auto first = m->NewPacket(P_CONTROL_V1, Buffer());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 1u);  // the hard resets drew nothing
}

TEST_F(SessionTest, NegotiationStateLogsTracesAndSignalsReady) {
  auto m = NewManager();
  m->SetNegotiationState(S_PRE_START);
  m->SetNegotiationState(S_ACTIVE);
  // Ready is signalled on entering S_GENERATED_KEYS, not on S_ACTIVE. Leaving that state takes
  // nothing back, and entering it again counts as a second signal.
  EXPECT_EQ(m->outcome().ReadySignals(), 0);
  m->SetNegotiationState(S_GENERATED_KEYS);
  EXPECT_EQ(m->outcome().ReadySignals(), 1);
  m->SetNegotiationState(S_INITIAL);
  EXPECT_EQ(m->outcome().ReadySignals(), 1);
  m->SetNegotiationState(S_GENERATED_KEYS);  // nobody waits: must not block
  EXPECT_EQ(m->outcome().ReadySignals(), 2);

  EXPECT_EQ(m->NegotiationState(), S_GENERATED_KEYS);
  // The tracer gets just the new state, the log line both the old and the new one, so the first
  // line starts from S_UNDEF.
  EXPECT_EQ(tracer->states,
            (std::vector<NegotiationState>{S_PRE_START, S_ACTIVE, S_GENERATED_KEYS, S_INITIAL, S_GENERATED_KEYS}));
  EXPECT_EQ(logger->messages("debug"),
            (std::vector<std::string>{"[@] S_UNDEF -> S_PRE_START", "[@] S_PRE_START -> S_ACTIVE",
                                      "[@] S_ACTIVE -> S_GENERATED_KEYS", "[@] S_GENERATED_KEYS -> S_INITIAL",
                                      "[@] S_INITIAL -> S_GENERATED_KEYS"}));
  // The deadline is long past, so this succeeds only if a value already signalled is returned
  // without waiting.
  auto v = m->outcome().WaitUntil(std::chrono::steady_clock::time_point::min());
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::holds_alternative<session::Outcome::Ready>(*v));
}

TEST(Outcome, WaiterReceivesTheFirstSignalOnly) {
  session::Outcome out;
  std::optional<session::Outcome::Value> got;
  // The thread may begin to wait before, between or after the two signals. The result must be the
  // same, so the first value has to be kept for a late waiter.
  std::thread waiter([&] { got = out.WaitUntil(std::chrono::steady_clock::time_point::max()); });
  out.SignalFailure(base::Error::New("bad ca conf"));
  out.SignalReady();  // late: kept out, and does not block
  // Joining first makes it safe to read what the waiter wrote.
  waiter.join();
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<base::Error>(*got));
  EXPECT_EQ(std::get<base::Error>(*got).Text(), "bad ca conf");
  // The late signal is still counted, even though its value was dropped.
  EXPECT_EQ(out.ReadySignals(), 1);
}

TEST(Outcome, InterruptWakesAWaiterWithoutAValue) {
  session::Outcome out;
  // Starts with a value, so that an empty result can only come from WaitUntil.
  std::optional<session::Outcome::Value> got = session::Outcome::Ready{};
  std::thread waiter([&] { got = out.WaitUntil(std::chrono::steady_clock::time_point::max()); });
  // May run before the waiter starts to wait, so the interruption has to be remembered, not just
  // notified.
  out.Interrupt();
  waiter.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(out.Interrupted());
}

TEST_F(SessionTest, KeySlots) {
  auto m = NewManager();
  auto key = m->ActiveKey();
  ASSERT_TRUE(key);
  auto& slot = **key;
  KeySource a, b, c;
  // Different R1 bytes tell which key a slot holds.
  a.R1.fill(0xaa);
  b.R1.fill(0xbb);
  c.R1.fill(0xcc);

  ASSERT_TRUE(slot.AddLocalKey(a));
  ASSERT_TRUE(slot.AddLocalKey(b));  // replaces
  EXPECT_EQ(slot.Local()->R1, b.R1);

  // The local half is already there, so the remote one completes the slot. Unlike the local key,
  // it can't be replaced: a second one is refused and the first stays.
  ASSERT_TRUE(slot.AddRemoteKey(a));
  EXPECT_TRUE(slot.Ready());
  auto again = slot.AddRemoteKey(c);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "bad data-channel key: cannot overwrite remote key slot");
  EXPECT_TRUE(base::Is(again.error(), session::ErrBadDataChannelKey));
  EXPECT_EQ(slot.Remote()->R1, a.R1);
  EXPECT_TRUE(slot.Ready());
  // The same slot is handed out every time.
  EXPECT_EQ(m->ActiveKey()->get(), &slot);
}

TEST_F(SessionTest, InitTunnelInfo) {
  struct Case {
    std::string options;
    std::optional<int64_t> mtu;  // nullopt: error
    std::string err;
  };
  // Options are split at commas, then at single blanks, and the second piece is the number. So
  // "tun-mtu 1400 extra" gives 1400, two blanks leave an empty number, and a leading blank hides
  // the name. The last tun-mtu wins, and none at all gives 0.
  const Case cases[] = {
      {"V4,dev-type tun,link-mtu 1549,cipher AES-256-GCM", 0, ""},
      {"", 0, ""},
      {"V4,tun-mtu 1500,proto UDPv4", 1500, ""},
      {"tun-mtu 1400 extra", 1400, ""},
      {"tun-mtu 1400,tun-mtu 1300", 1300, ""},
      {"tun-mtu,V4", 0, ""},                     // a lone tun-mtu is ignored
      {"tun-mtu  1500", std::nullopt, "cannot parse integer \"\": invalid syntax"},  // two blanks
      {" tun-mtu 1500", 0, ""},                  // first token is empty
      {"tun-mtu -5", -5, ""},
      {"tun-mtu +7", 7, ""},
      {"tun-mtu abc", std::nullopt, "cannot parse integer \"abc\": invalid syntax"},
      {"tun-mtu 15x", std::nullopt, "cannot parse integer \"15x\": invalid syntax"},
      {"tun-mtu +-5", std::nullopt, "cannot parse integer \"+-5\": invalid syntax"},
      {"tun-mtu 1500,tun-mtu x", std::nullopt, "cannot parse integer \"x\": invalid syntax"},
      {"tun-mtu 99999999999999999999", std::nullopt, "cannot parse integer \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto m = NewManager();
    // Fills the record so that a replaced one can be told from an untouched one. The 999 isn't
    // taken over, since UpdateTunnelInfo keeps the manager's own MTU, still 0 here.
    m->UpdateTunnelInfo(TunnelInfo{"10.8.0.1", "10.8.0.2", 999, "255.255.255.0", 4});
    // The logger is shared by the managers of all rows, so earlier messages must go before the
    // call under test.
    logger->clear();
    auto st = m->InitTunnelInfo(c.options);
    if (c.mtu) {
      ASSERT_TRUE(st) << st.error().Text();
      // The whole record is replaced: only the MTU survives.
      EXPECT_EQ(m->TunnelInfo(), (TunnelInfo{"", "", *c.mtu, "", 0}));
      EXPECT_EQ(logger->messages("debug"), std::vector<std::string>{"Tunnel MTU: " + std::to_string(*c.mtu)});
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
      // A failure changes nothing, even when a valid entry came first: "tun-mtu 1500,tun-mtu x"
      // doesn't leave 1500 behind.
      EXPECT_EQ(m->TunnelInfo(), (TunnelInfo{"10.8.0.1", "10.8.0.2", 0, "255.255.255.0", 4}));
      EXPECT_TRUE(logger->records().empty());
    }
  }
}

TEST_F(SessionTest, UpdateTunnelInfoKeepsTheMTU) {
  auto m = NewManager();
  ASSERT_TRUE(m->InitTunnelInfo("tun-mtu 1500"));
  m->UpdateTunnelInfo(TunnelInfo{"10.8.0.1", "10.8.0.6", 1, "255.255.255.0", 7});
  EXPECT_EQ(m->TunnelInfo(), (TunnelInfo{"10.8.0.1", "10.8.0.6", 1500, "255.255.255.0", 7}));
}

TEST_F(SessionTest, ConcurrentDrawsNeverRepeatAnID) {
  auto m = NewManager();
  constexpr int kPerThread = 2000;
  std::vector<PacketID> a, b;
  // One thread draws through packets and the other directly, both from the data counter. A failed
  // draw is merely skipped here and shows up later as a missing id in the size check.
  auto draw = [&](std::vector<PacketID>& out, bool viaPacket) {
    for (int i = 0; i < kPerThread; i++) {
      if (viaPacket) {
        auto p = m->NewPacket(P_DATA_V2, Buffer());
        if (p) out.push_back(p->id);
      } else {
        auto id = m->LocalDataPacketID();
        if (id) out.push_back(*id);
      }
    }
  };
  std::thread t1(draw, std::ref(a), true);
  std::thread t2(draw, std::ref(b), false);
  t1.join();
  t2.join();
  ASSERT_EQ(a.size() + b.size(), 2u * kPerThread);
  std::set<PacketID> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // 4000 distinct ids with lowest 1 and highest 4000 leave no room for a gap or a repeat.
  EXPECT_EQ(all.size(), 2u * kPerThread);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), PacketID(2 * kPerThread));
}
