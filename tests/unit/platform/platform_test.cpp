#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/process.hpp"

namespace platform {
namespace {

// The errors a network check reports read the same on every system.
TEST(ErrorText, NetworkErrorsReadTheSameEverywhere) {
  struct Case {
    std::error_code ec;
    std::string text;
  };
  const std::vector<Case> cases = {
      {asio::error::connection_refused, "Connection refused"},
      {asio::error::connection_reset, "Connection reset by peer"},
      {asio::error::network_unreachable, "Network is unreachable"},
      {asio::error::host_unreachable, "No route to host"},
      {asio::error::timed_out, "Connection timed out"},
      {asio::error::host_not_found, "Host not found (authoritative)"},
      {asio::error::host_not_found_try_again, "Host not found (non-authoritative), try again later"},
      {asio::error::eof, "End of file"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.ec), c.text) << c.ec.value();
}

TEST(LocalTime, IsTheInverseOfMktime) {
  for (std::time_t t : {std::time_t{0} + 86400 * 400, std::time_t{1'700'000'000}, std::time(nullptr)}) {
    std::tm tm = LocalTime(t);
    EXPECT_GE(tm.tm_mday, 1);
    EXPECT_EQ(std::mktime(&tm), t);
  }
}

}  // namespace
}  // namespace platform
