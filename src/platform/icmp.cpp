/*
 * Reads the ICMP errors that Linux keeps in a datagram socket's error queue and turns them into
 * IcmpError values. ReadQueue takes entries off the queue and has IcmpErrorOfQueueEntry decode
 * them; the one-shot probe and TakeIcmpError both go through it. A caller's own socket has to pass
 * KeepIcmpErrors before it sends, because the kernel queues errors only while the option is on. On
 * other systems the same functions exist and report nothing.
 */
#include "platform/icmp.hpp"

#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#endif

namespace platform {

#if defined(__linux__)

std::optional<IcmpError> IcmpErrorOfQueueEntry(std::span<const std::uint8_t> entry) {
  sock_extended_err ee{};
  if (entry.size() < sizeof ee) return std::nullopt;
  // Copied out rather than cast, since a span of bytes promises no alignment for the structure.
  std::memcpy(&ee, entry.data(), sizeof ee);
  if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) return std::nullopt;
  IcmpError e;
  e.type = ee.ee_type;
  e.code = ee.ee_code;
  e.v6 = ee.ee_origin == SO_EE_ORIGIN_ICMP6;
  // The offender's address follows the structure (SO_EE_OFFENDER).
  const std::span<const std::uint8_t> rest = entry.subspan(sizeof ee);
  // When the entry is cut before a whole address, or the family is neither of the two, `source`
  // stays empty and the type and code are still returned.
  sa_family_t family = AF_UNSPEC;
  if (rest.size() >= sizeof family) std::memcpy(&family, rest.data(), sizeof family);
  if (family == AF_INET && rest.size() >= sizeof(sockaddr_in)) {
    sockaddr_in sin{};
    std::memcpy(&sin, rest.data(), sizeof sin);
    asio::ip::address_v4::bytes_type bytes;
    // Both sides hold the address in network byte order, so no swap is needed.
    std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
    e.source = asio::ip::address_v4(bytes);
  } else if (family == AF_INET6 && rest.size() >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, rest.data(), sizeof sin6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
    e.source = asio::ip::address_v6(bytes);
  }
  return e;
}

namespace {

// The first ICMP error in the error queue of `fd`, without waiting.
std::optional<IcmpError> ReadQueue(int fd) {
  // Each successful recvmsg removes one entry, so entries that did not come from ICMP are dropped
  // on the way to the first that did. The limit of eight bounds one call; later entries stay
  // queued for the next.
  for (int i = 0; i < 8; ++i) {
    std::uint8_t data[512];
    alignas(cmsghdr) std::uint8_t control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      // cmsg_len counts the header too. On 64-bit Linux an IPv4 entry has 48: 16 of header,
      // leaving 16 for sock_extended_err and 16 for sockaddr_in.
      const std::size_t length = c->cmsg_len - CMSG_LEN(0);
      if (auto e = IcmpErrorOfQueueEntry(std::span<const std::uint8_t>(CMSG_DATA(c), length))) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<IcmpError> IcmpErrorForDatagram(const asio::ip::address& to, std::uint16_t port,
                                              std::span<const std::uint8_t> payload, std::chrono::milliseconds wait) {
  const bool v6 = to.is_v6();
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  const int on = 1;
  if (v6 ? setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on) != 0
         : setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0)
    return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    const auto bytes = to.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    sin6->sin6_scope_id = to.to_v6().scope_id();
    len = sizeof *sin6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    const auto bytes = to.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    len = sizeof *sin;
  }
  // Connecting a datagram socket sends nothing; it fixes the peer, so that only that peer's
  // answers wake the poll below.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  if (send(fd, payload.data(), payload.size(), 0) < 0) return ReadQueue(fd);
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Read before the time is checked, so an error that arrives during the last poll is still
    // found, and a `wait` of zero still looks once.
    if (auto e = ReadQueue(fd)) return e;
    // Counted from the fixed end, so wake-ups do not prolong the wait: with 500 ms and a wake-up
    // after 120.4 ms, 379 ms are left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // An error in the queue shows as POLLERR; an answer (a live service) as POLLIN.
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) return std::nullopt;
    if (n > 0 && (p.revents & POLLERR) == 0) return std::nullopt;  // answered: nothing refused it
  }
}

bool KeepIcmpErrors(asio::ip::udp::socket& socket) {
  asio::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const bool v6 = !ec ? local.address().is_v6() : false;
  const int on = 1;
  const int fd = socket.native_handle();
  // An IPv6 socket reports ICMPv6 errors with IPV6_RECVERR; the IPv4 option
  // as well covers IPv4 packets sent from it.
  if (v6 && setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on) != 0) return false;
  // For IPv6 the IPv4 option is still tried, but its failure does not change the result.
  return setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) == 0 || v6;
}

// Takes the error off the queue, so a second call gives the next one.
std::optional<IcmpError> TakeIcmpError(asio::ip::udp::socket& socket) { return ReadQueue(socket.native_handle()); }

#else

bool KeepIcmpErrors(asio::ip::udp::socket&) { return false; }

std::optional<IcmpError> TakeIcmpError(asio::ip::udp::socket&) { return std::nullopt; }

std::optional<IcmpError> IcmpErrorOfQueueEntry(std::span<const std::uint8_t>) { return std::nullopt; }

std::optional<IcmpError> IcmpErrorForDatagram(const asio::ip::address&, std::uint16_t, std::span<const std::uint8_t>,
                                              std::chrono::milliseconds) {
  return std::nullopt;
}

#endif

}  // namespace platform
