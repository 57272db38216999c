#pragma once
// Whether this platform's sockets report a refused datagram.
//
// A connected UDP socket learns from an ICMP "port unreachable" that its peer refused a datagram,
// and reports it on a later receive or send: Linux as ECONNREFUSED; Windows as WSAECONNRESET (or
// a refusal code); Wine, which runs the Windows build's unit tests here, completes a receive
// that was waiting when the refusal came with ERROR_CONNECTION_REFUSED, a code Asio leaves
// unmapped (and its socket receives nothing more afterwards; a receive started after the
// refusal just waits). Tests of what the engine does with refusals ask this first and are
// skipped where refusals cannot happen.
#include <chrono>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "platform/socket_errors.hpp"

namespace testsupport {

// A UDP socket connected to a loopback port that nothing listens on (one just bound and closed).
inline asio::ip::udp::socket ConnectedToAClosedUdpPort(asio::io_context& io) {
  unsigned short port;
  {
    asio::ip::udp::socket probe(io, {asio::ip::address_v4::loopback(), 0});
    port = probe.local_endpoint().port();
  }
  asio::ip::udp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  return s;
}

inline bool PlatformReportsUdpRefusals() {
#if defined(_WIN32)
  asio::io_context io;
  auto s = ConnectedToAClosedUdpPort(io);
  // In the engine's order: a receive waiting, then the datagram sent (Wine reports the refusal
  // on a waiting receive, not on one started after it).
  std::optional<asio::error_code> received;
  char buf[16];
  s.async_receive(asio::buffer(buf), [&](asio::error_code ec, size_t) { received = ec; });
  char one = 'x';
  s.async_send(asio::buffer(&one, 1), [](asio::error_code, size_t) {});
  // The refusal comes back over loopback at once where it comes at all; the bound is generous.
  asio::steady_timer bound(io, std::chrono::seconds(2));
  bound.async_wait([&](asio::error_code) { s.close(); });
  while (!received && io.run_one() > 0) {
  }
  return received && (platform::IsConnectionRefused(*received) || platform::IsConnectionReset(*received));
#else
  return true;
#endif
}

}  // namespace testsupport
