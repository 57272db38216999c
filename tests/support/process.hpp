#pragma once
// Child processes for the tests: run a command to completion, or keep a server running.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace testsupport {

// What a finished command left behind.
struct CommandResult {
  int exit_status = -1;  // the exit code, or 128 + signal number when a signal ended it
  std::string output;        // standard output and standard error, interleaved (unless split)
  std::string error_output;  // standard error, when a caller collected it on its own
};

// Runs argv[0] (looked up in PATH) with the given arguments, waits for it and returns its exit
// status and output. A non-zero exit status is not an error here; failing to start the program is.
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv);

// Like RunCommand, but a non-zero exit status is an error whose text holds the command and its output.
base::Result<std::string> RunCommandOk(const std::vector<std::string>& argv);

// A child process started by the tests. It gets SIGKILL if the test process dies, so a crashed
// test never leaves it behind. The destructor stops and reaps it.
class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with standard input from /dev/null and standard output
  // and error appended to `output_file`.
  static base::Result<ChildProcess> Spawn(const std::vector<std::string>& argv,
                                          const std::filesystem::path& output_file);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  // True while the process has not ended (reaps it when it has).
  bool Running();
  // Sends SIGTERM, waits up to `grace` for the process to end, then sends SIGKILL; always reaps.
  // Idempotent. Returns the exit status as in CommandResult (-1 when there was no process).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  // Waits up to `limit` for the process to end and reaps it; true when it has ended.
  bool WaitExit(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = -1;
};

// True when a process with this id exists (a zombie counts).
bool ProcessExists(pid_t pid);

// True when a process with this id exists and has not ended (a zombie does not count: it has
// ended and waits for its parent, for a daemon the system's init, to reap it).
bool ProcessAlive(pid_t pid);

}  // namespace testsupport
