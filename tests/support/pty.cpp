/*
 * Runs a program on a pseudo-terminal and gathers what it writes there. Spawn opens the master
 * side, and the child makes the slave side its controlling terminal and standard streams. Nothing
 * reads in the background: output grows only while WaitFor or WaitExit runs, both through
 * ReadSome, so a program that writes a lot can stall between calls. The object owns the master
 * descriptor and the pid, and the pid becomes -1 once WaitExit has reaped the program.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace testsupport {
namespace {

base::Result<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return base::Error::New(fmt::format("{}: not found in PATH", name));
}

int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

// Keeps col at or below the length of the current line, so a byte either overwrites a cell or
// appends one. "abc", a carriage return and "X" give "Xbc"; with an erase before the "X" they give
// just "X". A line feed also returns to column 0.
std::string TerminalScreen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto& line = lines.back();
    if (bytes.compare(i, 3, "\x1b[K") == 0) {
      line.resize(std::min(line.size(), col));
      i += 2;
    } else if (bytes[i] == '\r') {
      col = 0;
    } else if (bytes[i] == '\n') {
      lines.emplace_back();
      col = 0;
    } else {
      if (col < line.size()) line[col] = bytes[i];
      else line += bytes[i];
      ++col;
    }
  }
  std::string screen;
  for (size_t i = 0; i < lines.size(); ++i) screen += (i > 0 ? "\n" : "") + lines[i];
  return screen;
}

base::Result<std::unique_ptr<PtyProcess>> PtyProcess::Spawn(const std::vector<std::string>& argv, int columns) {
  if (argv.empty()) return base::Error::New("empty command");
  auto program = FindProgram(argv[0]);
  if (!program) return program.error();
  // From here on each early return closes the master through the destructor, which skips the kill
  // while pid_ is -1.
  std::unique_ptr<PtyProcess> p(new PtyProcess);
  p->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p->master_ < 0 || grantpt(p->master_) != 0 || unlockpt(p->master_) != 0)
    return base::Error::New(fmt::format("no pseudo-terminal: {}", std::strerror(errno)));
  const char* name = ptsname(p->master_);
  if (name == nullptr) return base::Error::New(fmt::format("ptsname: {}", std::strerror(errno)));
  // ptsname may return a static buffer, so the name is copied before the fork.
  const std::string slave = name;
  winsize size{};
  size.ws_row = 50;
  size.ws_col = static_cast<unsigned short>(columns);
  // Set before the fork, so the program finds the right size from its first look.
  ioctl(p->master_, TIOCSWINSZ, &size);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return base::Error::New(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Only a session leader without a terminal can acquire one, so this must come before
    // TIOCSCTTY. It also makes the child's pid its group id, which the destructor relies on.
    setsid();
    const int fd = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
    if (fd < 0) _exit(127);
    ioctl(fd, TIOCSCTTY, 0);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
    execv(program->c_str(), args.data());
    _exit(127);
  }
  p->pid_ = pid;
  return p;
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
    // The group goes first, to take the program's own children along. The second kill covers a
    // child that has not reached setsid yet and so has no group of that id.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) close(master_);
}

bool PtyProcess::ReadSome(std::chrono::milliseconds limit) {
  if (closed_) return false;
  pollfd p{master_, POLLIN, 0};
  int ready = 0;
  while ((ready = poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  // True means that the terminal is still open, not that bytes arrived; a timeout returns true as
  // well.
  if (ready <= 0) return true;
  char buf[4096];
  const ssize_t n = read(master_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  closed_ = true;  // EIO: every process has closed the terminal
  return false;
}

bool PtyProcess::WaitFor(std::string_view text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The search covers all output since the start, so text that came before this call matches at
  // once.
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(left)) break;
  }
  return output_.find(text) != std::string::npos;
}

int PtyProcess::WaitExit(std::chrono::milliseconds limit) {
  // Once the program is reaped, further calls return the stored status.
  if (pid_ < 0) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = DecodeStatus(raw);
      pid_ = -1;
      // What the program wrote last may still wait in the terminal.
      for (;;) {
        pollfd p{master_, POLLIN, 0};
        // The extra poll ends the loop when nothing is waiting, since ReadSome would report true
        // for that too.
        if (poll(&p, 1, 0) <= 0 || !ReadSome(std::chrono::milliseconds(0))) break;
      }
      return status_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The pid is kept on a timeout, so the caller can wait again.
    if (left.count() <= 0) return -1;
    // Reading keeps the program from blocking on a full terminal; the short poll interval
    // bounds how late its end is noticed once the terminal has closed.
    if (!ReadSome(std::min(left, std::chrono::milliseconds(50)))) usleep(10'000);  // poll interval
  }
}

void PtyProcess::Type(std::string_view keys) {
  while (!keys.empty()) {
    // The terminal may take only part of the keys; the rest is sent in the next round. On an error
    // the remaining keys are dropped silently.
    const ssize_t n = write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace testsupport
