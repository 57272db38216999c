// Error-queue entries read as ICMP errors (built by hand: no socket needed).
#include <gtest/gtest.h>

#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "platform/icmp.hpp"

#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// Lays out one entry as raw bytes: the fixed sock_extended_err first, then the offender's socket
// address directly behind it, where Linux keeps it. With a null offender the entry ends after the
// struct. The type is a template parameter because the copy takes sizeof *offender, and
// sockaddr_in and sockaddr_in6 differ in size.
template <class Offender>
std::vector<std::uint8_t> Entry(std::uint8_t origin, std::uint8_t type, std::uint8_t code, const Offender* offender) {
  sock_extended_err ee{};
  ee.ee_errno = ECONNREFUSED;
  ee.ee_origin = origin;
  ee.ee_type = type;
  ee.ee_code = code;
  std::vector<std::uint8_t> bytes(sizeof ee);
  std::memcpy(bytes.data(), &ee, sizeof ee);
  if (offender != nullptr) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(offender);
    bytes.insert(bytes.end(), p, p + sizeof *offender);
  }
  return bytes;
}

TEST(IcmpQueueEntry, TypeCodeAndSender) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &from.sin_addr);
  // Type 3 and code 13 differ, so a reader that mixed up the two fields would fail here.
  auto e = platform::IcmpErrorOfQueueEntry(Entry(SO_EE_ORIGIN_ICMP, 3, 13, &from));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, 3);
  EXPECT_EQ(e->code, 13);
  EXPECT_FALSE(e->v6);
  EXPECT_EQ(e->source, asio::ip::make_address("192.0.2.1"));

  sockaddr_in6 from6{};
  from6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::9", &from6.sin6_addr);
  auto e6 = platform::IcmpErrorOfQueueEntry(Entry(SO_EE_ORIGIN_ICMP6, 1, 4, &from6));
  ASSERT_TRUE(e6);
  EXPECT_EQ(e6->type, 1);
  EXPECT_EQ(e6->code, 4);
  EXPECT_TRUE(e6->v6);
  EXPECT_EQ(e6->source, asio::ip::make_address("2001:db8::9"));
}

TEST(IcmpQueueEntry, NotFromIcmpOrCutShort) {
  // A bare nullptr would give the template no Offender to deduce; a typed null pointer does.
  const sockaddr_in* none = nullptr;
  EXPECT_FALSE(platform::IcmpErrorOfQueueEntry(Entry(SO_EE_ORIGIN_LOCAL, 0, 0, none)));
  auto whole = Entry(SO_EE_ORIGIN_ICMP, 3, 3, none);
  // One byte short of the fixed struct. The origin is ICMP here, so only the length can be the
  // reason for refusing it.
  EXPECT_FALSE(platform::IcmpErrorOfQueueEntry(std::span<const std::uint8_t>(whole.data(), whole.size() - 1)));
  // No offender's address: the type and code without a sender.
  auto bare = platform::IcmpErrorOfQueueEntry(whole);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->code, 3);
  EXPECT_EQ(bare->source, std::nullopt);
}

// A socket that keeps its ICMP errors: a datagram to a closed loopback port comes back as a
// refusal, and the error queue tells who refused it, and how.
TEST(IcmpOfASocket, APortUnreachableIsKeptWithItsSender) {
  struct Case {
    const char* loopback;
    int type, code;
  };
  // The two families number the same refusal differently: port unreachable is type 3, code 3 in
  // ICMP and type 1, code 4 in ICMPv6.
  for (const Case& c : {Case{"127.0.0.1", 3, 3}, Case{"::1", 1, 4}}) {
    SCOPED_TRACE(c.loopback);
    asio::io_context io;
    const auto address = asio::ip::make_address(c.loopback);
    unsigned short closed = 0;
    {
      // Port 0 lets the system choose a free port. The probe closes at the end of this block,
      // which leaves the number known and nobody listening on it.
      asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(address, 0));
      closed = probe.local_endpoint().port();
    }
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    socket.open(address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (ec) GTEST_SKIP() << "no " << c.loopback << " here: " << ec.message();
    ASSERT_TRUE(platform::KeepIcmpErrors(socket));
    // Connecting a UDP socket sends nothing but fixes its peer, so the queue must still be empty
    // on the next line.
    socket.connect(asio::ip::udp::endpoint(address, closed));
    EXPECT_FALSE(platform::TakeIcmpError(socket)) << "nothing sent yet";
    const std::uint8_t one[] = {0x38};
    socket.send(asio::buffer(one));
    // The refusal wakes a wait for reading; the receive then reports it.
    socket.wait(asio::ip::udp::socket::wait_read);
    std::uint8_t buf[16];
    // The overload with ec is needed: the expected refusal would otherwise be thrown. Receiving
    // reports the socket's error but leaves the queued entry, which is taken next.
    socket.receive(asio::buffer(buf), 0, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
    auto e = platform::TakeIcmpError(socket);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, c.type);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->v6, address.is_v6());
    EXPECT_EQ(e->source, asio::ip::make_address(c.loopback));
  }
}

}  // namespace
#else
// Elsewhere the same three calls exist and answer with nothing. The socket is open, so a closed
// one cannot be the reason.
TEST(IcmpQueueEntry, NotToldOnThisSystem) {
  const std::uint8_t bytes[64] = {};
  EXPECT_FALSE(platform::IcmpErrorOfQueueEntry(bytes));
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::v4());
  EXPECT_FALSE(platform::KeepIcmpErrors(socket));
  EXPECT_FALSE(platform::TakeIcmpError(socket));
}
#endif
