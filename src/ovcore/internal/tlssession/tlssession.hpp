#pragma once
// The TLS session worker: on the packet muxer's notification it runs one
// authentication attempt: the TLS handshake over the control channel, the
// key-method-2 exchange with the credentials, the push request and its reply,
// and then hands the key slot to the data channel.
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/model/vocabulary.hpp"
#include "ovcore/internal/session/session.hpp"
#include "ovcore/internal/tlssession/tlsbio.hpp"
#include "ovcore/internal/tlssession/tlshandshake.hpp"
#include "ovcore/internal/workers/workers.hpp"

namespace ovcore::tlssession {

inline constexpr const char* workerName = "tlssession: worker";

struct Service {
  // Read: notifications from the packet muxer and the control channel (capacity 1).
  workers::Channel<model::Notification>* NotifyTLS = nullptr;
  // Write slot: the data channel's key hand-over (capacity 1).
  workers::Channel<std::shared_ptr<session::DataChannelKey>>* KeyUp = nullptr;
  // Read: TLS records (chunks) from the control channel.
  workers::Channel<std::vector<uint8_t>>* TLSRecordUp = nullptr;
  // Write slot: TLS records (chunks) to the control channel.
  workers::Channel<std::vector<uint8_t>>* TLSRecordDown = nullptr;

  // Starts "tlssession: worker" and returns at once. Registers a closer that
  // closes the running attempt's tlsBio at shutdown.
  void StartWorkers(const config::Config& cfg, std::shared_ptr<workers::Manager> workersManager,
                    std::shared_ptr<session::Manager> sessionManager);
};

class workersState {
 public:
  workersState(const Service& svc, const config::Config& cfg, std::shared_ptr<workers::Manager> workersManager,
               std::shared_ptr<session::Manager> sessionManager);

  // Waits for notifications; each with NotificationReset runs tlsAuth. An
  // attempt's error (other than shutdown) goes to the session's Failure signal,
  // logged at debug level as "tlssession: worker: <error>", and ends the worker.
  asio::awaitable<void> worker();

  // One attempt over a fresh tlsBio, closed when the attempt returns.
  // Returns ErrShutdown when the tunnel shut down meanwhile.
  asio::awaitable<base::Status> tlsAuth();

  // Handshake, key messages, push request and reply; moves the session to
  // S_SENT_KEY, S_GOT_KEY and S_ACTIVE and hands the key slot on KeyUp.
  asio::awaitable<base::Status> doTLSAuth(std::shared_ptr<tlsBio> bio, tlsConfig cfg);

  // Closes the running attempt's tlsBio, if any (shutdown).
  void closeCurrentAttempt();

 private:
  std::shared_ptr<model::Logger> logger_;
  std::shared_ptr<model::HandshakeTracer> tracer_;
  workers::Channel<model::Notification>* notifyTLS_;
  std::shared_ptr<config::OpenVPNOptions> options_;
  workers::Channel<std::vector<uint8_t>>* tlsRecordDown_;
  workers::Channel<std::vector<uint8_t>>* tlsRecordUp_;
  workers::Channel<std::shared_ptr<session::DataChannelKey>>* keyUp_;
  std::shared_ptr<session::Manager> sessionManager_;
  std::shared_ptr<workers::Manager> workersManager_;
  std::shared_ptr<tlsBio> currentBio_;
};

}  // namespace ovcore::tlssession
