#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/process.hpp"
#include "platform/resolver_options.hpp"
#include "platform/socket_errors.hpp"
#include "support/udp_refusals.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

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

#if defined(_WIN32)
// Every code Windows has for a refusal or a reset, in Asio's category and the
// C++ library's, reads as POSIX says it and is that condition.
TEST(ErrorText, WindowsRefusalsAndResetsUnderEachOfTheirCodes) {
  struct Case {
    int code;
    NetCondition condition;
    std::string text;
  };
  const Case cases[] = {
      {WSAECONNREFUSED, NetCondition::Refused, "Connection refused"},
      {ERROR_CONNECTION_REFUSED, NetCondition::Refused, "Connection refused"},
      {ERROR_PORT_UNREACHABLE, NetCondition::Refused, "Connection refused"},
      {WSAECONNRESET, NetCondition::Reset, "Connection reset by peer"},
      {ERROR_NETNAME_DELETED, NetCondition::Reset, "Connection reset by peer"},
      {WSAECONNABORTED, NetCondition::Reset, "Software caused connection abort"},
  };
  for (const auto& c : cases) {
    for (const std::error_code ec : {std::error_code(c.code, asio::error::get_system_category()),
                                     std::error_code(c.code, std::system_category())}) {
      EXPECT_EQ(ErrorText(ec), c.text) << c.code;
      EXPECT_EQ(ConditionOf(ec), c.condition) << c.code;
      EXPECT_EQ(IsConnectionRefused(ec), c.condition == NetCondition::Refused) << c.code;
    }
  }
}
#endif

// A datagram to a loopback port where nothing listens draws an ICMP "port
// unreachable", which the connected socket reports on a later operation. In
// the order the engine uses (a receive waiting, then the datagram sent, then
// the next one), whatever code this system (or Wine) reports it with, the
// predicates call it a refusal (Windows: a reset on a datagram socket). The
// codes are printed, so that a run shows what the system delivered.
TEST(SocketErrors, ARefusedDatagramIsReportedAsARefusal) {
  asio::io_context io;
  auto s = testsupport::ConnectedToAClosedUdpPort(io);
  std::vector<std::error_code> seen;  // the receives' and sends' errors, in order
  std::vector<const char*> by;       // "receive" or "send", for each
  char buf[16];
  std::function<void()> receive = [&] {
    s.async_receive(asio::buffer(buf), [&](asio::error_code ec, size_t) {
      seen.push_back(ec);
      by.push_back("receive");
      if (ec && !IsOperationAborted(ec) && seen.size() < 4) receive();
    });
  };
  receive();
  char one = 'x';
  std::function<void(int)> send = [&](int left) {
    s.async_send(asio::buffer(&one, 1), [&, left](asio::error_code ec, size_t) {
      if (ec) {
        seen.push_back(ec);
        by.push_back("send");
      }
      if (left > 1) send(left - 1);
    });
  };
  send(3);
  // The refusal comes back over loopback at once; the bound only ends a wait that would be a failure.
  asio::steady_timer bound(io, std::chrono::seconds(5));
  bound.async_wait([&](asio::error_code) { s.close(); });
  while (io.run_one() > 0 && seen.empty()) {
  }
  ASSERT_FALSE(seen.empty());
  for (size_t i = 0; i < seen.size(); i++)
    std::printf("[ measured ] a refused datagram, on a %s: %s %d (%s)\n", by[i], seen[i].category().name(),
                seen[i].value(), ErrorText(seen[i]).c_str());
  EXPECT_TRUE(IsConnectionRefused(seen.front()) || IsConnectionReset(seen.front())) << seen.front().value();
  bound.cancel();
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

namespace {

// resolv.conf's waits as glibc reads them.
TEST(ResolverOptions, TimeoutAndAttemptsOfResolvConf) {
  struct Case {
    const char* text;
    std::optional<int> timeout;
    std::optional<int> attempts;
  };
  const Case cases[] = {
      {"nameserver 127.0.0.53\noptions timeout:1 attempts:3\n", 1, 3},
      {"options edns0 trust-ad\nsearch example.com\n", std::nullopt, std::nullopt},
      {"options timeout:2\noptions timeout:7 attempts:9\n", 7, 5},  // the last counts; attempts at most 5
      {"options timeout:0 attempts:0\n", 1, 1},
      {"options timeout:99\n", 30, std::nullopt},
      {"options timeout:x attempts:2s\n# options timeout:3\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto o = platform::ParseResolvConfOptions(c.text);
    EXPECT_EQ(o.timeout ? std::optional<int>(static_cast<int>(o.timeout->count())) : std::nullopt, c.timeout) << c.text;
    EXPECT_EQ(o.attempts, c.attempts) << c.text;
  }
  const auto missing = platform::ReadResolverOptions("/nonexistent/resolv.conf");
  EXPECT_FALSE(missing.timeout);
  EXPECT_FALSE(missing.attempts);
}

}  // namespace
