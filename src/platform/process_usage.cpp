#include "platform/process_usage.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#endif

namespace platform {

#if defined(_WIN32)

ProcessUsage CurrentProcessUsage() {
  ProcessUsage usage;
  PROCESS_MEMORY_COUNTERS memory{};
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory) != 0)
    usage.residentBytes = static_cast<std::uint64_t>(memory.WorkingSetSize);
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) != 0) {
    auto ticks = [](const FILETIME& t) {  // in units of 100 ns
      return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    usage.cpuSeconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
    // FILETIME counts from 1601: 11644473600 s before 1970.
    usage.startTimeSeconds = static_cast<double>(ticks(created)) / 1e7 - 11644473600.0;
  }
  DWORD handles = 0;
  // A process always holds some handles: a count of 0 is a system that does not count them
  // (Wine), not a figure.
  if (GetProcessHandleCount(GetCurrentProcess(), &handles) != 0 && handles > 0) usage.openFds = handles;
  // Windows has no per-process limit to ask for: a process may hold up to 2^24 handles.
  usage.maxFds = std::uint64_t{1} << 24;
  return usage;
}

#else

ProcessUsage CurrentProcessUsage() {
  ProcessUsage usage;
  // statm: total and resident size, in pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t total = 0, resident = 0;
  const long page = sysconf(_SC_PAGESIZE);
  if (statm >> total >> resident && page > 0) usage.residentBytes = resident * static_cast<std::uint64_t>(page);
  // stat: after the command in parentheses (which may hold blanks), utime and stime are the
  // 12th and 13th fields, in clock ticks.
  std::ifstream stat("/proc/self/stat");
  std::string line;
  const long ticks = sysconf(_SC_CLK_TCK);
  if (std::getline(stat, line) && ticks > 0) {
    const auto close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(line.substr(close + 1));
      std::string field;
      std::uint64_t utime = 0, stime = 0;
      for (int i = 1; i <= 11 && fields >> field; ++i) {
      }
      if (fields >> utime >> stime) usage.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
      // Six fields on, starttime: clock ticks after the boot, whose time /proc/stat gives (btime).
      std::uint64_t start = 0;
      for (int i = 1; i <= 6 && fields >> field; ++i) {
      }
      std::ifstream system("/proc/stat");
      std::uint64_t boot = 0;
      for (std::string l; std::getline(system, l);)
        if (l.starts_with("btime ")) boot = std::stoull(l.substr(6));
      if (fields >> start && boot > 0)
        usage.startTimeSeconds = static_cast<double>(boot) + static_cast<double>(start) / static_cast<double>(ticks);
    }
  }
  std::error_code ec;
  std::uint64_t fds = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++fds;
  if (!ec) usage.openFds = fds;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) usage.maxFds = limit.rlim_cur;
  return usage;
}

#endif

}  // namespace platform
