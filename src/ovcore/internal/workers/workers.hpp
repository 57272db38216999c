#pragma once
// The worker manager and the channel vocabulary of the engine.
//
// A tunnel runs on one asio::io_context driven by one thread. Every worker is a
// coroutine spawned on it; channels carry values between workers. Shutdown ends
// every pending wait at once: the manager runs the closers that the wiring and
// the services registered (close every channel, cancel every timer, close the
// socket), so each suspended coroutine resumes with an error and returns. The
// first worker to end, for any reason, starts the shutdown of all; the owner of
// the tunnel waits, on its own thread, until every worker has ended.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>

#include "base/error.hpp"
#include "ovcore/internal/model/logger.hpp"

namespace ovcore::workers {

inline const base::Error ErrShutdown = base::Error::New("worker is shutting down");

// A channel of T between two workers. Capacity 0 makes a send wait for its
// receiver; closing it fails every pending and later operation.
template <class T>
using Channel = asio::experimental::channel<void(asio::error_code, T)>;

// Ends every pending and later operation on a channel, as shutdown must:
// pending sends and receives complete with channel_cancelled, later ones with
// channel_closed. (close() alone completes only pending receives; a sender
// waiting for a receiver would wait for ever.)
template <class Ch>
void CloseChannel(Ch& ch) {
  ch.cancel();
  ch.close();
}

class Manager {
 public:
  Manager(asio::any_io_executor executor, std::shared_ptr<model::Logger> logger);

  asio::any_io_executor executor() const { return executor_; }
  const std::shared_ptr<model::Logger>& logger() const { return logger_; }

  // Counts the worker, then spawns it. It logs "<name>: started" at debug level,
  // and on every way out OnWorkerDone(name) and StartShutdown().
  void StartWorker(std::string name, std::function<asio::awaitable<void>()> body);
  // Logs "<name>: worker done" at debug level and uncounts the worker.
  void OnWorkerDone(const std::string& name);
  // Runs the registered closers, once; safe from any thread (it posts to the
  // tunnel's context when called from elsewhere).
  void StartShutdown();
  // Registers something to close or cancel at shutdown. Call on the tunnel's
  // thread or before the context runs. Runs at once if shutdown already ran.
  void OnShutdown(std::function<void()> closer);
  bool ShuttingDown() const { return shutdown_.load(); }
  // Blocks until every started worker has ended. Never call from a worker.
  void WaitWorkersShutdown();
  int Running() const;

 private:
  void runClosers();

  asio::any_io_executor executor_;
  std::shared_ptr<model::Logger> logger_;
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> closersRan_{false};
  std::vector<std::function<void()>> closers_;  // touched on the tunnel's thread only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace ovcore::workers
