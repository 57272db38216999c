#include "ovcore/tunnel/tunnel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/logging/limiter.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/networkio/dialer.hpp"
#include "ovcore/internal/networkio/proxydialer.hpp"

namespace ovcore::tunnel {

base::Result<std::unique_ptr<tun::TUN>> Start(const base::Context& ctx,
                                              std::shared_ptr<networkio::UnderlyingDialer> dialer,
                                              const config::Config& configuration) {
  // Each tunnel limits its own repeated warnings: a peer that sends junk
  // cannot flood the terminal, and one tunnel's flood does not silence another
  // that shares the configured logger.
  config::Config cfg = configuration;
  config::WithLogger(std::make_shared<logging::LimitedLogger>(configuration.Logger()))(cfg);

  networkio::Dialer d(std::move(dialer), cfg.Logger());
  const auto remote = cfg.Remote();

  // The connection lives on the tunnel's own context; the dial runs on it here,
  // on the caller's thread, before the tunnel's thread exists.
  auto io = std::make_unique<asio::io_context>(1);
  std::optional<base::Result<std::shared_ptr<networkio::FramingConn>>> dialed;
  const base::Context dialCtx =
      cfg.DialTimeout() ? ctx.WithDeadlineNoLaterThan(base::Context::Clock::now() +
                                                      std::chrono::duration_cast<base::Context::Clock::duration>(
                                                          *cfg.DialTimeout()))
                        : ctx;
  asio::co_spawn(*io, d.DialContext(dialCtx, remote.Protocol, remote.Endpoint),
                 [&](std::exception_ptr e, base::Result<std::shared_ptr<networkio::FramingConn>> r) {
                   if (e) r = base::Error::New("dial failed unexpectedly");
                   dialed = std::move(r);
                 });
  io->run();
  io->restart();
  if (!dialed || !*dialed) {
    // Debug record for the process-wide default logger; dropped at its level.
    config::DefaultLogger()->Debugf("dialer.DialContext error={}",
                                    dialed ? dialed->error().Text() : std::string("no result"));
    if (!dialed) return base::Error::New("dial failed");
    return dialed->error();
  }
  // The TUN takes the only reference: none may outlive the context here.
  auto conn = std::move(**dialed);
  cfg.Tracer()->OnDialed(conn->RemoteAddr());
  dialed.reset();
  return tun::StartTUN(ctx, std::move(io), std::move(conn), cfg);
}

namespace {

// The operating system's dialer as a tunnel uses it: the dial's attempts go to
// the tracer, timed from the caller's check, and over UDP the server's hard
// reset is the answer that chooses one of a name's addresses.
networkio::DialSettings DialSettingsOf(const config::Config& cfg) {
  networkio::DialSettings s;
  s.checkStart = cfg.CheckStart();
  s.onAttempts = [tracer = cfg.Tracer()](std::vector<shared::DialAttempt> attempts) {
    tracer->OnDialAttempts(attempts);
  };
  s.isAnswer = [](std::span<const uint8_t> datagram) {
    if (datagram.empty() || (datagram[0] >> 3) != model::P_CONTROL_HARD_RESET_SERVER_V2) return false;
    auto packet = model::ParsePacket(std::vector<uint8_t>(datagram.begin(), datagram.end()));
    return packet.has_value() && packet->opcode == model::P_CONTROL_HARD_RESET_SERVER_V2;
  };
  return s;
}

}  // namespace

base::Result<std::unique_ptr<tun::TUN>> Start(const base::Context& ctx, const config::Config& cfg) {
  if (cfg.HTTPProxy() && cfg.Remote().Protocol.starts_with("tcp"))
    return Start(ctx, std::make_shared<networkio::HTTPProxyDialer>(*cfg.HTTPProxy()), cfg);
  if (!cfg.RemoteAddresses().empty())
    return Start(ctx,
                 std::make_shared<networkio::OSDialer>(cfg.Remote().IPAddr, cfg.RemoteAddresses(), DialSettingsOf(cfg)),
                 cfg);
  return Start(ctx, std::make_shared<networkio::OSDialer>(DialSettingsOf(cfg)), cfg);
}

}  // namespace ovcore::tunnel
