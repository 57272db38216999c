/*
 * Starts programs with fork and exec and collects how they ended, either run to completion with
 * their output captured through a pipe or kept running with output appended to a file. Both ways
 * go through ForkExec, which does its lookup and allocation before the fork and hands back only a
 * pid. A ChildProcess owns that pid until it is reaped: WaitExit and Stop reap it, store the
 * decoded status and set the pid to -1, which turns later calls into no-ops. Ending a process and
 * reaping it always go together, so the pid being signalled cannot have passed to another process.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {
namespace {

// Folds a raw wait status into one number as a shell does: exit code 3 stays 3, and death by
// SIGKILL (9) becomes 137.
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Finds an executable in PATH before forking, so the child only calls async-signal-safe functions.
base::Result<std::string> ResolveProgram(const std::string& name) {
  // A name with a slash is used as given, unchecked; if it cannot be executed, the child exits
  // with 127.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return base::Error::New(fmt::format("{}: not found in PATH", name));
}

std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Forks and execs; the child's stdin is /dev/null and its stdout/stderr go to `out_fd`.
base::Result<pid_t> ForkExec(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty()) return base::Error::New("empty command");
  auto program = ResolveProgram(argv[0]);
  if (!program) return program.error();
  // The argument array is built before the fork, because allocating memory is not
  // async-signal-safe. It borrows the strings of argv, which outlive the exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return base::Error::New(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; a changed parent id shows that
    // it died before.
    if (getppid() != parent) _exit(127);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    // The copies made by dup2 lack the close-on-exec flag, so the program keeps 1 and 2 while
    // out_fd itself closes at the exec.
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    setpgid(0, 0);
    execv(program->c_str(), args.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Error::New(fmt::format("pipe: {}", std::strerror(errno)));
  auto pid = ForkExec(argv, fds[1]);
  // The parent must drop its own write end, or the read below would never see the end of the
  // stream.
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return pid.error();
  }
  CommandResult result;
  char buf[4096];
  // Output is drained before waitpid; a child that fills the pipe would otherwise block and never
  // exit.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int raw = 0;
  while (waitpid(*pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = DecodeStatus(raw);
  // Status 127 without output is taken for a failed exec in ForkExec. A shell's 127 for an unknown
  // command comes with a message and stays an ordinary result.
  if (result.exit_status == 127 && result.output.empty())
    return base::Error::New(fmt::format("{}: could not be started", argv[0]));
  return result;
}

base::Result<std::string> RunCommandOk(const std::vector<std::string>& argv) {
  auto r = RunCommand(argv);
  if (!r) return r.error();
  if (r->exit_status != 0)
    return base::Error::New(
        fmt::format("`{}` exited with status {}: {}", JoinArgs(argv), r->exit_status, r->output));
  return std::move(r->output);
}

base::Result<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv,
                                               const std::filesystem::path& output_file) {
  int out_fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0) return base::Error::New(fmt::format("{}: {}", output_file.string(), std::strerror(errno)));
  auto pid = ForkExec(argv, out_fd);
  close(out_fd);
  if (!pid) return pid.error();
  ChildProcess child;
  child.pid_ = *pid;
  // Where the kernel has no pidfd_open this stores -1, and WaitExit falls back to polling.
  child.pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process owned so far is ended first; overwriting its pid would leave it running and
    // unreaped.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Running() {
  if (pid_ < 0) return false;
  return !WaitExit(std::chrono::milliseconds(0));
}

bool ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ < 0) return true;
  int raw = 0;
  pid_t r = 0;
  if (pidfd_ >= 0) {
    if (limit.count() > 0) {
      pollfd p{pidfd_, POLLIN, 0};
      while (poll(&p, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
      }
    }
    // The pidfd only signals the end; the status still has to be fetched here, which also removes
    // the zombie.
    r = waitpid(pid_, &raw, WNOHANG);
  } else {
    // Without a pidfd: poll the exit status every 10 ms until the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    while ((r = waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      usleep(10'000);  // the poll interval
  }
  if (r == 0) return false;
  if (r == pid_) status_ = DecodeStatus(raw);
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  return true;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return status_;
  // The pid is still unreaped here, so the signal reaches this child or its zombie. A child that
  // SIGTERM ends gives 143, one that needs SIGKILL gives 137.
  kill(pid_, SIGTERM);
  if (!WaitExit(grace)) {
    kill(pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = DecodeStatus(raw);
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
  }
  return status_;
}

// Zero and negative ids are refused because kill would address process groups with them. EPERM
// means that the process exists but belongs to another user.
bool ProcessExists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

bool ProcessAlive(pid_t pid) {
  if (!ProcessExists(pid)) return false;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself contain parentheses, so the last one counts: in "7 (a) b) Z 1" the
  // state is the Z two places after it.
  auto close_paren = stat.rfind(')');
  // The state letter follows the command name in parentheses.
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] != 'Z';
}

}  // namespace testsupport
