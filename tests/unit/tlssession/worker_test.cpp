/*
 * Runs the TLS session worker against a scripted server inside the process. A test builds a rig,
 * starts the server coroutine, queues a reset notification and runs the io_context; the worker
 * then does the handshake, the key exchange and the push request over the in-memory control
 * channel. The run ends when the workers manager shuts down, started either by the test after it
 * has the key or by the worker when an attempt fails. The shutdown callback closes the channels
 * and so releases the coroutines that still wait on them. Checks on state, logs, tracer and
 * outcome mostly follow the run, when nothing can change them any more.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "harness.hpp"
#include "ovcore/internal/tlssession/controlmsg.hpp"
#include "ovcore/internal/tlssession/errors.hpp"
#include "ovcore/internal/tlssession/tlssession.hpp"

using namespace ovcore;
using namespace tlstest;

namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The client logs in by name and password, so no client certificate is set; a test that needs one
// adds Cert and Key to the result.
std::shared_ptr<config::OpenVPNOptions> clientOptions(std::vector<uint8_t> ca) {
  auto o = std::make_shared<config::OpenVPNOptions>();
  o->Proto = "udp";
  o->Cipher = "AES-256-GCM";
  o->Auth = "SHA1";
  o->Compress = "empty";
  o->Username = "alice";
  o->Password = "secret";
  o->CA = std::move(ca);
  return o;
}

// The tunnel around one TLS session worker: the session, the workers manager,
// its channels (closed at shutdown, as the wiring does) and the far end of the
// control channel.
struct workerRig {
  // Members are initialised in the order they are declared: io and logger must come before the
  // manager, the channels and the server's end, which are built from them, and opts before cfg.
  asio::io_context io;
  std::shared_ptr<testsupport::CaptureLogger> logger = std::make_shared<testsupport::CaptureLogger>();
  std::shared_ptr<config::OpenVPNOptions> opts;
  config::Config cfg;
  std::shared_ptr<session::Manager> sm;
  std::shared_ptr<workers::Manager> wm = std::make_shared<workers::Manager>(io.get_executor(), logger);
  // One free slot lets a test queue a notification before the context runs, and lets the worker
  // hand over the key before anyone receives it.
  workers::Channel<model::Notification> notify{io, 1};
  workers::Channel<std::shared_ptr<session::DataChannelKey>> keyUp{io, 1};
  chunkChannel toServer{io, pipeCapacity};
  chunkChannel toClient{io, pipeCapacity};
  // The server's end has the channels the other way round: it writes to toClient and reads from
  // toServer.
  std::shared_ptr<tlsBio> serverBio = std::make_shared<tlsBio>(&toClient, &toServer, logger, io.get_executor());

  explicit workerRig(std::shared_ptr<config::OpenVPNOptions> o,
                     std::shared_ptr<model::HandshakeTracer> tracer = std::make_shared<model::DummyTracer>())
      : opts(std::move(o)),
        cfg(config::NewConfig({config::WithOpenVPNOptions(opts), config::WithLogger(logger),
                               config::WithHandshakeTracer(std::move(tracer))})) {
    sm = *session::Manager::New(cfg);
    // Registered before the workers start, so it is in place however early a worker ends. Without
    // these closes, a coroutine still waiting on a channel would keep io.run() from returning. The
    // callback captures this, so the rig must stay where it is.
    wm->OnShutdown([this] {
      notify.close();
      keyUp.close();
      toServer.close();
      toClient.close();
      (void)serverBio->Close();
    });
    Service svc{&notify, &keyUp, &toClient, &toServer};
    svc.StartWorkers(cfg, wm, sm);
  }
  // Needs the single slot to be free: a second call works only after the worker has taken the
  // first notification.
  void notifyFlags(int64_t flags) {
    EXPECT_TRUE(notify.try_send(asio::error_code{}, model::Notification{flags}));
  }
  // This takes a chunk out of the channel, so the server would no longer see it; use it only in
  // tests that run without the fake server.
  bool clientSentSomething() {
    return toServer.try_receive([](asio::error_code, std::vector<uint8_t>) {});
  }
  // The deadline is the present moment, so this returns what has been reported so far, or nothing,
  // without waiting.
  std::optional<session::Outcome::Value> outcome() { return sm->outcome().WaitUntil(std::chrono::steady_clock::now()); }
};

// The handshake field starts as Ok, so it tells something only together with the messages, which
// stay empty if the exchange stops before them.
struct fakeServerLog {
  base::Status handshake = base::Ok();
  std::vector<uint8_t> keyMessage;
  std::vector<uint8_t> pushRequest;
  session::KeySource sent;
};

// Four zero bytes and a 2 come first, then the two random values and the length-prefixed options,
// as in OpenVPN's key method 2. A server sends no pre-master secret.
std::vector<uint8_t> serverKeyMessage(const session::KeySource& ks, std::string_view options) {
  std::vector<uint8_t> m{0, 0, 0, 0, 2};
  m.insert(m.end(), ks.R1.begin(), ks.R1.end());
  m.insert(m.end(), ks.R2.begin(), ks.R2.end());
  auto o = bytesx::EncodeOptionStringToBytes(options);
  m.insert(m.end(), o->begin(), o->end());
  return m;
}

// An OpenVPN-ish server: TLS, then one read for the key message, the key reply,
// one read for the push request, and the push reply: each of `pushReply`'s
// messages written on its own, with its terminating zero. Before the message
// numbered `holdBefore` it waits for a value on `hold` (a closed channel ends it).
asio::awaitable<void> fakeServer(SSL_CTX* ctx, std::shared_ptr<tlsBio> bio, std::vector<std::string> pushReply,
                                 fakeServerLog& log, workers::Channel<bool>* hold = nullptr, size_t holdBefore = 0) {
  // The log is written through a reference and the context is a plain pointer, so both must live
  // until the io_context has finished running.
  sslStream s(SSL_new(ctx), std::move(bio));
  // Puts the SSL object in the server role; this has to happen before the handshake starts.
  SSL_set_accept_state(s.ssl());
  log.handshake = co_await s.Handshake();
  if (!log.handshake) co_return;
  // Larger than the 16384 bytes of plaintext a TLS record can hold, so one read is not cut short
  // by the buffer.
  std::vector<uint8_t> buf(65536);
  auto n = co_await s.Read(buf);
  if (!n) co_return;
  log.keyMessage.assign(buf.begin(), buf.begin() + static_cast<long>(*n));
  // Two different fill bytes, so that mixing up R1 and R2 would show when the client's view of the
  // remote key is compared with this.
  log.sent.R1.fill(0xa1);
  log.sent.R2.fill(0xb2);
  // The tun-mtu here equals the mtu of 1400 in the expected tunnel values, also in cases where the
  // push reply brings no options.
  auto reply = serverKeyMessage(log.sent, "V4,dev-type tun,tun-mtu 1400,cipher AES-256-GCM");
  if (!co_await s.Write(reply)) co_return;
  n = co_await s.Read(buf);
  if (!n) co_return;
  log.pushRequest.assign(buf.begin(), buf.begin() + static_cast<long>(*n));
  for (size_t i = 0; i < pushReply.size(); i++) {
    // With no hold channel, holdBefore has no effect and the messages go out one after another.
    // With holdBefore 2, messages 0 and 1 are sent and the third waits.
    if (hold && i == holdBefore) {
      auto [ec, go] = co_await hold->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      // Shutdown closes the channel, which arrives here as an error: the server leaves without
      // sending the rest.
      if (ec) co_return;
    }
    std::vector<uint8_t> push(pushReply[i].begin(), pushReply[i].end());
    push.push_back(0);
    // One write for each message puts it in a TLS record of its own, so the client can read the
    // messages one by one.
    if (!co_await s.Write(push)) co_return;
  }
}

struct stdErrCapture {
  std::vector<std::string> lines;
  // Initialised before the constructor body replaces the hook, so it holds the previous one, which
  // the destructor puts back. The new hook captures this, so an object of this type must not be
  // copied or moved.
  stdErrLogFn saved = stdErrLogHook();
  stdErrCapture() {
    stdErrLogHook() = [this](std::string_view m) { lines.emplace_back(m); };
  }
  ~stdErrCapture() { stdErrLogHook() = saved; }
};

// A message as a server sends it: the text and a terminating zero.
std::vector<uint8_t> reply(const std::string& text) {
  std::vector<uint8_t> b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

model::TunnelInfo tunnel(std::string gw, std::string ip, std::string mask, int64_t peer, int64_t mtu) {
  model::TunnelInfo t;
  t.gw = std::move(gw);
  t.ip = std::move(ip);
  t.netMask = std::move(mask);
  t.peerID = peer;
  t.mtu = mtu;
  return t;
}

// Records what the TLS worker shows a tracer besides packets and states.
class observingTracer final : public model::HandshakeTracer {
 public:
  void OnDroppedPacket(model::Direction, model::NegotiationState, const model::Packet&) override {}
  void OnIncomingPacket(const model::Packet&, model::NegotiationState) override {}
  void OnOutgoingPacket(const model::Packet&, model::NegotiationState, int) override {}
  // State changes share one list with the other events, so a test can check the order between
  // them, for example that "tls" comes before "S_SENT_KEY".
  void OnStateChange(model::NegotiationState s) override { events.push_back(std::string(model::NegotiationStateString(s))); }
  std::chrono::system_clock::time_point TimeNow() override { return std::chrono::system_clock::now(); }
  void OnServerCertificates(const std::vector<std::vector<uint8_t>>& raw) override {
    events.push_back("certificates");
    certificates = raw;
  }
  void OnTLSEstablished(std::string_view v, std::string_view c) override {
    events.push_back("tls");
    // Copies the text, since a string view need not outlive the call.
    version = v;
    cipher = c;
  }
  void OnPushReply(const model::PushReply& reply) override {
    events.push_back("push reply");
    // A later reply would replace this one; the number of "push reply" events shows whether there
    // was more than one.
    pushReply = reply;
  }

  std::vector<std::string> events;
  std::vector<std::vector<uint8_t>> certificates;
  std::string version, cipher;
  std::optional<model::PushReply> pushReply;
};

std::vector<uint8_t> derOf(X509* x) {
  // With a null output i2d_X509 only returns the length. The second call writes the bytes and
  // moves its pointer past them, hence the separate p.
  std::vector<uint8_t> out(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

}  // namespace

// The tracer sees the server's certificates before they are judged, the TLS
// session once its handshake completed, and the answer to the push request as
// it came; a refused chain shows the certificates and nothing after them.
TEST(Worker, TracerSeesCertificatesTLSSessionAndPushReply) {
  const auto root = authority::root("vpn root");
  const auto other = authority::root("other root");
  const auto server = leafFrom(root, {"vpn server", false, {}});
  struct Case {
    const char* name;
    // The server's leaf is always signed by root, so a client that trusts the other root must
    // refuse it. This is a reference: both authorities have to outlive the table.
    const authority& trusted;
    // The TLS 1.2 case fixes version and cipher, so that the names reported to the tracer can be
    // checked exactly.
    serverOptions tls;
    std::string serverPush;  // what the server answers to the push request
    std::vector<std::string> events;
    std::string version, cipher;
    bool pushSeen;
  } cases[] = {
      {"TLS 1.3, push reply", root, {}, "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 3",
       {"certificates", "tls", "S_SENT_KEY", "S_GOT_KEY", "push reply", "S_ACTIVE"}, "TLSv1.3",
       "TLS_AES_256_GCM_SHA384", true},
      {"TLS 1.2, auth failed", root, {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"}, "AUTH_FAILED",
       {"certificates", "tls", "S_SENT_KEY", "S_GOT_KEY", "push reply", "S_ACTIVE"}, "TLSv1.2",
       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", true},
      {"server outside the pool", other, {}, "PUSH_REPLY", {"certificates"}, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case because the version and cipher limits differ.
    auto ctx = makeServerCtx(server, c.tls);
    auto tracer = std::make_shared<observingTracer>();
    workerRig rig(clientOptions(bytesOf(toPEM(c.trusted.cert.get()))), tracer);
    fakeServerLog log;
    asio::co_spawn(rig.io, fakeServer(ctx.get(), rig.serverBio, {c.serverPush}, log), asio::detached);
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
      (void)co_await rig.keyUp.async_receive(tuple);
      // Reached when the key arrives or when keyUp is closed. After a success nothing else starts
      // the shutdown, and run() would not return. In the refused case the worker has already begun
      // it, so this is a second call.
      rig.wm->StartShutdown();
    }, asio::detached);
    // The notification waits in the channel's slot until run() lets the worker take it.
    rig.notifyFlags(model::NotificationReset);
    rig.io.run();

    EXPECT_EQ(tracer->events, c.events);
    ASSERT_FALSE(tracer->certificates.empty());
    // The leaf comes first in the list a server sends; comparing the DER bytes shows that the
    // tracer got the certificate unchanged.
    EXPECT_EQ(tracer->certificates.front(), derOf(server.leaf.get()));
    EXPECT_EQ(tracer->version, c.version);
    EXPECT_EQ(tracer->cipher, c.cipher);
    ASSERT_EQ(tracer->pushReply.has_value(), c.pushSeen);
    if (c.pushSeen) {
      // The expected reply comes from the same reader class, so these checks show that the tracer
      // was given the parsed reply; they do not test the parsing on its own.
      pushReplyReader want;
      EXPECT_TRUE(want.Add(reply(c.serverPush)));
      EXPECT_EQ(tracer->pushReply->kind, want.Reply().kind);
      EXPECT_EQ(tracer->pushReply->options, want.Reply().options);
      EXPECT_EQ(tracer->pushReply->parts, 1);
    }
  }
}

TEST(Worker, FullExchangeEndsActiveWithTheKeyHandedOver) {
  const auto root = authority::root("vpn root");
  const auto server = leafFrom(root, {"vpn server", false, {}});
  // One context serves all the cases, since only the push message differs between them.
  auto ctx = makeServerCtx(server);
  struct Case {
    const char* name;
    // All three answers end with the session active. AUTH_FAILED brings no options, so the address
    // fields stay empty and the peer id stays 0.
    std::string push;
    model::TunnelInfo want;
    // A peer id that is no number does not stop the session: the id stays 0 and a single line goes
    // to the error log hook.
    std::vector<std::string> stdErr;
  } cases[] = {
      {"push reply", "PUSH_REPLY,route-gateway 10.8.0.1,ifconfig 10.8.0.2 255.255.255.0,peer-id 3",
       tunnel("10.8.0.1", "10.8.0.2", "255.255.255.0", 3, 1400), {}},
      {"auth failed", "AUTH_FAILED", tunnel("", "", "", 0, 1400), {}},
      {"bad peer-id", "PUSH_REPLY,ifconfig 10.8.0.6,peer-id seven", tunnel("", "10.8.0.6", "", 0, 1400),
       {"Cannot parse peer-id: cannot parse integer \"seven\": invalid syntax"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the rig and so destroyed after it: the hook stays in place for as long as
    // the rig exists.
    stdErrCapture stdErr;
    workerRig rig(clientOptions(bytesOf(toPEM(root.cert.get()))));
    fakeServerLog log;
    std::shared_ptr<session::DataChannelKey> handed;
    asio::co_spawn(rig.io, fakeServer(ctx.get(), rig.serverBio, {c.push}, log), asio::detached);
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
      auto [ec, key] = co_await rig.keyUp.async_receive(tuple);
      if (!ec) handed = key;
      // The key is the last thing this test waits for; from here the shutdown closes the channels
      // and run() can return.
      rig.wm->StartShutdown();
    }, asio::detached);
    rig.notifyFlags(model::NotificationReset);
    rig.io.run();

    EXPECT_TRUE(log.handshake);
    auto active = rig.sm->ActiveKey();
    ASSERT_TRUE(active);
    ASSERT_NE(handed, nullptr);
    // Compares pointers: the key handed over must be the very object the session holds as active,
    // not an equal copy.
    EXPECT_EQ(handed, *active);
    ASSERT_TRUE(handed->Ready());
    // What the client stored as the remote key source must be the values the server wrote into its
    // reply.
    EXPECT_EQ(handed->Remote()->R1, log.sent.R1);
    EXPECT_EQ(handed->Remote()->R2, log.sent.R2);
    // The key message byte for byte, and the push request.
    EXPECT_EQ(log.keyMessage, *encodeClientControlMessageAsBytes(*handed->Local(), *rig.opts));
    EXPECT_EQ(log.pushRequest, std::vector<uint8_t>(pushRequest.begin(), pushRequest.end()));
    // 12 characters of PUSH_REQUEST and the terminating zero.
    EXPECT_EQ(log.pushRequest.size(), 13u);
    EXPECT_EQ(rig.sm->NegotiationState(), model::S_ACTIVE);
    EXPECT_EQ(rig.sm->TunnelInfo(), c.want);
    EXPECT_EQ(stdErr.lines, c.stdErr);
    EXPECT_TRUE(rig.logger->messages("warn").empty()) << rig.logger->messages("warn").front();
    // Together these lines trace one attempt from start to end, including the three state changes.
    for (const char* line : {"tlsession: doTLSAuth: started", "[@] S_UNDEF -> S_SENT_KEY", "[@] S_SENT_KEY -> S_GOT_KEY",
                             "[@] S_GOT_KEY -> S_ACTIVE", "Remote options: V4,dev-type tun,tun-mtu 1400,cipher AES-256-GCM",
                             "tlssession: doTLSAuth: done", "tlssession: worker: started"})
      EXPECT_TRUE(rig.logger->has("debug", line)) << line;
    // The worker reports no outcome for a success; the active state and the key on keyUp show it
    // instead.
    EXPECT_FALSE(rig.outcome().has_value());
    EXPECT_EQ(rig.wm->Running(), 0);
  }
}

TEST(Worker, NotificationWithoutResetStartsNothing) {
  const auto root = authority::root("vpn root");
  workerRig rig(clientOptions(bytesOf(toPEM(root.cert.get()))));
  // Flags without the reset bit: the worker takes the notification and goes back to waiting.
  rig.notifyFlags(0);
  // poll() and not run(), since the worker goes on waiting and run() would never come back.
  rig.io.poll();
  EXPECT_FALSE(rig.clientSentSomething());
  EXPECT_FALSE(rig.logger->has("debug", "tlsession: doTLSAuth: started"));
  // The worker is still there, and it has emptied the slot, so the next notification can be
  // queued.
  EXPECT_EQ(rig.wm->Running(), 1);
  rig.notifyFlags(model::NotificationReset);
  rig.io.poll();
  EXPECT_TRUE(rig.clientSentSomething());  // the ClientHello
  // Shutdown in the middle of the attempt ends the worker without a warning.
  rig.wm->StartShutdown();
  // Lets the coroutines woken by the shutdown run to their end; until then the worker still counts
  // as running.
  rig.io.run();
  EXPECT_EQ(rig.wm->Running(), 0);
  EXPECT_TRUE(rig.logger->messages("warn").empty());
  // A shutdown during the handshake is not a failure, so none is reported.
  EXPECT_FALSE(rig.outcome().has_value());
}

TEST(Worker, BadCAIsReportedAtOnceAndEndsTheWorker) {
  workerRig rig(clientOptions(bytesOf("this is not PEM")));
  // The CA text is not looked at before this: the rig was built without complaint, and the error
  // comes with the first attempt.
  rig.notifyFlags(model::NotificationReset);
  rig.io.run();  // the worker ends and shuts everything down
  auto out = rig.outcome();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(std::holds_alternative<base::Error>(*out));
  const auto& err = std::get<base::Error>(*out);
  EXPECT_TRUE(base::Is(err, ErrBadCAConf));
  // The text names the kind of error first and the cause after it, while the check above matches
  // the kind alone.
  EXPECT_EQ(err.Text(), "bad ca conf: cannot parse ca cert");
  EXPECT_EQ(rig.wm->Running(), 0);
  // The CA is loaded before the handshake, so not even a ClientHello went out.
  EXPECT_FALSE(rig.clientSentSomething());
}

// No second attempt can come (the server's reset is notified once, soft resets
// are ignored), so every failed attempt is the start's failure: reported on
// Failure at once, with no warning of its own (the tunnel start writes the one
// line), and the worker ends.
TEST(Worker, EveryFailedAttemptIsReportedAtOnceAndEndsTheWorker) {
  const auto root = authority::root("vpn root");
  const auto other = authority::root("other root");
  const auto server = leafFrom(root, {"vpn server", false, {}});
  // Only its certificate is used, in the broken key pair case.
  const auto client = leafFrom(other, {"client", false, {}});

  struct Case {
    const char* name;
    std::shared_ptr<config::OpenVPNOptions> opts;
    // The last two cases fail because of these limits. AES128-SHA needs an RSA key on the server,
    // but the leaf has a P-256 key, so no cipher is left. OpenSSL 3 accepts TLS 1.1 only at
    // security level 0, which the cipher string sets, so that the handshake gets far enough for
    // the client to judge the version.
    serverOptions server;
    std::string failure;
    // The error that must be found inside the reported one. In the first case the text starts with
    // "handshake failure" and ErrVerifyChain lies beneath it.
    std::optional<base::Error> is;
  } cases[] = {
      {"server outside the pool", clientOptions(bytesOf(toPEM(other.cert.get()))), {},
       "handshake failure: cannot verify chain: unable to get local issuer certificate", ErrVerifyChain},
      {"broken key pair",
       [&] {
         auto o = clientOptions(bytesOf(toPEM(root.cert.get())));
         // The leaf holds one public key and the Key option below gets the private key of the
         // other root, so the two cannot match.
         o->Cert = bytesOf(toPEM(client.leaf.get()));
         o->Key = bytesOf(keyToPEM(other.key.get()));
         return o;
       }(),
       {}, "bad keypair conf: private key does not match public key", ErrBadKeypairConf},
      {"fatal alert from the server (no common cipher)", clientOptions(bytesOf(toPEM(root.cert.get()))),
       {TLS1_2_VERSION, "AES128-SHA"}, "handshake failure: sslv3 alert handshake failure", ErrHandshakeFailure},
      {"server below the version floor", clientOptions(bytesOf(toPEM(root.cert.get()))),
       {TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0"}, "handshake failure: negotiated protocol version too old: TLSv1.1",
       ErrVersionTooOld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = makeServerCtx(server, c.server);
    workerRig rig(c.opts);
    fakeServerLog log;
    // Started for all cases alike. With the broken key pair the client sends nothing, and the
    // server's handshake ends when shutdown closes its end of the channel.
    asio::co_spawn(rig.io, fakeServer(ctx.get(), rig.serverBio, {"PUSH_REPLY"}, log), asio::detached);
    // No coroutine waits for a key here: the failing worker has to start the shutdown by itself,
    // or the run below would hang.
    rig.notifyFlags(model::NotificationReset);
    rig.io.run();  // the worker ends and shuts everything down
    auto out = rig.outcome();
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(std::holds_alternative<base::Error>(*out));
    const auto& err = std::get<base::Error>(*out);
    EXPECT_EQ(err.Text(), c.failure);
    if (c.is) {
      EXPECT_TRUE(base::Is(err, *c.is));
    }
    EXPECT_TRUE(rig.logger->messages("warn").empty()) << rig.logger->messages("warn").front();
    // The failure is still written at debug level, with the same text as the reported error.
    EXPECT_TRUE(rig.logger->has("debug", std::string("tlssession: worker: ") + c.failure));
    EXPECT_EQ(rig.wm->Running(), 0);
    EXPECT_NE(rig.sm->NegotiationState(), model::S_ACTIVE);
  }
}

// A push reply in three parts (each but the last ends in "push-continuation
// 2"): the session stays at S_GOT_KEY, with the incomplete reply noted for the
// start's deadline, until the last part has come; then the options of all
// parts count together and the key is handed over. A reply whose last part
// never comes leaves the session waiting, noted, with nothing handed over.
TEST(Worker, PushReplyInPartsIsReadWholeBeforeTheSessionIsReady) {
  const auto root = authority::root("vpn root");
  const auto server = leafFrom(root, {"vpn server", false, {}});
  auto ctx = makeServerCtx(server);
  // The parts overlap on purpose. Both route and cipher come twice with different values, while
  // route-gateway is only in the first part and ifconfig and peer-id only in the last, so the
  // merged result shows which values were kept.
  const std::vector<std::string> parts = {
      "PUSH_REPLY,route 10.1.0.0 255.255.0.0,route-gateway 10.8.0.1,cipher AES-128-GCM,push-continuation 2",
      "PUSH_REPLY,route 10.2.0.0 255.255.0.0,push-continuation 2",
      "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 3,cipher AES-256-GCM,push-continuation 1"};
  for (const bool lastPartComes : {true, false}) {
    SCOPED_TRACE(lastPartComes ? "the last part comes" : "the last part never comes");
    auto tracer = std::make_shared<observingTracer>();
    workerRig rig(clientOptions(bytesOf(toPEM(root.cert.get()))), tracer);
    // Uses the rig's io_context, so it is declared after the rig and destroyed before it.
    workers::Channel<bool> hold(rig.io, 1);
    // Added to the rig's own callback. Without it the server would wait on for a value in the run
    // where the last part never comes.
    rig.wm->OnShutdown([&hold] { hold.close(); });
    fakeServerLog log;
    // Messages count from 0, so 2 holds back the third and last part.
    asio::co_spawn(rig.io, fakeServer(ctx.get(), rig.serverBio, parts, log, &hold, 2), asio::detached);
    std::shared_ptr<session::DataChannelKey> handed;
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
      auto [ec, key] = co_await rig.keyUp.async_receive(tuple);
      if (!ec) handed = key;
      rig.wm->StartShutdown();
    }, asio::detached);
    rig.notifyFlags(model::NotificationReset);
    // poll() returns the number of handlers it ran; 0 means that everything left is waiting.
    while (rig.io.poll() > 0) {
    }  // until the server waits before the last part and the worker for it

    EXPECT_EQ(rig.sm->NegotiationState(), model::S_GOT_KEY);
    EXPECT_EQ(handed, nullptr);
    // The tracer is shown whole replies only, so two parts out of three give no event yet.
    EXPECT_FALSE(tracer->pushReply.has_value());
    // Kept apart from the outcome itself: a note of what is still awaited, not a reported failure.
    auto unfinished = rig.sm->outcome().Unfinished();
    ASSERT_TRUE(unfinished.has_value());
    EXPECT_TRUE(base::Is(*unfinished, ErrIncompletePushReply));
    EXPECT_EQ(unfinished->Text(), "incomplete push reply (2 of more parts received)");
    for (const char* line : {"tlssession: worker: push reply: part 1 read, more announced",
                             "tlssession: worker: push reply: part 2 read, more announced"})
      EXPECT_TRUE(rig.logger->has("debug", line)) << line;

    if (lastPartComes) {
      // Only the arrival counts; the server does not look at the value.
      ASSERT_TRUE(hold.try_send(asio::error_code{}, true));
    } else {
      // Closes keyUp as well, so the waiting coroutine gets an error and handed stays null.
      rig.wm->StartShutdown();
    }
    rig.io.run();

    EXPECT_EQ(rig.wm->Running(), 0);
    EXPECT_TRUE(rig.logger->messages("warn").empty());
    if (!lastPartComes) {
      EXPECT_EQ(handed, nullptr);
      // The shutdown does not move the session on: it stays in the state it was waiting in.
      EXPECT_EQ(rig.sm->NegotiationState(), model::S_GOT_KEY);
      EXPECT_FALSE(tracer->pushReply.has_value());
      continue;
    }
    ASSERT_NE(handed, nullptr);
    EXPECT_EQ(rig.sm->NegotiationState(), model::S_ACTIVE);
    // The last part clears the note, so a start that checks it later finds nothing unfinished.
    EXPECT_FALSE(rig.sm->outcome().Unfinished().has_value());
    // The options of all parts: the last value of each wins.
    EXPECT_EQ(rig.sm->TunnelInfo(), tunnel("10.2.0.0", "10.8.0.2", "255.255.255.0", 3, 1400));
    ASSERT_TRUE(tracer->pushReply.has_value());
    EXPECT_EQ(tracer->pushReply->parts, 3);
    EXPECT_EQ(tracer->pushReply->kind, "PUSH_REPLY");
    // The third part's AES-256-GCM has replaced the AES-128-GCM of the first, while route-gateway,
    // which came only once, is kept from the first part.
    EXPECT_EQ(tracer->pushReply->Option("cipher"), "AES-256-GCM");
    EXPECT_EQ(tracer->pushReply->Option("route-gateway"), "10.8.0.1");
    EXPECT_EQ(tracer->pushReply->peerID, 3);
    // Three messages on the wire, but a single event for the complete reply.
    EXPECT_EQ(std::count(tracer->events.begin(), tracer->events.end(), "push reply"), 1);
    // The merged options in one line, sorted by name with capitals first. The repeated ones keep a
    // single entry: push-continuation shows the final 1 and route the second network.
    EXPECT_TRUE(rig.logger->has("debug",
                                "Server pushed options: map[PUSH_REPLY:[] cipher:[AES-256-GCM] ifconfig:[10.8.0.2 "
                                "255.255.255.0] peer-id:[3] push-continuation:[1] route:[10.2.0.0 255.255.0.0] "
                                "route-gateway:[10.8.0.1]]"));
  }
}
