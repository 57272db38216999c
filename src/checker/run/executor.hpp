#pragma once
// The executor: runs the checks of a run one after another, or up to a fixed number at a time.
//
// One job runs them on the calling thread; more run on threads of their own.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace checker {

class Executor {
 public:
  using Task = std::function<void()>;
  // Starts a thread running `body` (std::thread's constructor by default);
  // may throw std::system_error like it.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // `jobs` is the most tasks that run at once; 1 runs them on the thread that
  // calls Wait, in submission order, exactly one after another. When the
  // system refuses a thread, the executor makes do with those it got, and with
  // none runs every task on the thread that calls Wait, as with one job; the
  // refusal is in StartError.
  explicit Executor(int jobs, const ThreadStarter& startThread = nullptr);
  // Waits for every task, then ends the threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues a task. Safe from any thread, tasks included (a task may submit the
  // tasks it finds, like the region tests the regions request brings). Tasks
  // start in the order they were submitted.
  void Submit(Task task);

  // Returns once every task submitted so far, and every task those submit, has
  // finished. With one job this is where they run.
  void Wait();

  // The most tasks that run at once: the jobs asked for, or fewer when not
  // every thread could be started.
  int Jobs() const { return jobs_; }
  // Why fewer threads run than were asked for.
  const std::optional<base::Error>& StartError() const { return startError_; }

 private:
  void WorkerLoop();

  int jobs_;
  std::optional<base::Error> startError_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Task> queue_;
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace checker
