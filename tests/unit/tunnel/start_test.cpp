// The tunnel start and the TUN's connection operations against a scripted
// server: a connection that answers the client's hard reset, and a TLS
// session (the handshake hook) that plays the server's key message and push
// reply, so that the whole start runs without sockets; data packets come from
// a peer data channel that holds the tunnel's keys the other way round.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "checker/build_constants.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/networkio/conn.hpp"
#include "ovcore/internal/tlssession/tlshandshake.hpp"
#include "ovcore/internal/tun/tun.hpp"
#include "support/capture_logger.hpp"

using namespace ovcore;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const model::SessionID kServerSID = {0x5e, 0x5e, 0x5e, 0x5e, 1, 2, 3, 4};

// The server's side of the connection: it answers the first client hard
// reset with its own, hands the client whatever the test delivers, and keeps
// every packet the client writes. Runs on the tunnel's thread; what the test
// reads from another thread is under a lock.
class scriptedServerConn final : public networkio::FramingConn {
 public:
  explicit scriptedServerConn(asio::any_io_executor ex) : ex_(ex), wake_(ex, asio::steady_timer::time_point::max()) {}

  // From any thread: queues a raw packet for the client.
  void Deliver(Bytes raw) {
    asio::post(ex_, [this, raw = std::move(raw)]() mutable {
      inbox_.push_back(std::move(raw));
      wake_.cancel();
    });
  }
  // From any thread: makes the client's next read fail with `err`.
  void FailReads(base::Error err) {
    asio::post(ex_, [this, err] {
      readError_ = err;
      wake_.cancel();
    });
  }
  // Waits up to `within` for a data packet from the client (as written); the
  // first one not yet taken.
  std::optional<Bytes> NextDataPacket(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return !data_.empty(); })) return std::nullopt;
    auto p = std::move(data_.front());
    data_.pop_front();
    return p;
  }

  asio::awaitable<base::Result<Bytes>> ReadRawPacket() override {
    for (;;) {
      if (closed_) co_return base::Error::Wrapping("read udp: closed", {networkio::ErrNetClosed});
      if (readError_) co_return *readError_;
      if (!inbox_.empty()) {
        Bytes raw = std::move(inbox_.front());
        inbox_.pop_front();
        co_return raw;
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await wake_.async_wait(kTuple);
    }
  }
  asio::awaitable<base::Status> WriteRawPacket(Bytes raw) override {
    auto p = model::ParsePacket(model::Buffer(raw));
    if (p && p->opcode == model::P_CONTROL_HARD_RESET_CLIENT_V2 && !answered_) {
      answered_ = true;
      model::Packet reset = model::NewPacket(model::P_CONTROL_HARD_RESET_SERVER_V2, 0, model::Buffer());
      reset.localSessionID = kServerSID;
      reset.remoteSessionID = p->localSessionID;
      reset.acks = {0};
      inbox_.push_back(*reset.Bytes());
      wake_.cancel();
    } else if (p && p->IsData()) {
      std::lock_guard lock(mu_);
      data_.push_back(std::move(raw));
      cv_.notify_all();
    }
    co_return base::Ok();
  }
  base::Status Close() override {
    closed_ = true;
    wake_.cancel();
    return base::Ok();
  }
  std::string LocalAddr() const override { return "127.0.0.1:40000"; }
  std::string RemoteAddr() const override { return "127.0.0.1:1194"; }
  std::string Network() const override { return "udp"; }
  base::Status SetReadDeadline(TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(TimePoint) override { return base::Ok(); }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  std::deque<Bytes> inbox_;
  std::optional<base::Error> readError_;
  bool answered_ = false;
  bool closed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> data_;
};

// The server's messages inside the TLS session, in order; then nothing more
// comes until the session is closed. `whenSilent` runs once, when the client
// asks for more than there is (it has handled every message before).
class scriptedTLS final : public tlssession::handshaker {
 public:
  scriptedTLS(std::shared_ptr<tlssession::tlsBio> bio, std::deque<Bytes> reads, std::function<void()> whenSilent)
      : bio_(std::move(bio)), reads_(std::move(reads)), whenSilent_(std::move(whenSilent)) {}
  asio::awaitable<base::Status> Handshake() override { co_return base::Ok(); }
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (reads_.empty()) {
      if (whenSilent_) std::exchange(whenSilent_, nullptr)();
      co_return co_await bio_->Read(buf);  // ends when the attempt closes it
    }
    Bytes m = std::move(reads_.front());
    reads_.pop_front();
    std::copy(m.begin(), m.end(), buf.begin());
    co_return m.size();
  }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) override { co_return data.size(); }
  void Close() override {}
  int Version() const override { return 0x0304; }

 private:
  std::shared_ptr<tlssession::tlsBio> bio_;
  std::deque<Bytes> reads_;
  std::function<void()> whenSilent_;
};

session::KeySource ServerKeySource() {
  session::KeySource k;
  for (size_t i = 0; i < k.R1.size(); i++) k.R1[i] = uint8_t(0x80 + i);
  for (size_t i = 0; i < k.R2.size(); i++) k.R2[i] = uint8_t(0x20 + 3 * i);
  return k;
}

Bytes ServerKeyMessage() {
  const auto ks = ServerKeySource();
  Bytes m{0, 0, 0, 0, 2};
  m.insert(m.end(), ks.R1.begin(), ks.R1.end());
  m.insert(m.end(), ks.R2.begin(), ks.R2.end());
  auto o = bytesx::EncodeOptionStringToBytes("V4,dev-type tun,tun-mtu 1400,cipher AES-256-GCM");
  m.insert(m.end(), o->begin(), o->end());
  return m;
}

Bytes Message(const std::string& text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

// Replaces the TLS handshake with the scripted server for the test's lifetime.
struct ScriptedServerTLS {
  tlssession::tlsHandshakeFn saved = tlssession::tlsHandshakeHook();
  explicit ScriptedServerTLS(std::vector<std::string> push, std::function<void()> whenSilent = {}) {
    std::deque<Bytes> reads{ServerKeyMessage()};
    for (const auto& m : push) reads.push_back(Message(m));
    tlssession::tlsHandshakeHook() = [reads, whenSilent](std::shared_ptr<tlssession::tlsBio> bio, tlssession::tlsConfig)
        -> asio::awaitable<base::Result<std::unique_ptr<tlssession::handshaker>>> {
      co_return std::unique_ptr<tlssession::handshaker>(new scriptedTLS(std::move(bio), reads, whenSilent));
    };
  }
  ~ScriptedServerTLS() { tlssession::tlsHandshakeHook() = saved; }
};

std::shared_ptr<config::OpenVPNOptions> ClientOptions() {
  auto o = std::make_shared<config::OpenVPNOptions>();
  o->Remote = "127.0.0.1";
  o->Port = "1194";
  o->Proto = "udp";
  o->Username = "user-abcde";
  o->Password = "password-abcde";
  o->CA.assign(checker::build::kCloudRootCA.begin(), checker::build::kCloudRootCA.end());
  o->Cipher = "AES-256-GCM";
  o->Auth = "SHA1";
  o->Compress = "empty";
  return o;
}

const std::vector<std::string> kThreeParts = {
    "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,push-continuation 2",
    "PUSH_REPLY,route 10.9.0.0 255.255.0.0,push-continuation 2",
    "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 5,push-continuation 1"};

// A tunnel started against the scripted server.
struct Started {
  std::shared_ptr<testsupport::CaptureLogger> logger = std::make_shared<testsupport::CaptureLogger>();
  std::shared_ptr<config::OpenVPNOptions> opts = ClientOptions();
  scriptedServerConn* server = nullptr;  // owned by the tunnel
  base::Result<std::unique_ptr<tun::TUN>> tunnel = base::Error::New("not started");

  Started(const std::vector<std::string>& push, base::Context ctx, std::function<void()> whenSilent = {}) {
    ScriptedServerTLS tls(push, std::move(whenSilent));
    auto io = std::make_unique<asio::io_context>(1);
    auto conn = std::make_shared<scriptedServerConn>(io->get_executor());
    server = conn.get();
    auto cfg = config::NewConfig({config::WithOpenVPNOptions(opts), config::WithLogger(logger)});
    tunnel = tun::StartTUN(ctx, std::move(io), std::move(conn), cfg);
  }
};

// The far end of the data channel: the tunnel's keys with local and remote
// swapped, and the header the tunnel expects (its key id and peer id).
struct Peer {
  std::shared_ptr<datachannel::DataChannel> dc;
  explicit Peer(Started& s) {
    auto& t = **s.tunnel;
    auto cfg = config::NewConfig({config::WithOpenVPNOptions(s.opts), config::WithLogger(s.logger)});
    auto peerSession = *session::Manager::New(cfg);
    peerSession->UpdateTunnelInfo(t.session()->TunnelInfo());
    dc = *datachannel::NewDataChannelFromOptions(s.logger, s.opts, peerSession);
    auto mirror = *datachannel::NewDataChannelFromOptions(s.logger, s.opts, t.session());
    EXPECT_TRUE(mirror->setupKeys(*t.session()->ActiveKey()));
    auto k = mirror->state().keys();
    EXPECT_TRUE(dc->installKeys(k->cipherKeyRemote, k->hmacKeyRemote, k->cipherKeyLocal, k->hmacKeyLocal));
  }
  Bytes Seal(const Bytes& payload) { return *(*dc->writePacket(payload)).Bytes(); }
  Bytes Open(const Bytes& sent) {
    auto p = model::ParsePacket(model::Buffer(sent));
    EXPECT_TRUE(p);
    if (!p) return {};
    auto payload = dc->readPacket(*p);
    EXPECT_TRUE(payload) << payload.error().Text();
    return payload ? *payload : Bytes{};
  }
};

// `payload` as the tunnel hands it on: in AEAD mode the peer's padding stays.
Bytes WithPadding(Bytes payload) {
  const auto pad = uint8_t(16 - payload.size() % 16);
  payload.insert(payload.end(), pad, pad);
  return payload;
}

Bytes Payload(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + 7 * i);
  return b;
}

}  // namespace

// The push reply's last part never comes: the start ends by the caller's
// context, or by the handshake timer, and says that the reply was incomplete.
TEST(Start, APushReplyThatNeverCompletesFailsAsIncompleteAtTheDeadline) {
  const std::vector<std::string> firstPartOnly = {kThreeParts[0]};
  {
    // The caller stops the start once the client has the first part and waits
    // for more (the time-out only bounds a hang).
    const auto ctx = base::Context::WithTimeout(30s);
    Started s(firstPartOnly, ctx, [ctx] { ctx.Cancel(); });
    ASSERT_FALSE(s.tunnel);
    const auto& err = s.tunnel.error();
    EXPECT_EQ(err.Text(), "openvpn handshake error: incomplete push reply (1 of more parts received): context canceled");
    EXPECT_TRUE(base::Is(err, tun::ErrOpenVPNHandshake));
    EXPECT_TRUE(base::Is(err, tun::ErrIncompletePushReply));
    EXPECT_TRUE(base::Is(err, base::ErrCanceled));
    // The caller cancelled it: nothing failed, so nothing is warned of.
    EXPECT_TRUE(s.logger->messages("warn").empty());
  }
  {
    // Both parts come at once; the timer only has to outlast handling them,
    // which takes milliseconds.
    const auto saved = tun::handshakeTimeout();
    tun::handshakeTimeout() = 2s;
    Started s({kThreeParts[0], kThreeParts[1]}, base::Context::Background());
    tun::handshakeTimeout() = saved;
    ASSERT_FALSE(s.tunnel);
    EXPECT_EQ(s.tunnel.error().Text(), "openvpn handshake error: incomplete push reply (2 of more parts received): tls timeout");
    EXPECT_TRUE(base::Is(s.tunnel.error(), tun::ErrIncompletePushReply));
  }
  {
    // Without a push reply in parts, the deadline's text is the usual one (the
    // deadline ends the start wherever it is).
    Started s({}, base::Context::WithTimeout(300ms));
    ASSERT_FALSE(s.tunnel);
    EXPECT_EQ(s.tunnel.error().Text(), "openvpn handshake error: context deadline exceeded");
    EXPECT_FALSE(base::Is(s.tunnel.error(), tun::ErrIncompletePushReply));
  }
}

// A start that the caller cancels ends with the cancellation inside its error and logs no
// warning: nothing failed; a start that runs out of time warns (above).
TEST(Start, ACancelledStartReturnsTheCancellationWithoutAWarning) {
  const base::Context ctx = base::Context::Background();
  ctx.Cancel();
  Started s({}, ctx);
  ASSERT_FALSE(s.tunnel);
  EXPECT_EQ(s.tunnel.error().Text(), "openvpn handshake error: context canceled");
  EXPECT_TRUE(base::Is(s.tunnel.error(), tun::ErrOpenVPNHandshake));
  EXPECT_TRUE(base::Is(s.tunnel.error(), base::ErrCanceled));
  EXPECT_EQ(s.logger->messages("warn"), std::vector<std::string>{});
}

// Every part came: the start succeeds with the options of all parts.
TEST(Start, APushReplyInPartsStartsTheTunnelWithTheOptionsOfAllParts) {
  Started s(kThreeParts, base::Context::WithTimeout(30s));
  ASSERT_TRUE(s.tunnel) << s.tunnel.error().Text();
  const auto info = (*s.tunnel)->session()->TunnelInfo();
  EXPECT_EQ(info.gw, "10.9.0.0");  // "route" before "route-gateway", as pushed
  EXPECT_EQ(info.ip, "10.8.0.2");
  EXPECT_EQ(info.netMask, "255.255.255.0");
  EXPECT_EQ(info.peerID, 5);
  EXPECT_EQ(info.mtu, 1400);
  EXPECT_FALSE((*s.tunnel)->session()->outcome().Unfinished());
  EXPECT_EQ((*s.tunnel)->LocalAddr(), "127.0.0.1:40000");
  EXPECT_EQ((*s.tunnel)->RemoteAddr(), "127.0.0.1:1194");
}

// Write hands a packet to the data channel, which sends it encrypted with the
// pushed peer id; Read gives what the data channel decrypted, a packet longer
// than the buffer over several Reads, and nothing newer before the rest.
TEST(TUN, WriteSendsAndReadReceivesThroughTheDataChannel) {
  Started s(kThreeParts, base::Context::WithTimeout(30s));
  ASSERT_TRUE(s.tunnel) << s.tunnel.error().Text();
  auto& t = **s.tunnel;
  Peer peer(s);

  const Bytes out = Payload(40, 1);
  auto wrote = t.Write(out);
  ASSERT_TRUE(wrote) << wrote.error().Text();
  EXPECT_EQ(*wrote, out.size());
  auto sent = s.server->NextDataPacket(30s);
  ASSERT_TRUE(sent);
  ASSERT_GE(sent->size(), 4u);
  EXPECT_EQ((*sent)[0], 0x48) << "P_DATA_V2, key id 0";
  EXPECT_EQ(Bytes(sent->begin() + 1, sent->begin() + 4), (Bytes{0, 0, 5})) << "the pushed peer id";
  EXPECT_EQ(peer.Open(*sent), WithPadding(out));

  const Bytes first = Payload(20, 2), second = Payload(50, 3);
  s.server->Deliver(peer.Seal(first));
  s.server->Deliver(peer.Seal(second));
  std::vector<uint8_t> buf(10);
  Bytes got;
  while (got.size() < WithPadding(first).size()) {
    auto n = t.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  EXPECT_EQ(got, WithPadding(first)) << "the first packet whole, in pieces, before the second";
  std::vector<uint8_t> big(1500);
  auto n = t.Read(big);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(Bytes(big.begin(), big.begin() + static_cast<long>(*n)), WithPadding(second));
  EXPECT_TRUE(s.logger->messages("warn").empty());
}

// Deadlines end a waiting Read or Write with "i/o timeout", at once when the
// deadline has passed, and a new deadline reaches a Read already waiting; a
// cleared deadline waits again. Nothing is lost: a packet that comes later is
// read by the next Read.
TEST(TUN, DeadlinesEndWaitingReadsAndWrites) {
  Started s(kThreeParts, base::Context::WithTimeout(30s));
  ASSERT_TRUE(s.tunnel) << s.tunnel.error().Text();
  auto& t = **s.tunnel;
  Peer peer(s);
  std::vector<uint8_t> buf(1500);

  ASSERT_TRUE(t.SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
  auto r = t.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tun::ErrDeadlineExceeded);
  EXPECT_EQ(r.error().Text(), "i/o timeout");
  r = t.Read(buf);  // the deadline has passed: at once
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tun::ErrDeadlineExceeded);

  // A Read without deadline, ended by a deadline set from another thread.
  ASSERT_TRUE(t.SetReadDeadline({}));
  std::optional<base::Result<size_t>> waiting;
  std::thread reader([&] { waiting = t.Read(buf); });
  ASSERT_TRUE(t.SetReadDeadline(std::chrono::steady_clock::now()));
  reader.join();
  ASSERT_TRUE(waiting && !*waiting);
  EXPECT_EQ(waiting->error(), tun::ErrDeadlineExceeded);

  ASSERT_TRUE(t.SetDeadline({}));
  const Bytes later = Payload(30, 9);
  s.server->Deliver(peer.Seal(later));
  r = t.Read(buf);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(*r)), WithPadding(later));

  ASSERT_TRUE(t.SetWriteDeadline(std::chrono::steady_clock::now() - 1ms));
  auto w = t.Write(Payload(30, 4));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), tun::ErrDeadlineExceeded);
  EXPECT_FALSE(s.server->NextDataPacket(0ms)) << "a write past its deadline sends nothing";
  ASSERT_TRUE(t.SetWriteDeadline({}));
  w = t.Write(Payload(30, 5));
  ASSERT_TRUE(w) << w.error().Text();
}

// Close ends a waiting Read with "use of closed network connection", and
// every later Read and Write fails the same way; so does a tunnel that shut
// down by itself (its connection died) without being closed.
TEST(TUN, CloseAndAShutDownTunnelEndReadsAndWrites) {
  {
    Started s(kThreeParts, base::Context::WithTimeout(30s));
    ASSERT_TRUE(s.tunnel) << s.tunnel.error().Text();
    auto& t = **s.tunnel;
    std::vector<uint8_t> buf(100);
    std::optional<base::Result<size_t>> waiting;
    std::thread reader([&] { waiting = t.Read(buf); });
    ASSERT_TRUE(t.Close());
    reader.join();
    ASSERT_TRUE(waiting && !*waiting);
    EXPECT_EQ(waiting->error().Text(), "use of closed network connection");
    EXPECT_TRUE(base::Is(waiting->error(), tun::ErrClosed));
    auto r = t.Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), tun::ErrClosed));
    auto w = t.Write(buf);
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::Is(w.error(), tun::ErrClosed));
  }
  {
    Started s(kThreeParts, base::Context::WithTimeout(30s));
    ASSERT_TRUE(s.tunnel) << s.tunnel.error().Text();
    auto& t = **s.tunnel;
    s.server->FailReads(base::Error::New("read udp: Network is down"));
    t.workersManager()->WaitWorkersShutdown();
    std::vector<uint8_t> buf(100);
    auto r = t.Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), tun::ErrClosed));
    auto w = t.Write(buf);
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::Is(w.error(), tun::ErrClosed));
  }
}
