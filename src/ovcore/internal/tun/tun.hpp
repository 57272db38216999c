#pragma once
// The TUN adapter and the tunnel start: dial, wire every service, start all
// workers, kick off the handshake and wait for its outcome.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/networkio/conn.hpp"
#include "ovcore/internal/networkio/framingconn.hpp"
#include "ovcore/internal/session/session.hpp"
#include "ovcore/internal/tlssession/errors.hpp"
#include "ovcore/internal/workers/workers.hpp"

namespace ovcore::tun {

// Wraps every failure of StartTUN once the session manager exists.
inline const base::Error ErrOpenVPNHandshake = base::Error::New("openvpn handshake error");
// Wrapped by a start that the handshake timer ended: "tls timeout".
inline const base::Error ErrTLSTimeout = base::Error::New("tls timeout");
// Also wrapped by a start that ended while the server's push reply in parts
// still lacked its last part.
inline const base::Error& ErrIncompletePushReply = tlssession::ErrIncompletePushReply;

// How long StartTUN waits for the handshake once the workers run (60 s).
// A package setting so that tests can shorten it.
std::chrono::nanoseconds& handshakeTimeout();

// Returned by TUN::Read and TUN::Write when their deadline has passed.
inline const base::Error ErrDeadlineExceeded = base::Error::New("i/o timeout");
// Returned by TUN::Read and TUN::Write after Close, or once the tunnel has
// shut down by itself (its connection died): "use of closed network connection".
inline const base::Error& ErrClosed = networkio::ErrNetClosed;

struct Channels;
struct waitState;

// A running tunnel. It owns the connection, the tunnel's io_context and its
// thread, and, through Close, every worker.
//
// It is a packet connection to the far side of the tunnel: Write hands an IP
// packet to the data channel, which encrypts it and sends it to the server;
// Read takes the next IP packet the data channel decrypted. Both block, each
// until its deadline (none by default); concurrent Reads run one after the
// other, and so do concurrent Writes, while a Read and a Write may run at the
// same time. Call them from any thread but the tunnel's own.
class TUN {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ~TUN();
  TUN(const TUN&) = delete;
  TUN& operator=(const TUN&) = delete;

  // Closes the connection, shuts every worker down and waits until all have
  // ended and the tunnel's thread has finished. Acts once; always succeeds.
  // A blocked Read or Write returns ErrClosed.
  base::Status Close();

  // Copies the next decrypted packet into `buf` and returns its length. A
  // packet longer than `buf` fills it, and the rest comes with the next Read
  // (before any newer packet). Waits for a packet until the read deadline.
  // Errors: ErrDeadlineExceeded once the read deadline has passed (nothing is
  // taken from the data channel then: a packet that comes later is there for
  // the next Read, and one taken as the deadline passed is returned), ErrClosed
  // after Close or once the tunnel has shut down.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Hands `packet` (one IP packet) to the data channel and returns its
  // length once the data channel took it. The data channel takes nothing
  // before the data-channel keys exist, so until then a Write waits. Errors:
  // ErrDeadlineExceeded when the write deadline passed before the data
  // channel took the packet (it is then not sent), ErrClosed as for Read.
  base::Result<size_t> Write(std::span<const uint8_t> packet);

  // The connection's local and remote addresses ("127.0.0.1:40000").
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  // Deadlines for Read, Write, or both: an operation still waiting at `t`
  // ends with ErrDeadlineExceeded, at once when `t` is in the past, and so
  // does every later one until the deadline is moved. TimePoint{} means no
  // deadline. A new deadline applies to a Read or Write already waiting.
  // Always succeed.
  base::Status SetDeadline(TimePoint t);
  base::Status SetReadDeadline(TimePoint t);
  base::Status SetWriteDeadline(TimePoint t);

  std::shared_ptr<session::Manager> session() const { return session_; }
  const std::string& network() const { return network_; }
  std::shared_ptr<workers::Manager> workersManager() const { return workersManager_; }

 private:
  friend base::Result<std::unique_ptr<TUN>> StartTUN(const base::Context& ctx,
                                                     std::unique_ptr<asio::io_context> io,
                                                     std::shared_ptr<networkio::FramingConn> conn,
                                                     const config::Config& cfg);
  TUN();
  void whenDone(std::function<void()> fn) { whenDoneFn_ = std::move(fn); }

  // Declared first, so destroyed last: every socket, timer and channel bound
  // to it (the connection, the channels, the workers' state) is gone by then.
  // Nothing else keeps one of them: the workers' state is released as each
  // worker ends, the shutdown closers when they have run, and the handler
  // that Close posts holds the connection weakly.
  std::unique_ptr<asio::io_context> io_;
  // Keeps the tunnel's thread running until Close, also when every worker
  // has ended, so that a Read or Write can always reach the channels.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::once_flag closeOnce_;
  std::shared_ptr<networkio::FramingConn> conn_;
  std::shared_ptr<model::Logger> logger_;
  std::string network_;
  std::shared_ptr<session::Manager> session_;
  std::unique_ptr<Channels> channels_;
  std::shared_ptr<workers::Manager> workersManager_;
  std::thread thread_;
  std::function<void()> whenDoneFn_ = [] {};
  // Deadlines, the closed flag and the pending Read's and Write's results.
  std::shared_ptr<waitState> wait_;
  std::mutex readMu_;   // one Read at a time; guards readBuffer_
  std::mutex writeMu_;  // one Write at a time
  std::vector<uint8_t> readBuffer_;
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
