#include "platform/interrupt.hpp"

#include <cstdlib>

#include "platform/console.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#endif

namespace platform {

InterruptState::Action InterruptState::Count() {
  if (count_.fetch_add(1) > 0) return Action::kEnd;
  return callbacks_.load() > 0 ? Action::kHandled : Action::kEnd;
}

void InterruptState::Notify() {
  std::lock_guard lock(mu_);
  if (notified_) return;
  notified_ = true;
  for (auto& [token, callback] : entries_) callback();
}

InterruptState::Token InterruptState::Add(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!Interrupted()) {
      const Token token = next_++;
      entries_.emplace_back(token, std::move(callback));
      callbacks_.fetch_add(1);
      return token;
    }
  }
  // Too late to be told: the run learns it now.
  callback();
  return 0;
}

void InterruptState::Remove(Token token) {
  if (token == 0) return;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != token) continue;
    entries_.erase(it);
    callbacks_.fetch_sub(1);
    return;
  }
}

namespace {

// The process's state. Never destroyed: a Ctrl+C may come while static objects are being
// destroyed at exit.
InterruptState& State() {
  static auto* state = new InterruptState;
  return *state;
}

// The same for SIGTERM.
InterruptState& TerminationState() {
  static auto* state = new InterruptState;
  return *state;
}

}  // namespace

bool Interrupted() { return State().Interrupted(); }

InterruptCallback::InterruptCallback(std::function<void()> callback) : token_(State().Add(std::move(callback))) {}

InterruptCallback::~InterruptCallback() { State().Remove(token_); }

bool Terminated() { return TerminationState().Interrupted(); }

TerminationCallback::TerminationCallback(std::function<void()> callback)
    : token_(TerminationState().Add(std::move(callback))) {}

TerminationCallback::~TerminationCallback() { TerminationState().Remove(token_); }

#if defined(_WIN32)

namespace {

// Called by Windows on a thread of its own for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (State().Count() == InterruptState::Action::kEnd) EndInterrupted();
      State().Notify();
      return TRUE;
    default:
      // The window is being closed (or the session ends): Windows ends the process after the
      // handlers, whatever they answer. The console gets its code page back first.
      RestoreConsoleOutput();
      return FALSE;
  }
}

}  // namespace

bool InstallInterruptHandler() {
  State();  // made now, not on the handler's thread
  static const bool installed = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
  return installed;
}

void EndInterrupted() {
  RestoreConsoleOutput();
  std::_Exit(kInterruptedExitStatus);
}

bool InstallTerminationHandler() {
  TerminationState();
  return true;
}

#else

namespace {

// The signal handler wakes the watcher through this pipe: [0] read end, [1] write end.
int wakePipe[2] = {-1, -1};

// Runs in the signal handler: only async-signal-safe calls.
void OnSigint(int) {
  const int savedErrno = errno;
  if (State().Count() == InterruptState::Action::kEnd) {
    // SIGINT is blocked while its handler runs: the raised one is delivered, with its default
    // action, the moment the handler returns.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  } else {
    const char wake = 1;
    [[maybe_unused]] const auto n = write(wakePipe[1], &wake, 1);
  }
  errno = savedErrno;
}

// The same for SIGTERM, whose default action ends the process.
void OnSigterm(int) {
  const int savedErrno = errno;
  if (TerminationState().Count() == InterruptState::Action::kEnd) {
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
  } else {
    const char wake = 2;
    [[maybe_unused]] const auto n = write(wakePipe[1], &wake, 1);
  }
  errno = savedErrno;
}

// Calls the callbacks, outside the signal handler, when the handler says so.
void Watch() {
  for (;;) {
    char wake = 0;
    const auto n = read(wakePipe[0], &wake, 1);
    if (n == 1) (wake == 2 ? TerminationState() : State()).Notify();
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

bool Install() {
  State();  // made now: the signal handler must not allocate
  TerminationState();
  if (pipe2(wakePipe, O_CLOEXEC) != 0) return false;
  fcntl(wakePipe[1], F_SETFL, fcntl(wakePipe[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(Watch).detach();
  } catch (const std::system_error&) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = OnSigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

bool InstallInterruptHandler() {
  static const bool installed = Install();
  return installed;
}

bool InstallTerminationHandler() {
  static const bool installed = [] {
    if (!InstallInterruptHandler()) return false;
    struct sigaction action {};
    action.sa_handler = OnSigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0;
  }();
  return installed;
}

void EndInterrupted() {
  RestoreConsoleOutput();
  std::signal(SIGINT, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(SIGINT);
  std::_Exit(kInterruptedExitStatus);  // only if SIGINT could not end the process
}

#endif

}  // namespace platform
