#include "ovcore/internal/workers/workers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>

namespace ovcore::workers {

Manager::Manager(asio::any_io_executor executor, std::shared_ptr<model::Logger> logger)
    : executor_(std::move(executor)), logger_(std::move(logger)) {}

void Manager::StartWorker(std::string name, std::function<asio::awaitable<void>()> body) {
  {
    std::lock_guard lock(mu_);
    running_++;
  }
  auto wrapped = [this, name, body = std::move(body)]() -> asio::awaitable<void> {
    logger_->Debugf("{}: started", name);
    try {
      co_await body();
    } catch (const std::exception& e) {
      // Workers report failures as values; an exception here is a bug, but it
      // must still end the tunnel cleanly rather than leave it half alive.
      logger_->Warnf("{}: unexpected exception: {}", name, e.what());
    }
    // Shutdown first: once the last worker reports done its owner may destroy
    // the manager, so nothing may touch it after OnWorkerDone.
    StartShutdown();
    OnWorkerDone(name);
  };
  asio::co_spawn(executor_, std::move(wrapped), asio::detached);
}

void Manager::OnWorkerDone(const std::string& name) {
  logger_->Debugf("{}: worker done", name);
  // Notify while holding the lock: the moment the count reaches 0 the owner may
  // return from WaitWorkersShutdown and destroy the manager, so the condition
  // variable must not be touched after the lock is released.
  std::lock_guard lock(mu_);
  running_--;
  cv_.notify_all();
}

void Manager::StartShutdown() {
  if (shutdown_.exchange(true)) return;
  asio::dispatch(executor_, [this] { runClosers(); });
}

void Manager::runClosers() {
  closersRan_ = true;
  auto closers = std::move(closers_);
  closers_.clear();
  for (auto& c : closers) c();
}

void Manager::OnShutdown(std::function<void()> closer) {
  if (closersRan_) {
    closer();
    return;
  }
  closers_.push_back(std::move(closer));
}

void Manager::WaitWorkersShutdown() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

int Manager::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace ovcore::workers
