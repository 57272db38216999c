#include "ovcore/internal/tun/tun.hpp"

#include <algorithm>
#include <condition_variable>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include "ovcore/internal/controlchannel/service.hpp"
#include "ovcore/internal/datachannel/service.hpp"
#include "ovcore/internal/networkio/service.hpp"
#include "ovcore/internal/packetmuxer/service.hpp"
#include "ovcore/internal/reliabletransport/service.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"
#include "ovcore/internal/tlssession/tlssession.hpp"
#include "ovcore/internal/workers/handoff.hpp"

namespace ovcore::tun {

using base::Error;
using base::Result;
using workers::Channel;
using Bytes = std::vector<uint8_t>;

std::chrono::nanoseconds& handshakeTimeout() {
  static std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  return timeout;
}

// Every channel between the services. Capacity 1 for the hard-reset request,
// the TLS notification and the key hand-over; no buffer for the others, so a
// hand-over waits for its receiver.
struct Channels {
  explicit Channels(const asio::any_io_executor& ex)
      : muxerToNetwork(ex, 0),
        networkToMuxer(ex, 0),
        hardReset(ex, 1),
        dataOrControlToMuxer(ex, 0),
        muxerToData(ex, 0),
        keyReady(ex, 1),
        controlToReliable(ex, 0),
        muxerToReliable(ex, 0),
        reliableToControl(ex, 0),
        tlsRecordToControl(ex, 0),
        notifyTLS(ex, 1),
        tlsRecordUp(ex, 0),
        tunDown(ex, 0),
        tunUp(ex, 0),
        refusalsToMuxer(ex, 1) {}

  // Ends every pending hand-over and fails every later one.
  void closeAll() {
    auto end = [](auto& ch) { workers::CloseChannel(ch); };
    end(muxerToNetwork);
    end(networkToMuxer);
    end(hardReset);
    end(dataOrControlToMuxer);
    end(muxerToData);
    end(keyReady);
    end(controlToReliable);
    end(muxerToReliable);
    end(reliableToControl);
    end(tlsRecordToControl);
    end(notifyTLS);
    end(tlsRecordUp);
    end(tunDown);
    end(tunUp);
    end(refusalsToMuxer);
  }

  Channel<Bytes> muxerToNetwork;
  Channel<Bytes> networkToMuxer;
  Channel<bool> hardReset;
  Channel<model::Packet> dataOrControlToMuxer;
  Channel<model::Packet> muxerToData;
  Channel<std::shared_ptr<session::DataChannelKey>> keyReady;
  Channel<model::Packet> controlToReliable;
  Channel<model::Packet> muxerToReliable;
  Channel<model::Packet> reliableToControl;
  Channel<Bytes> tlsRecordToControl;
  Channel<model::Notification> notifyTLS;
  Channel<Bytes> tlsRecordUp;
  Channel<Bytes> tunDown;  // the TUN's write side, read by the data channel
  Channel<Bytes> tunUp;    // decrypted packets for the TUN's read side
  // Refusals seen by the network workers on a datagram connection, for the
  // muxer to judge; capacity 1, never waited on.
  networkio::RefusalChannel refusalsToMuxer;
};

// What a Read or Write waits on, shared with the completion handlers that run
// on the tunnel's thread.
struct waitState {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  TUN::TimePoint readDeadline{};
  TUN::TimePoint writeDeadline{};
};

namespace {

// A Read's receive or a Write's send, started on the tunnel's thread.
struct pendingOp {
  asio::cancellation_signal cancel;  // emitted on the tunnel's thread only
  bool done = false;                 // done, ec and data under waitState::mu
  asio::error_code ec;
  Bytes data;
};

bool passed(TUN::TimePoint deadline, TUN::TimePoint now) { return deadline != TUN::TimePoint{} && now >= deadline; }

// Starts an operation on the tunnel's thread (`start` gets the completion
// handler) and waits until it completes, the deadline `waitState::*deadline`
// passes (read anew at every wake-up, so that a new deadline applies), or the
// TUN is closed. A passed deadline cancels the operation there and waits for
// its end: an operation that completed meanwhile counts as completed.
template <class Start>
Result<std::shared_ptr<pendingOp>> awaitOp(asio::io_context& io, const std::shared_ptr<waitState>& w,
                                           TUN::TimePoint waitState::*deadline, const workers::Manager& workers,
                                           Start start) {
  std::unique_lock lock(w->mu);
  if (w->closed) return ErrClosed;
  if (passed((*w).*deadline, TUN::TimePoint::clock::now())) return ErrDeadlineExceeded;
  auto op = std::make_shared<pendingOp>();
  auto complete = [w, op](asio::error_code ec, auto... data) {
    {
      std::lock_guard l(w->mu);
      op->done = true;
      op->ec = ec;
      if constexpr (sizeof...(data) == 1) op->data = std::move(data...);
    }
    w->cv.notify_all();
  };
  asio::post(io, [op, complete, start = std::move(start)]() mutable {
    start(asio::bind_cancellation_slot(op->cancel.slot(), std::move(complete)));
  });
  bool cancelling = false;
  while (!op->done) {
    if (w->closed) return ErrClosed;
    const auto d = (*w).*deadline;
    if (!cancelling && passed(d, TUN::TimePoint::clock::now())) {
      cancelling = true;
      asio::post(io, [op] { op->cancel.emit(asio::cancellation_type::terminal); });
    } else if (cancelling || d == TUN::TimePoint{}) {
      w->cv.wait(lock);
    } else {
      w->cv.wait_until(lock, d);
    }
  }
  if (!op->ec) return op;
  // A closed channel, or one cancelled by shutdown: the tunnel is gone.
  if (cancelling && workers::IsCancelled(op->ec) && !workers.ShuttingDown()) return ErrDeadlineExceeded;
  return ErrClosed;
}

// Connects a writer's slot to the channel it sends on.
template <class Ch>
void connectChannel(Ch* signal, Ch*& slot) {
  runtimex::PanicIfFalse(signal != nullptr, "signal is nil");
  runtimex::PanicIfFalse(slot == nullptr, "slot or *slot aren't nil");
  slot = signal;
}

// Creates the channels, connects the slots, starts the services' workers in
// order and requests the first hard reset. Runs before the tunnel's thread
// starts, so nothing touches the channels concurrently.
std::shared_ptr<workers::Manager> startWorkers(const config::Config& cfg,
                                               std::shared_ptr<networkio::FramingConn> conn,
                                               std::shared_ptr<session::Manager> sessionManager, Channels& ch,
                                               asio::any_io_executor ex) {
  auto workersManager = std::make_shared<workers::Manager>(ex, cfg.Logger());
  workersManager->OnShutdown([&ch] { ch.closeAll(); });

  networkio::Service networkIO;
  packetmuxer::Service muxer;
  datachannel::Service dataChannel;
  reliabletransport::Service reliable;
  controlchannel::Service control;
  tlssession::Service tls;

  // Each reader holds its own channels.
  networkIO.MuxerToNetwork = &ch.muxerToNetwork;
  muxer.HardReset = &ch.hardReset;
  muxer.DataOrControlToMuxer = &ch.dataOrControlToMuxer;
  muxer.NetworkToMuxer = &ch.networkToMuxer;
  muxer.RefusalsToMuxer = &ch.refusalsToMuxer;
  dataChannel.MuxerToData = &ch.muxerToData;
  dataChannel.KeyReady = &ch.keyReady;
  dataChannel.TUNToData = &ch.tunDown;
  dataChannel.DataToTUN = &ch.tunUp;
  reliable.ControlToReliable = &ch.controlToReliable;
  reliable.MuxerToReliable = &ch.muxerToReliable;
  control.ReliableToControl = &ch.reliableToControl;
  control.TLSRecordToControl = &ch.tlsRecordToControl;
  tls.NotifyTLS = &ch.notifyTLS;
  tls.TLSRecordUp = &ch.tlsRecordUp;

  // Then every writer's slot is connected to its receiver's channel.
  connectChannel(networkIO.MuxerToNetwork, muxer.MuxerToNetwork);
  connectChannel(muxer.NetworkToMuxer, networkIO.NetworkToMuxer);
  connectChannel(dataChannel.MuxerToData, muxer.MuxerToData);
  connectChannel(muxer.DataOrControlToMuxer, dataChannel.DataOrControlToMuxer);
  connectChannel(reliable.MuxerToReliable, muxer.MuxerToReliable);
  connectChannel(muxer.DataOrControlToMuxer, reliable.DataOrControlToMuxer);
  connectChannel(reliable.ControlToReliable, control.ControlToReliable);
  connectChannel(control.ReliableToControl, reliable.ReliableToControl);
  connectChannel(tls.NotifyTLS, control.NotifyTLS);
  connectChannel(tls.TLSRecordUp, control.TLSRecordFromControl);
  connectChannel(control.TLSRecordToControl, tls.TLSRecordDown);
  connectChannel(dataChannel.KeyReady, tls.KeyUp);
  connectChannel(tls.NotifyTLS, muxer.NotifyTLS);
  connectChannel(muxer.RefusalsToMuxer, networkIO.RefusalsToMuxer);
  // A connection that died is reported by the network workers themselves.
  networkIO.Failure = std::shared_ptr<session::Outcome>(sessionManager, &sessionManager->outcome());

  networkIO.StartWorkers(cfg, workersManager, conn);
  muxer.StartWorkers(cfg, workersManager, sessionManager);
  reliable.StartWorkers(cfg, workersManager, sessionManager);
  control.StartWorkers(cfg, workersManager, sessionManager);
  dataChannel.StartWorkers(cfg, workersManager, sessionManager);
  tls.StartWorkers(cfg, workersManager, sessionManager);

  // Capacity 1 and nobody else sends on it: this never waits.
  const bool queued = ch.hardReset.try_send(asio::error_code{}, true);
  runtimex::PanicIfFalse(queued, "hard reset request not queued");
  return workersManager;
}

// The error of a start that the caller's context (`cause` wraps its error)
// or the handshake timer ended: "openvpn handshake error: <cause>", or, when
// the handshake is known to wait for the rest of a step, "openvpn handshake
// error: <what>: <cause>", wrapping both.
Error endedUnfinished(const session::Outcome& outcome, const Error& cause) {
  if (auto unfinished = outcome.Unfinished())
    return Error::Wrapping(fmt::format("{}: {}: {}", ErrOpenVPNHandshake.Text(), unfinished->Text(), cause.Text()),
                           {ErrOpenVPNHandshake, *unfinished, cause});
  return Error::Wrapping(fmt::format("{}: {}", ErrOpenVPNHandshake.Text(), cause.Text()), {ErrOpenVPNHandshake, cause});
}

}  // namespace

TUN::TUN() : wait_(std::make_shared<waitState>()) {}

TUN::~TUN() { (void)Close(); }

base::Status TUN::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(wait_->mu);
      wait_->closed = true;
    }
    wait_->cv.notify_all();
    // The socket belongs to the tunnel's thread: close it there. The handler
    // holds it weakly, since it may still be queued when the context goes.
    if (conn_ && io_) {
      asio::post(*io_, [conn = std::weak_ptr<networkio::FramingConn>(conn_)] {
        if (auto c = conn.lock()) (void)c->Close();
      });
    }
    whenDoneFn_();
    work_.reset();
    if (io_) io_->stop();
    if (thread_.joinable()) thread_.join();
  });
  return base::Ok();
}

Result<size_t> TUN::Read(std::span<uint8_t> buf) {
  std::lock_guard one(readMu_);
  if (readBuffer_.empty()) {
    auto op = awaitOp(*io_, wait_, &waitState::readDeadline, *workersManager_,
                      [ch = &channels_->tunUp](auto handler) { ch->async_receive(std::move(handler)); });
    if (!op) return op.error();
    readBuffer_ = std::move((*op)->data);
  }
  const size_t n = std::min(buf.size(), readBuffer_.size());
  std::copy_n(readBuffer_.begin(), n, buf.begin());
  readBuffer_.erase(readBuffer_.begin(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

Result<size_t> TUN::Write(std::span<const uint8_t> packet) {
  std::lock_guard one(writeMu_);
  auto op = awaitOp(*io_, wait_, &waitState::writeDeadline, *workersManager_,
                    [ch = &channels_->tunDown, copy = Bytes(packet.begin(), packet.end())](auto handler) mutable {
                      ch->async_send(asio::error_code{}, std::move(copy), std::move(handler));
                    });
  if (!op) return op.error();
  return packet.size();
}

std::string TUN::LocalAddr() const { return conn_->LocalAddr(); }
std::string TUN::RemoteAddr() const { return conn_->RemoteAddr(); }

base::Status TUN::SetDeadline(TimePoint t) {
  {
    std::lock_guard lock(wait_->mu);
    wait_->readDeadline = t;
    wait_->writeDeadline = t;
  }
  wait_->cv.notify_all();
  return base::Ok();
}

base::Status TUN::SetReadDeadline(TimePoint t) {
  {
    std::lock_guard lock(wait_->mu);
    wait_->readDeadline = t;
  }
  wait_->cv.notify_all();
  return base::Ok();
}

base::Status TUN::SetWriteDeadline(TimePoint t) {
  {
    std::lock_guard lock(wait_->mu);
    wait_->writeDeadline = t;
  }
  wait_->cv.notify_all();
  return base::Ok();
}

Result<std::unique_ptr<TUN>> StartTUN(const base::Context& ctx, std::unique_ptr<asio::io_context> io,
                                      std::shared_ptr<networkio::FramingConn> conn, const config::Config& cfg) {
  auto sessionManager = session::Manager::New(cfg);
  if (!sessionManager) {
    // The socket goes before its context (the parameters' order of
    // destruction is the caller's).
    conn.reset();
    io.reset();
    return sessionManager.error();
  }

  std::unique_ptr<TUN> t(new TUN());
  t->io_ = std::move(io);
  t->logger_ = cfg.Logger();
  t->network_ = conn->Network();
  t->conn_ = std::move(conn);
  t->session_ = *sessionManager;
  t->channels_ = std::make_unique<Channels>(t->io_->get_executor());

  auto workersManager = startWorkers(cfg, t->conn_, t->session_, *t->channels_, t->io_->get_executor());
  t->workersManager_ = workersManager;
  t->whenDone([workersManager] {
    workersManager->StartShutdown();
    workersManager->WaitWorkersShutdown();
  });
  t->work_.emplace(t->io_->get_executor());
  t->thread_ = std::thread([io = t->io_.get()] { io->run(); });

  // Wait for the first of: the caller's context, the handshake timer, a
  // failure, readiness. The context may be cancelled without a deadline, so
  // the wait wakes up regularly to look at it.
  const auto timerEnd = std::chrono::steady_clock::now() + handshakeTimeout();
  auto& outcome = t->session_->outcome();
  std::optional<Error> err;
  for (;;) {
    if (auto ctxErr = ctx.Err()) {
      err = endedUnfinished(outcome, *ctxErr);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= timerEnd) {
      err = endedUnfinished(outcome, ErrTLSTimeout);
      break;
    }
    auto until = std::min(timerEnd, now + std::chrono::milliseconds(50));
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    if (auto v = outcome.WaitUntil(until)) {
      if (std::holds_alternative<session::Outcome::Ready>(*v)) return t;
      // The failure stays recognisable (a refused chain, a refused connection).
      const Error& failure = std::get<Error>(*v);
      err = Error::Wrapping(fmt::format("{}: {}", ErrOpenVPNHandshake.Text(), failure.Text()),
                            {ErrOpenVPNHandshake, failure});
      break;
    }
  }
  t->logger_->Warn(err->Text());
  (void)t->Close();
  return *err;
}

}  // namespace ovcore::tun
