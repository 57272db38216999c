// Teardown of a tunnel: the io_context that a tunnel's socket is bound to must
// outlive it. A witness service registered in the tunnel's context notes when
// the context shuts down; the connection notes when it is destroyed.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <asio/execution/context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/networkio/osdialer.hpp"
#include "ovcore/internal/session/session.hpp"
#include "ovcore/tunnel/tunnel.hpp"
#include "support/capture_logger.hpp"

using namespace ovcore;
using namespace std::chrono_literals;

namespace {

// What happened, in order: "socket gone" and "context shut down".
struct Events {
  std::mutex mu;
  std::vector<std::string> list;
  void Add(std::string e) {
    std::lock_guard l(mu);
    list.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return list;
  }
};

// A service of the tunnel's context; the context shuts its services down first
// thing when it is destroyed.
class ShutdownWitness final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ShutdownWitness(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  std::shared_ptr<Events> events;

 private:
  void shutdown() override {
    if (events) events->Add("context shut down");
  }
};
asio::execution_context::id ShutdownWitness::id;

// The operating system's connection, reporting when it is destroyed (its socket
// with it: nothing else holds that).
class WitnessedConn final : public networkio::Conn {
 public:
  WitnessedConn(std::shared_ptr<networkio::Conn> inner, std::shared_ptr<Events> events)
      : inner_(std::move(inner)), events_(std::move(events)) {}
  ~WitnessedConn() override {
    inner_.reset();
    events_->Add("socket gone");
  }
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> d) override { return inner_->Write(d); }
  base::Status Close() override { return inner_->Close(); }
  networkio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  networkio::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Status SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<networkio::Conn> inner_;
  std::shared_ptr<Events> events_;
};

// Dials with the operating system and registers the witness in the context
// the dial runs on, which is the tunnel's. With stopAfterDial it cancels the
// start's context once the socket exists, so that the start fails in its
// handshake, whatever the time the dial took.
class WitnessDialer final : public networkio::UnderlyingDialer {
 public:
  explicit WitnessDialer(std::shared_ptr<Events> events, bool stopAfterDial = false)
      : events_(std::move(events)), stopAfterDial_(stopAfterDial) {}
  asio::awaitable<base::Result<std::shared_ptr<networkio::Conn>>> DialContext(base::Context ctx, std::string network,
                                                                             std::string address) override {
    auto ex = co_await asio::this_coro::executor;
    asio::use_service<ShutdownWitness>(asio::query(ex, asio::execution::context)).events = events_;
    auto conn = co_await networkio::OSDialer().DialContext(ctx, network, address);
    if (!conn) co_return conn.error();
    if (stopAfterDial_) ctx.Cancel();
    co_return std::shared_ptr<networkio::Conn>(std::make_shared<WitnessedConn>(*conn, events_));
  }

 private:
  std::shared_ptr<Events> events_;
  bool stopAfterDial_;
};

// A UDP socket that never answers, on a context of the test's own.
struct SilentServer {
  asio::io_context io;
  asio::ip::udp::socket socket{io, {asio::ip::address_v4::loopback(), 0}};
  unsigned short Port() const { return socket.local_endpoint().port(); }
};

config::Config ConfigFor(unsigned short port, std::shared_ptr<model::Logger> logger) {
  auto o = std::make_shared<config::OpenVPNOptions>();
  o->Remote = "127.0.0.1";
  o->Port = std::to_string(port);
  o->Proto = "udp";
  o->CA = {'x'};
  o->Cipher = "AES-256-GCM";
  o->Auth = "SHA1";
  return config::NewConfig({config::WithOpenVPNOptions(o), config::WithLogger(std::move(logger))});
}

const std::vector<std::string> kSocketFirst = {"socket gone", "context shut down"};

}  // namespace

TEST(Teardown, AFailedStartDestroysTheSocketBeforeItsContext) {
  SilentServer server;
  auto events = std::make_shared<Events>();
  auto logger = std::make_shared<testsupport::CaptureLogger>();
  // The server never answers: the handshake waits until the dialer's cancel
  // stops it (the time-out only bounds a hang).
  auto t = tunnel::Start(base::Context::WithTimeout(30s), std::make_shared<WitnessDialer>(events, true),
                         ConfigFor(server.Port(), logger));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "openvpn handshake error: context canceled");
  EXPECT_EQ(events->Get(), kSocketFirst);
}

TEST(Teardown, ASessionThatCannotBeMadeDestroysTheSocketBeforeItsContext) {
  SilentServer server;
  auto events = std::make_shared<Events>();
  auto logger = std::make_shared<testsupport::CaptureLogger>();
  const auto saved = session::GenRandomBytes();
  session::GenRandomBytes() = [](size_t) -> base::Result<bytesx::Bytes> { return base::Error::New("no entropy"); };
  auto t = tunnel::Start(base::Context::WithTimeout(10s), std::make_shared<WitnessDialer>(events),
                         ConfigFor(server.Port(), logger));
  session::GenRandomBytes() = saved;
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "no entropy");
  EXPECT_EQ(events->Get(), kSocketFirst);
}
