#include "platform/process_usage.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>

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
  }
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
    }
  }
  return usage;
}

#endif

}  // namespace platform
