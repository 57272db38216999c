// What the process uses, as this system reports it: the process started in the last day and its
// start does not move; a file opened is one more descriptor (or handle), and the limit is above
// what is open.
#include "platform/process_usage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace platform {
namespace {

TEST(ProcessUsage, StartTimeDescriptorsAndTheirLimit) {
  const auto before = CurrentProcessUsage();
  ASSERT_TRUE(before.maxFds && before.startTimeSeconds && before.residentBytes && before.cpuSeconds);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*before.startTimeSeconds, now + 1);
  EXPECT_GT(*before.startTimeSeconds, now - 86400);
  EXPECT_NEAR(*CurrentProcessUsage().startTimeSeconds, *before.startTimeSeconds, 0.02);
#if defined(_WIN32)
  // Wine counts no handles (GetProcessHandleCount gives 0); Windows does.
  if (!before.openFds) GTEST_SKIP() << "this system gives no handle count";
#else
  ASSERT_TRUE(before.openFds);
#endif
  testsupport::TempDir dir;
  std::FILE* files[3];
  for (int i = 0; i < 3; ++i) files[i] = std::fopen((dir.Path() / ("f" + std::to_string(i))).string().c_str(), "w");
  const auto during = CurrentProcessUsage();
  for (std::FILE* f : files) std::fclose(f);
  ASSERT_TRUE(during.openFds);
  EXPECT_EQ(*during.openFds, *before.openFds + 3);
  EXPECT_GT(*before.maxFds, *during.openFds);
}

}  // namespace
}  // namespace platform
