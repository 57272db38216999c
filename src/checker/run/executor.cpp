// The executor's queue and its worker threads.
#include "checker/run/executor.hpp"

namespace checker {

Executor::Executor(int jobs) : jobs_(jobs < 1 ? 1 : jobs) {
  if (jobs_ == 1) return;
  threads_.reserve(static_cast<size_t>(jobs_));
  for (int i = 0; i < jobs_; ++i) threads_.emplace_back([this] { WorkerLoop(); });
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
  changed_.notify_all();
}

void Executor::Wait() {
  if (jobs_ == 1) {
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
    lock.unlock();
    task();
    lock.lock();
    --running_;
    changed_.notify_all();
  }
}

}  // namespace checker
