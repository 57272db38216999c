#pragma once
// What the running process uses: its resident memory and the processor time it has had.
#include <cstdint>
#include <optional>

namespace platform {

struct ProcessUsage {
  std::optional<std::uint64_t> residentBytes;  // memory in RAM now (Linux: /proc; Windows: working set)
  std::optional<double> cpuSeconds;            // user and system time since the process started
};

// The figures this system gives; a figure it does not give is absent.
ProcessUsage CurrentProcessUsage();

}  // namespace platform
