#pragma once
// Ctrl+C: the user's request to stop the run.
//
// POSIX systems deliver it as SIGINT; Windows calls the console's control handlers on a thread
// of their own (Ctrl+C and Ctrl+Break; closing the console window ends the process whatever a
// handler does). Both are turned into the same two things the run can use: a flag to look at
// (Interrupted) and callbacks (InterruptCallback) that run on an ordinary thread, never inside a
// signal handler, so they may lock, allocate and close sockets.
//
// The rules, after InstallInterruptHandler:
//  - the first Ctrl+C sets the flag and calls every registered callback once, in the order they
//    were registered;
//  - when no callback is registered at that moment, nobody is there to stop the run, and the
//    process ends at once as interrupted (EndInterrupted), as it would without the handler;
//  - any later Ctrl+C ends the process at once as interrupted, so a run that does not stop can
//    always be ended by pressing Ctrl+C again.
// Ending as interrupted restores the console first (RestoreConsoleOutput).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// The decisions of the Ctrl+C handling, apart from the operating system: the flag, the
// registered callbacks, and what a delivery asks the system's handler to do. The process has
// one (see InstallInterruptHandler); tests make their own.
class InterruptState {
 public:
  using Token = std::uint64_t;

  // What the system's handler must do after a Ctrl+C.
  enum class Action {
    kHandled,  // the callbacks were called: the run stops by itself
    kEnd,      // nobody stops the run, or this is a later Ctrl+C: end the process as interrupted
  };

  // Counts one Ctrl+C. Returns kEnd for every one after the first; for the first, sets the flag
  // and returns kEnd when no callback is registered. Touches nothing but an atomic counter, so a
  // signal handler may call it.
  Action Count();
  // Calls every registered callback once (only the first time it is called; later calls do
  // nothing). Runs on the caller's thread with the registry locked: a callback must not register
  // or remove one.
  void Notify();

  // True once a Ctrl+C was counted.
  bool Interrupted() const { return count_.load() > 0; }
  // True while at least one callback is registered.
  bool HasCallbacks() const { return callbacks_.load() > 0; }

  // Registers `callback`. When the flag is already set, the callback is called at once on this
  // thread instead (and is not kept). Returns the token that Remove takes (0 when not kept).
  Token Add(std::function<void()> callback);
  // Removes the callback of `token`; waits until a call of it that has begun has returned.
  void Remove(Token token);

 private:
  std::atomic<int> count_{0};
  std::atomic<int> callbacks_{0};
  std::mutex mu_;
  bool notified_ = false;
  Token next_ = 1;
  std::vector<std::pair<Token, std::function<void()>>> entries_;
};

// Installs the process's Ctrl+C handling (see the rules above). Idempotent; returns false when
// the system refused it (Ctrl+C then keeps its default effect: the process ends).
bool InstallInterruptHandler();

// True once Ctrl+C was pressed (after InstallInterruptHandler).
bool Interrupted();

// While it lives, `callback` is called, once, on the first Ctrl+C (see the rules above): on a
// thread of the facility, or at once on the constructing thread when Ctrl+C was already pressed.
// The destructor waits for a call that has begun. The callback should only ask the run to stop
// (set flags, cancel waits, close sockets) and return; it must not create or destroy an
// InterruptCallback.
class InterruptCallback {
 public:
  explicit InterruptCallback(std::function<void()> callback);
  ~InterruptCallback();
  InterruptCallback(const InterruptCallback&) = delete;
  InterruptCallback& operator=(const InterruptCallback&) = delete;

 private:
  InterruptState::Token token_;
};

// SIGTERM, a service manager's request to stop (systemd, a container runtime): the same rules as
// Ctrl+C, for a program that installs its handling. Without InstallTerminationHandler, SIGTERM
// keeps its default effect (the process ends at once), as a one-shot run wants. On Windows,
// where a service manager stops a console program with Ctrl+C or Ctrl+Break, there is nothing to
// install and no callback is ever called.
bool InstallTerminationHandler();
// True once SIGTERM came (after InstallTerminationHandler).
bool Terminated();
// Like InterruptCallback, for SIGTERM.
class TerminationCallback {
 public:
  explicit TerminationCallback(std::function<void()> callback);
  ~TerminationCallback();
  TerminationCallback(const TerminationCallback&) = delete;
  TerminationCallback& operator=(const TerminationCallback&) = delete;

 private:
  InterruptState::Token token_;
};

// The exit status a shell reports for a program that Ctrl+C ended.
inline constexpr int kInterruptedExitStatus = 130;

// Ends the process as interrupted, at once, without running static destructors: restores the
// console (RestoreConsoleOutput) and then, on POSIX systems, ends by SIGINT with its default
// action, so that the shell reports status 130 and a script that ran the program stops as well;
// on Windows, exits with status 130. Callable from any thread.
[[noreturn]] void EndInterrupted();

}  // namespace platform
