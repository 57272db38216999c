#include "ovcore/internal/tlssession/tlssession.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "ovcore/internal/runtimex/runtimex.hpp"
#include "ovcore/internal/tlssession/certconfig.hpp"
#include "ovcore/internal/tlssession/controlmsg.hpp"
#include "ovcore/internal/tlssession/errors.hpp"

namespace ovcore::tlssession {

using base::Status;

void Service::StartWorkers(const config::Config& cfg, std::shared_ptr<workers::Manager> workersManager,
                           std::shared_ptr<session::Manager> sessionManager) {
  auto state = std::make_shared<workersState>(*this, cfg, workersManager, std::move(sessionManager));
  workersManager->OnShutdown([state] { state->closeCurrentAttempt(); });
  workersManager->StartWorker(workerName, [state]() -> asio::awaitable<void> { co_await state->worker(); });
}

workersState::workersState(const Service& svc, const config::Config& cfg,
                           std::shared_ptr<workers::Manager> workersManager,
                           std::shared_ptr<session::Manager> sessionManager)
    : logger_(cfg.Logger()),
      tracer_(cfg.Tracer()),
      notifyTLS_(svc.NotifyTLS),
      options_(cfg.Options()),
      tlsRecordDown_(svc.TLSRecordDown),
      tlsRecordUp_(svc.TLSRecordUp),
      keyUp_(svc.KeyUp),
      sessionManager_(std::move(sessionManager)),
      workersManager_(std::move(workersManager)) {
  runtimex::PanicIfFalse(notifyTLS_ && tlsRecordDown_ && tlsRecordUp_ && keyUp_, "tlssession: unconnected channel");
}

void workersState::closeCurrentAttempt() {
  if (currentBio_) (void)currentBio_->Close();
}

asio::awaitable<void> workersState::worker() {
  for (;;) {
    auto [ec, notification] = co_await notifyTLS_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // shutdown
    if ((notification.flags & model::NotificationReset) == 0) continue;
    auto st = co_await tlsAuth();
    if (st) continue;
    if (base::Is(st.error(), workers::ErrShutdown) || workersManager_->ShuttingDown()) co_return;
    // No second attempt can come: the server's reset is notified once and soft
    // resets are ignored. So a failed attempt (a CA or key pair that cannot be
    // used, a certificate that does not chain to the CA, a fatal alert, a
    // version below the floor, a malformed or failed exchange) is the tunnel
    // start's failure. The start logs it; this worker only reports it, which
    // never blocks: a start that stopped waiting just drops it.
    logger_->Debugf("{}: {}", workerName, st.error().Text());
    sessionManager_->outcome().SignalFailure(st.error());
    co_return;
  }
}

asio::awaitable<Status> workersState::tlsAuth() {
  auto bio = std::make_shared<tlsBio>(tlsRecordDown_, tlsRecordUp_, logger_, workersManager_->executor());
  currentBio_ = bio;
  struct closeOnReturn {
    workersState* self;
    std::shared_ptr<tlsBio> bio;
    ~closeOnReturn() {
      (void)bio->Close();
      if (self->currentBio_ == bio) self->currentBio_.reset();
    }
  } guard{this, bio};
  // Shutdown may have run its closers before this attempt existed.
  if (workersManager_->ShuttingDown()) co_return workers::ErrShutdown;

  auto certs = newCertConfigFromOptions(*options_);
  if (!certs) co_return certs.error();
  auto cfg = initTLSHook()(*certs);
  if (!cfg) co_return cfg.error();
  // The tracer sees what the server presented before the verification judges it.
  cfg->verifyPeerCertificate = [tracer = tracer_, verify = std::move(cfg->verifyPeerCertificate)](
                                   const std::vector<bytesx::Bytes>& rawCerts) -> Status {
    tracer->OnServerCertificates(rawCerts);
    return verify ? verify(rawCerts) : base::Ok();
  };
  auto st = co_await doTLSAuth(bio, std::move(*cfg));
  if (!st && workersManager_->ShuttingDown()) co_return workers::ErrShutdown;
  co_return st;
}

asio::awaitable<Status> workersState::doTLSAuth(std::shared_ptr<tlsBio> bio, tlsConfig cfg) {
  logger_->Debug("tlsession: doTLSAuth: started");
  struct logDone {
    model::Logger& logger;
    ~logDone() { logger.Debug("tlssession: doTLSAuth: done"); }
  } done{*logger_};

  auto conn = co_await tlsHandshakeHook()(std::move(bio), std::move(cfg));
  if (!conn) co_return conn.error();
  handshaker& tls = **conn;
  tracer_->OnTLSEstablished(tls.VersionName(), tls.CipherName());

  auto key = sessionManager_->ActiveKey();
  if (!key) co_return key.error();
  auto local = (*key)->Local();
  runtimex::PanicIfFalse(local.has_value(), "active key without a local key source");

  // sendAuthRequestMessage
  auto msg = encodeClientControlMessageAsBytes(*local, *options_);
  if (!msg) co_return msg.error();
  if (auto w = co_await tls.Write(*msg); !w) co_return w.error();
  sessionManager_->SetNegotiationState(model::S_SENT_KEY);

  // recvAuthReplyMessage: one read is the whole message.
  std::vector<uint8_t> buf(replyBufferSize);
  auto n = co_await tls.Read(buf);
  if (!n) co_return n.error();
  auto reply = parseServerControlMessage(std::span<const uint8_t>(buf.data(), *n));
  if (!reply) co_return reply.error();
  logger_->Debugf("Remote options: {}", reply->options);
  if (auto s = sessionManager_->InitTunnelInfo(reply->options); !s) co_return s.error();
  if (auto s = (*key)->AddRemoteKey(reply->keySource); !s) co_return s.error();
  sessionManager_->SetNegotiationState(model::S_GOT_KEY);

  // The push request goes out once; the reliable transport resends its packet.
  const auto* req = reinterpret_cast<const uint8_t*>(pushRequest.data());
  if (auto w = co_await tls.Write(std::span<const uint8_t>(req, pushRequest.size())); !w) co_return w.error();

  // recvPushResponseMessage: one read is one message, whatever it says. A
  // push reply in parts is read part by part until its last part; the
  // session is ready only then, and the start's deadline bounds the wait.
  pushReplyReader push;
  for (;;) {
    n = co_await tls.Read(buf);
    if (!n) co_return n.error();
    if (push.Add(std::span<const uint8_t>(buf.data(), *n))) break;
    logger_->Debugf("{}: push reply: part {} read, more announced", workerName, push.Parts());
    sessionManager_->outcome().SetUnfinished(base::Errorf(ErrIncompletePushReply, "{} ({} of more parts received)",
                                                          ErrIncompletePushReply.Text(), push.Parts()));
  }
  sessionManager_->outcome().SetUnfinished(std::nullopt);
  const model::PushReply answer = finishServerPushReply(*logger_, push);
  tracer_->OnPushReply(answer);
  sessionManager_->UpdateTunnelInfo(answer.tunnelInfo);
  sessionManager_->SetNegotiationState(model::S_ACTIVE);

  auto [ec] = co_await keyUp_->async_send(asio::error_code{}, *key, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return workers::ErrShutdown;
  co_return base::Ok();
}

}  // namespace ovcore::tlssession
