#pragma once
// The TUN adapter and the tunnel start: dial, wire every service, start all
// workers, kick off the handshake and wait for its outcome.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/networkio/framingconn.hpp"
#include "ovcore/internal/session/session.hpp"
#include "ovcore/internal/tlssession/errors.hpp"
#include "ovcore/internal/workers/workers.hpp"

namespace ovcore::tun {

// Wraps every failure of StartTUN once the session manager exists.
inline const base::Error ErrOpenVPNHandshake = base::Error::New("openvpn handshake error");
// Also wrapped by a start that ended while the server's push reply in parts
// still lacked its last part.
inline const base::Error& ErrIncompletePushReply = tlssession::ErrIncompletePushReply;

// How long StartTUN waits for the handshake once the workers run (60 s).
// A package setting so that tests can shorten it.
std::chrono::nanoseconds& handshakeTimeout();

struct Channels;

// A running tunnel. It owns the connection, the tunnel's io_context and its
// thread, and, through Close, every worker.
class TUN {
 public:
  ~TUN();
  TUN(const TUN&) = delete;
  TUN& operator=(const TUN&) = delete;

  // Closes the connection, shuts every worker down and waits until all have
  // ended and the tunnel's thread has finished. Acts once; always succeeds.
  base::Status Close();

  std::shared_ptr<session::Manager> session() const { return session_; }
  const std::string& network() const { return network_; }
  std::shared_ptr<workers::Manager> workersManager() const { return workersManager_; }

 private:
  friend base::Result<std::unique_ptr<TUN>> StartTUN(const base::Context& ctx,
                                                     std::unique_ptr<asio::io_context> io,
                                                     std::shared_ptr<networkio::FramingConn> conn,
                                                     const config::Config& cfg);
  TUN() = default;
  void whenDone(std::function<void()> fn) { whenDoneFn_ = std::move(fn); }

  // Declared first, so destroyed last: every socket, timer and channel bound
  // to it (the connection, the channels, the workers' state) is gone by then.
  // Nothing else keeps one of them: the workers' state is released as each
  // worker ends, the shutdown closers when they have run, and the handler
  // that Close posts holds the connection weakly.
  std::unique_ptr<asio::io_context> io_;
  std::once_flag closeOnce_;
  std::shared_ptr<networkio::FramingConn> conn_;
  std::shared_ptr<model::Logger> logger_;
  std::string network_;
  std::shared_ptr<session::Manager> session_;
  std::unique_ptr<Channels> channels_;
  std::shared_ptr<workers::Manager> workersManager_;
  std::thread thread_;
  std::function<void()> whenDoneFn_ = [] {};
};

// Creates the session manager and the TUN over `conn` (which must live on
// `io`), starts every worker on a thread of the tunnel's own, requests the
// first hard reset, and waits for the first of: the caller's context ending,
// the handshake timer, a failure, or readiness. A failure is reported by the
// worker that found the start hopeless: the network workers for a connection
// that died (a read or write error, a refusal the muxer judged final), the
// TLS session for its one authentication attempt.
// Errors: the session manager's creation error unchanged; otherwise
// "openvpn handshake error: <context error>", "...: tls timeout", or
// "...: <failure text>", each wrapping ErrOpenVPNHandshake; a start that the
// context or the timer ended while the push reply lacked parts reads
// "openvpn handshake error: incomplete push reply (N of more parts
// received): <context error or tls timeout>" and wraps ErrIncompletePushReply
// too. Every failure comes after the tunnel
// was closed (logged as a warning through the configuration's logger, the one
// line a failed start writes there). Pass the only reference to `conn`: the
// TUN must hold the last one, so that the socket goes before `io`.
base::Result<std::unique_ptr<TUN>> StartTUN(const base::Context& ctx, std::unique_ptr<asio::io_context> io,
                                            std::shared_ptr<networkio::FramingConn> conn,
                                            const config::Config& cfg);

}  // namespace ovcore::tun
