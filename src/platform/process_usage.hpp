#pragma once
// What the running process uses: its resident memory, the processor time it has had, its open
// descriptors (Windows: handles) and their limit, and when it started.
#include <cstdint>
#include <optional>

namespace platform {

struct ProcessUsage {
  std::optional<std::uint64_t> residentBytes;  // memory in RAM now (Linux: /proc; Windows: working set)
  std::optional<double> cpuSeconds;            // user and system time since the process started
  std::optional<std::uint64_t> openFds;        // Linux: entries of /proc/self/fd; Windows: open handles
  std::optional<std::uint64_t> maxFds;         // Linux: RLIMIT_NOFILE's soft limit; Windows: 2^24 handles
  std::optional<double> startTimeSeconds;      // when the process started, seconds since 1970
};

// The figures this system gives; a figure it does not give is absent.
ProcessUsage CurrentProcessUsage();

}  // namespace platform
