// The executor's queue and its worker threads.
#include "checker/run/executor.hpp"

#include <system_error>

#include <fmt/format.h>

namespace checker {

// Runs queued tasks on worker threads, or on the thread in Wait when there are none. Submit
// appends to a queue, from which WorkerLoop or Wait takes the front task. One mutex guards the
// queue, the running count and the stop flag, and one condition variable signals their changes to
// workers and waiters alike.
Executor::Executor(int jobs, const ThreadStarter& startThread) : jobs_(jobs < 1 ? 1 : jobs) {
  if (jobs_ == 1) return;
  const int wanted = jobs_;
  threads_.reserve(static_cast<size_t>(wanted));
  for (int i = 0; i < wanted; ++i) {
    try {
      auto body = [this] { WorkerLoop(); };
      threads_.push_back(startThread ? startThread(body) : std::thread(body));
    } catch (const std::system_error& e) {
      startError_ = base::Error::New(fmt::format("cannot start thread {} of {}: {}", i + 1, wanted, e.what()));
      break;
    }
  }
  // The threads that did start share the work; none at all leaves it to Wait.
  jobs_ = threads_.empty() ? 1 : static_cast<int>(threads_.size());
}

Executor::~Executor() {
  Wait();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void Executor::Submit(Task task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  // Workers and Wait sleep on the same variable, so waking just one could pick a waiter and leave
  // the task lying.
  changed_.notify_all();
}

void Executor::Wait() {
  if (threads_.empty()) {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  std::unique_lock lock(mu_);
  // An empty queue isn't enough: a task still running may submit more.
  changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void Executor::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // Released while the task runs, since the task may call Submit, which locks mu_.
    lock.unlock();
    task();
    lock.lock();
    --running_;
    changed_.notify_all();
  }
}

}  // namespace checker
