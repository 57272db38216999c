// The local facts on Linux: the kernel's link, address, route and neighbour tables through
// netlink (libnl-route), the resolver's configuration file, and one question to each gateway.
#if defined(__linux__)
#include "platform/local_facts.hpp"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/icmpv6.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>
#include <netlink/route/route.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct SocketDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using NlSocket = std::unique_ptr<nl_sock, SocketDeleter>;
using NlCache = std::unique_ptr<nl_cache, CacheDeleter>;

base::Error NetlinkError(std::string_view what, int err) {
  return base::Error::New(fmt::format("netlink: {}: {}", what, nl_geterror(err)));
}

base::Result<NlSocket> Connect() {
  NlSocket sk(nl_socket_alloc());
  if (!sk) return base::Error::New("netlink: no memory for a socket");
  if (int err = nl_connect(sk.get(), NETLINK_ROUTE); err < 0) return NetlinkError("connect", err);
  return sk;
}

std::optional<asio::ip::address> AddressOf(nl_addr* a, int index = 0) {
  if (a == nullptr) return std::nullopt;
  const void* bytes = nl_addr_get_binary_addr(a);
  const unsigned len = nl_addr_get_len(a);
  if (nl_addr_get_family(a) == AF_INET && len == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes, 4);
    return asio::ip::address_v4(b);
  }
  if (nl_addr_get_family(a) == AF_INET6 && len == 16) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes, 16);
    asio::ip::address_v6 v6(b);
    if (v6.is_link_local()) v6.scope_id(static_cast<unsigned>(index));
    return v6;
  }
  return std::nullopt;
}

NeighbourState StateOf(int nud) {
  if (nud & NUD_PERMANENT) return NeighbourState::Permanent;
  if (nud & NUD_NOARP) return NeighbourState::NoArp;
  if (nud & NUD_REACHABLE) return NeighbourState::Reachable;
  if (nud & NUD_STALE) return NeighbourState::Stale;
  if (nud & NUD_DELAY) return NeighbourState::Delay;
  if (nud & NUD_PROBE) return NeighbourState::Probe;
  if (nud & NUD_FAILED) return NeighbourState::Failed;
  if (nud & NUD_INCOMPLETE) return NeighbourState::Incomplete;
  return NeighbourState::None;
}

base::Result<std::vector<NeighbourRow>> ReadNeighbours(nl_sock* sk) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_neigh_alloc_cache(sk, &raw); err < 0) return NetlinkError("neighbours", err);
  NlCache cache(raw);
  std::vector<NeighbourRow> out;
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* n = reinterpret_cast<rtnl_neigh*>(o);
    auto a = AddressOf(rtnl_neigh_get_dst(n), rtnl_neigh_get_ifindex(n));
    if (!a) continue;
    out.push_back({rtnl_neigh_get_ifindex(n), *a, StateOf(rtnl_neigh_get_state(n))});
  }
  return out;
}

// The neighbour state of `address` on interface `index` now.
NeighbourState NeighbourNow(nl_sock* sk, int index, const asio::ip::address& address) {
  auto rows = ReadNeighbours(sk);
  if (!rows) return NeighbourState::None;
  for (const auto& r : *rows)
    if (r.index == index && r.address.is_v4() == address.is_v4() &&
        (r.address.is_v4() ? r.address == address : r.address.to_v6().to_bytes() == address.to_v6().to_bytes()))
      return r.state;
  return NeighbourState::None;
}

// ---- asking a gateway ----

constexpr std::uint16_t kUnservedPort = 33434;  // the traceroute port: nothing serves it
constexpr std::uint16_t kEchoSequence = 1;

struct Asking {
  Gateway* gateway = nullptr;
  asio::ip::address address;
  int fd = -1;
  bool echo = false;  // fd is a ping socket
  Clock::time_point sentAt;
  GatewayProbe probe;
  bool done = false;
};

socklen_t SockaddrOf(const asio::ip::address& a, std::uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    const auto b = a.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  const auto b = a.to_v6().to_bytes();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  sin6->sin6_scope_id = a.to_v6().scope_id();
  return sizeof *sin6;
}

// Sends the question: an echo request from a ping socket when the system allows one, else a
// datagram to a port nothing serves. Both make the system resolve the gateway's neighbour entry,
// and both sockets keep the ICMP errors that come back.
void Send(Asking& a) {
  const bool v6 = a.address.is_v6();
  const int family = v6 ? AF_INET6 : AF_INET;
  a.fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  a.echo = a.fd >= 0;  // EACCES: the caller's group is outside net.ipv4.ping_group_range
  if (a.fd < 0) a.fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (a.fd < 0) return;
  const int on = 1;
  if (v6)
    setsockopt(a.fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
  else
    setsockopt(a.fd, SOL_IP, IP_RECVERR, &on, sizeof on);
  sockaddr_storage ss{};
  const socklen_t len = SockaddrOf(a.address, a.echo ? 0 : kUnservedPort, ss);
  if (connect(a.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
  std::uint8_t message[16] = {0};
  std::size_t size = 1;
  if (a.echo) {
    // Type, code, checksum (the kernel's), identifier (the kernel's), sequence, then payload.
    message[0] = static_cast<std::uint8_t>(v6 ? int{ICMPV6_ECHO_REQUEST} : int{ICMP_ECHO});
    message[6] = kEchoSequence >> 8;
    message[7] = kEchoSequence & 0xff;
    std::memcpy(message + 8, "reachmrk", 8);
    size = sizeof message;
  }
  a.sentAt = Clock::now();
  // A send that fails at once (no route, the neighbour already failed) still leaves the entry's
  // state, and the error queue, to read.
  a.probe.sent = send(a.fd, message, size, 0) >= 0 || errno == EHOSTUNREACH || errno == ENETUNREACH;
}

// Reads what came back on the socket: an echo reply, or an ICMP error sent by the gateway.
void Receive(Asking& a) {
  if (a.fd < 0) return;
  for (;;) {
    std::uint8_t data[512];
    const ssize_t n = recv(a.fd, data, sizeof data, 0);
    if (n < 0) break;
    if (a.echo && n >= 8 && (data[0] == ICMP_ECHOREPLY || data[0] == ICMPV6_ECHO_REPLY) &&
        ((data[6] << 8) | data[7]) == kEchoSequence) {
      a.probe.echoReply = true;
      a.probe.roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - a.sentAt);
    }
  }
  for (int i = 0; i < 8; ++i) {
    std::uint8_t data[512];
    alignas(cmsghdr) std::uint8_t control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(a.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (!((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
            (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)))
        continue;
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
      // The sender of the error follows the structure: only one from the gateway itself says
      // that the gateway answered (an error the local stack made up has origin LOCAL).
      sockaddr_storage offender{};
      const std::size_t length = c->cmsg_len - CMSG_LEN(0);
      if (length > sizeof ee)
        std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, std::min(sizeof offender, length - sizeof ee));
      std::optional<asio::ip::address> from;
      if (offender.ss_family == AF_INET) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(&offender)->sin_addr, 4);
        from = asio::ip::address_v4(b);
      } else if (offender.ss_family == AF_INET6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(&offender)->sin6_addr, 16);
        from = asio::ip::address_v6(b);
      }
      const bool fromGateway =
          from && (a.address.is_v4() ? *from == a.address
                                     : from->is_v6() && from->to_v6().to_bytes() == a.address.to_v6().to_bytes());
      if (fromGateway) a.probe.icmpErrorFromGateway = true;
    }
  }
}

}  // namespace

base::Result<NetworkTables> ReadNetworkTables(const GatherOptions& options) {
  auto sk = Connect();
  if (!sk) return sk.error();
  NetworkTables t;

  nl_cache* raw = nullptr;
  if (int err = rtnl_link_alloc_cache(sk->get(), AF_UNSPEC, &raw); err < 0) return NetlinkError("links", err);
  NlCache links(raw);
  for (nl_object* o = nl_cache_get_first(links.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* l = reinterpret_cast<rtnl_link*>(o);
    const unsigned flags = rtnl_link_get_flags(l);
    const char* name = rtnl_link_get_name(l);
    t.links.push_back({rtnl_link_get_ifindex(l), name != nullptr ? name : "", rtnl_link_get_mtu(l),
                       (flags & IFF_UP) != 0, (flags & IFF_LOWER_UP) != 0, (flags & IFF_LOOPBACK) != 0});
  }

  raw = nullptr;
  if (int err = rtnl_addr_alloc_cache(sk->get(), &raw); err < 0) return NetlinkError("addresses", err);
  NlCache addrs(raw);
  for (nl_object* o = nl_cache_get_first(addrs.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    auto address = AddressOf(rtnl_addr_get_local(a), rtnl_addr_get_ifindex(a));
    if (!address) continue;
    t.addresses.push_back({rtnl_addr_get_ifindex(a), *address, rtnl_addr_get_prefixlen(a),
                           (rtnl_addr_get_flags(a) & IFA_F_TENTATIVE) != 0});
  }

  raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sk->get(), AF_UNSPEC, 0, &raw); err < 0) return NetlinkError("routes", err);
  NlCache routes(raw);
  for (nl_object* o = nl_cache_get_first(routes.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) continue;
    const int family = rtnl_route_get_family(r);
    if (family != AF_INET && family != AF_INET6) continue;
    nl_addr* dst = rtnl_route_get_dst(r);
    const int prefix = dst != nullptr ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0;
    // One row per next hop (a multipath route has several).
    const int hops = rtnl_route_get_nnexthops(r);
    for (int i = 0; i < hops; ++i) {
      rtnl_nexthop* nh = rtnl_route_nexthop_n(r, i);
      if (nh == nullptr) continue;
      RouteRow row;
      row.index = rtnl_route_nh_get_ifindex(nh);
      row.v6 = family == AF_INET6;
      row.prefixLength = prefix;
      row.gateway = AddressOf(rtnl_route_nh_get_gateway(nh), row.index);
      row.metric = rtnl_route_get_priority(r);
      t.routes.push_back(std::move(row));
    }
  }

  auto neighbours = ReadNeighbours(sk->get());
  if (!neighbours) return neighbours.error();
  t.neighbours = std::move(*neighbours);

  std::ifstream conf(options.resolvConf);
  const std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  t.nameServers = ParseResolvConf(text);
  return t;
}

void ProbeGateways(std::vector<Gateway>& gateways, const GatherOptions& options) {
  if (gateways.empty()) return;
  auto sk = Connect();
  std::vector<Asking> asking;
  for (auto& g : gateways) {
    std::error_code ec;
    auto address = asio::ip::make_address(g.address, ec);
    if (ec) continue;
    if (address.is_v6() && address.to_v6().is_link_local()) {
      auto v6 = address.to_v6();
      v6.scope_id(static_cast<unsigned>(g.interfaceIndex));
      address = v6;
    }
    Asking a;
    a.gateway = &g;
    a.address = address;
    asking.push_back(a);
  }
  // Every gateway is asked at once; one that cannot be pinged and whose entry is reachable
  // already is answered by the first look at the entries.
  for (auto& a : asking) Send(a);
  const auto deadline = Clock::now() + options.gatewayWait;
  for (;;) {
    bool pending = false;
    for (auto& a : asking) {
      if (a.done) continue;
      Receive(a);
      a.probe.after = sk ? NeighbourNow(sk->get(), a.gateway->interfaceIndex, a.address) : NeighbourState::None;
      const bool resolved = a.probe.after == NeighbourState::Reachable;
      const bool failed = a.probe.after == NeighbourState::Failed;
      // Done: an answer that decides, or (without an echo to wait for) the entry resolved or failed.
      a.done = a.probe.echoReply || a.probe.icmpErrorFromGateway || failed || !a.probe.sent || (resolved && !a.echo);
      pending = pending || !a.done;
    }
    if (!pending || Clock::now() >= deadline) break;
    // Wake for what comes back on the sockets, and at least every 5 ms to read the entries.
    std::vector<pollfd> fds;
    for (const auto& a : asking)
      if (!a.done && a.fd >= 0) fds.push_back({a.fd, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 0, 5)));
  }
  for (auto& a : asking) {
    JudgeGateway(*a.gateway, a.probe);
    if (a.fd >= 0) close(a.fd);
  }
}

}  // namespace platform
#endif
