// What a failed socket read or write becomes: a refusal wherever a system
// reports one (so that the engine's refusal rule sees it), our own close, or
// a plain error; the text is always the one given.
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

#include "ovcore/internal/networkio/conn.hpp"
#include "ovcore/internal/networkio/osdialer.hpp"

using namespace ovcore::networkio;

namespace {

// Each row runs one error code through SocketError and checks both sentinels, ErrConnectionRefused
// and ErrNetClosed, for presence as well as absence. A row with both expectations false therefore
// stands for a plain error, and no row expects both.
TEST(SocketError, RefusalsInEveryFormASystemReports) {
  struct Case {
    const char* name;
    std::error_code ec;
    // Passed on as SocketError's third argument; it decides what a reset means, so it must match
    // the kind of socket the row describes.
    bool datagram;
    bool refused;
    bool closedByUs;
  };
  // Only the Windows rows build codes in this category; elsewhere the cast to void keeps the
  // unused reference from drawing a warning.
  const auto& sys = asio::error::get_system_category();
  (void)sys;
  // connection_reset shows why the flag matters: with datagram true it must come out as a refusal,
  // with false as neither sentinel. Error codes compare equal only when number and category both
  // match, so the Windows rows try ERROR_CONNECTION_REFUSED in two system categories, and once in
  // the generic category, where the same number must not count as a refusal.
  const std::vector<Case> cases = {
      {"refused", asio::error::connection_refused, true, true, false},
      {"refused on a stream", asio::error::connection_refused, false, true, false},
      {"reset on a datagram socket: Windows' port unreachable", asio::error::connection_reset, true, true, false},
      {"reset on a stream", asio::error::connection_reset, false, false, false},
      {"cancelled by our close", asio::error::operation_aborted, true, false, true},
      {"closed socket", asio::error::bad_descriptor, false, false, true},
      {"network unreachable", asio::error::network_unreachable, true, false, false},
      {"message too long", asio::error::message_size, true, false, false},
#if defined(_WIN32)
      // What Wine completes a refused receive with; Asio leaves it as it is.
      {"ERROR_CONNECTION_REFUSED", std::error_code(ERROR_CONNECTION_REFUSED, sys), true, true, false},
      {"ERROR_CONNECTION_REFUSED, standard category", std::error_code(ERROR_CONNECTION_REFUSED, std::system_category()),
       true, true, false},
      {"ERROR_PORT_UNREACHABLE", std::error_code(ERROR_PORT_UNREACHABLE, sys), true, true, false},
      {"WSAECONNREFUSED", std::error_code(WSAECONNREFUSED, sys), false, true, false},
      {"WSAECONNRESET on a datagram socket", std::error_code(WSAECONNRESET, sys), true, true, false},
      {"ERROR_NETNAME_DELETED on a datagram socket", std::error_code(ERROR_NETNAME_DELETED, sys), true, true, false},
      {"ERROR_NETNAME_DELETED on a stream", std::error_code(ERROR_NETNAME_DELETED, sys), false, false, false},
      {"ERROR_OPERATION_ABORTED", std::error_code(ERROR_OPERATION_ABORTED, sys), true, false, true},
      {"ERROR_HOST_UNREACHABLE", std::error_code(ERROR_HOST_UNREACHABLE, sys), true, false, false},
      {"a refusal's number in another category", std::error_code(ERROR_CONNECTION_REFUSED, std::generic_category()),
       true, false, false},
#else
      {"ECONNREFUSED, standard category", std::make_error_code(std::errc::connection_refused), true, true, false},
      {"ECONNRESET on a datagram socket, standard category", std::make_error_code(std::errc::connection_reset), true,
       true, false},
      {"ECANCELED, standard category", std::make_error_code(std::errc::operation_canceled), true, false, true},
      {"EHOSTUNREACH", asio::error::host_unreachable, true, false, false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stream rows get this "read udp" text too, so their expected results have to come from the
    // code and the flag, not from the wording.
    const std::string text = "read udp 127.0.0.1:40000->127.0.0.1:1194: as the system words it";
    const base::Error err = SocketError(text, c.ec, c.datagram);
    EXPECT_EQ(err.Text(), text);
    EXPECT_EQ(base::Is(err, ErrConnectionRefused), c.refused);
    EXPECT_EQ(base::Is(err, ErrNetClosed), c.closedByUs);
  }
}

// The two sentinels here are independent of the refusal and close checks above. Each is reached
// from two different codes, once with the datagram flag set and once without.
TEST(SocketError, NoRouteAndThisComputersRefusalAreRecognisable) {
  const std::string text = "dial tcp 127.0.0.1:443: as the system words it";
  EXPECT_TRUE(base::Is(SocketError(text, asio::error::host_unreachable, false), ErrUnreachable));
  EXPECT_TRUE(base::Is(SocketError(text, asio::error::network_unreachable, true), ErrUnreachable));
  EXPECT_TRUE(base::Is(SocketError(text, asio::error::no_permission, true), ErrNotPermitted));
  EXPECT_TRUE(base::Is(SocketError(text, asio::error::access_denied, false), ErrNotPermitted));
  // The counterexample: an oversized message is neither a routing nor a permission failure, so a
  // mapping that marked every error would fail here.
  const base::Error other = SocketError(text, asio::error::message_size, true);
  EXPECT_FALSE(base::Is(other, ErrUnreachable));
  EXPECT_FALSE(base::Is(other, ErrNotPermitted));
  // Gaining a sentinel must leave the caller's text untouched.
  EXPECT_EQ(SocketError(text, asio::error::no_permission, true).Text(), text);
}

}  // namespace
