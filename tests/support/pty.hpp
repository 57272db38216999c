#pragma once
// A program on a terminal of its own (a pseudo-terminal), as a person runs it: its standard input,
// output and error are the terminal, what it writes there is collected, and keys can be typed.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace testsupport {

// What a terminal's screen shows after `bytes`, its lines joined by "\n": carriage return, line
// feed and "erase to the end of the line" act, every other byte takes a cell (escape sequences
// included, which is enough to compare screens whose lines are only ever overwritten after an
// erase).
std::string TerminalScreen(const std::string& bytes);

class PtyProcess {
 public:
  // Starts argv[0] (looked up in PATH) as the leader of a new session whose controlling terminal
  // is a new pseudo-terminal of `columns` x 50. The program gets SIGKILL if the test process dies.
  // Errors: no pseudo-terminal, the program not found.
  static base::Result<std::unique_ptr<PtyProcess>> Spawn(const std::vector<std::string>& argv, int columns = 200);
  // Kills the program's process group if it still runs, and reaps it.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Everything the program wrote to the terminal so far, as the terminal sent it on (with its
  // line ends "\r\n" and any escape sequences).
  const std::string& Output() const { return output_; }
  // Collects output until `text` appears in it, the terminal closes or `limit` passes; true when
  // it appeared.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit);
  // Collects output until the program has ended, at most `limit`; returns its exit status (128 +
  // signal number when a signal ended it), or -1 when it still runs.
  int WaitExit(std::chrono::milliseconds limit);
  // Types `keys` on the terminal.
  void Type(std::string_view keys);

 private:
  PtyProcess() = default;
  // Reads what is there, waiting at most `limit` for the first byte; false once the terminal
  // has closed.
  bool ReadSome(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  bool closed_ = false;
  std::string output_;
};

}  // namespace testsupport
