// The local facts on Windows: the IP Helper API's adapters (addresses, MTU, name servers),
// routes and neighbours, and one ICMP echo to each gateway (IcmpSendEcho2 needs no privileges),
// then the gateway's neighbour entry, resolved when the echo got no answer.
#if defined(_WIN32)
#include "platform/local_facts.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace platform {

namespace {

// An ICMPv6 echo's reply, as Icmp6ParseReplies leaves it (MinGW's headers lack it).
#pragma pack(push, 1)
struct Ipv6AddressEx {
  // Packed without padding this takes 2 + 4 + 16 + 4 = 26 bytes, the layout the system writes;
  // with normal alignment sin6_flowinfo would move from offset 2 to 4 and every later field with
  // it.
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  USHORT sin6_addr[8];
  ULONG sin6_scope_id;
};
#pragma pack(pop)
// Outside the packing on purpose: Status is aligned to offset 28, two bytes after the 26-byte
// address, and RoundTripTime follows at 32.
struct Icmpv6EchoReply {
  Ipv6AddressEx Address;
  ULONG Status;
  unsigned int RoundTripTime;
};

// Converts in two calls, the first only measuring. The length counts the terminator: "eth" gives n
// = 4, and the final resize drops the zero to leave 3 characters. Null, empty or unconvertible
// text gives an empty string.
std::string Utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// Copies the raw bytes, which are in network order on both sides, so no swapping is needed. Null
// or a family other than IPv4 and IPv6 gives nullopt, which callers skip.
std::optional<asio::ip::address> AddressOf(const sockaddr* sa, unsigned index = 0) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return asio::ip::address_v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    asio::ip::address_v6 v6(b);
    // A link-local address means something only together with its interface, so it carries the
    // index as its scope; other addresses keep scope 0.
    if (v6.is_link_local()) v6.scope_id(index);
    return v6;
  }
  return std::nullopt;
}

// Both layouts of the union begin with the family, so it can be read as a plain sockaddr and the
// overload above picks the right one.
std::optional<asio::ip::address> AddressOf(const SOCKADDR_INET& si, unsigned index) {
  return AddressOf(reinterpret_cast<const sockaddr*>(&si), index);
}

NeighbourState StateOf(NL_NEIGHBOR_STATE s) {
  switch (s) {
    case NlnsIncomplete: return NeighbourState::Incomplete;
    case NlnsProbe: return NeighbourState::Probe;
    case NlnsDelay: return NeighbourState::Delay;
    case NlnsStale: return NeighbourState::Stale;
    case NlnsReachable: return NeighbourState::Reachable;
    case NlnsPermanent: return NeighbourState::Permanent;
    case NlnsUnreachable: return NeighbourState::Failed;
    default: return NeighbourState::None;
  }
}

// The zeroed start leaves port and flow information at 0. For IPv6 the scope travels along, which
// a link-local gateway needs to be reached on the right interface.
SOCKADDR_INET SockaddrOf(const asio::ip::address& a) {
  SOCKADDR_INET si{};
  if (a.is_v4()) {
    si.Ipv4.sin_family = AF_INET;
    const auto b = a.to_v4().to_bytes();
    std::memcpy(&si.Ipv4.sin_addr, b.data(), 4);
  } else {
    si.Ipv6.sin6_family = AF_INET6;
    const auto b = a.to_v6().to_bytes();
    std::memcpy(&si.Ipv6.sin6_addr, b.data(), 16);
    si.Ipv6.sin6_scope_id = a.to_v6().scope_id();
  }
  return si;
}

// The neighbour entry of `address` on interface `index` (asking the system to resolve it
// first when `resolve`: that call waits for the answer or the system's own time-out).
NeighbourState Neighbour(const asio::ip::address& address, int index, bool resolve) {
  // Address and interface index are the lookup key; the interface LUID stays zero, so the system
  // goes by the index.
  MIB_IPNET_ROW2 row{};
  row.Address = SockaddrOf(address);
  row.InterfaceIndex = static_cast<NET_IFINDEX>(index);
  const DWORD rc = resolve ? ResolveIpNetEntry2(&row, nullptr) : GetIpNetEntry2(&row);
  // Only a resolution that was really attempted can turn an error into Failed; a plain lookup that
  // finds no entry says nothing about the gateway and gives None.
  if (rc != NO_ERROR) return resolve && rc == ERROR_BAD_NET_NAME ? NeighbourState::Failed : NeighbourState::None;
  return StateOf(row.State);
}

// One ICMP echo to `address`, waiting at most `wait`.
void Echo(const asio::ip::address& address, std::chrono::milliseconds wait, GatewayProbe& probe) {
  // A wait of 0 or less becomes 1 ms.
  const DWORD timeout = static_cast<DWORD>(std::max<long long>(1, wait.count()));
  char payload[8] = {'r', 'e', 'a', 'c', 'h', 'm', 'r', 'k'};
  // One size serves both families: room for either reply structure, the echoed payload and some
  // spare for the data the system adds.
  std::vector<unsigned char> reply(sizeof(Icmpv6EchoReply) + sizeof(ICMP_ECHO_REPLY) + sizeof payload + 64);
  if (address.is_v4()) {
    HANDLE h = IcmpCreateFile();
    if (h == INVALID_HANDLE_VALUE) return;
    IPAddr to;
    const auto b = address.to_v4().to_bytes();
    std::memcpy(&to, b.data(), 4);
    // Set once a handle exists, so a probe that could not even open one stays distinguishable from
    // one that got no answer.
    probe.sent = true;
    const DWORD n = IcmpSendEcho2(h, nullptr, nullptr, nullptr, to, payload, sizeof payload, nullptr, reply.data(),
                                  static_cast<DWORD>(reply.size()), timeout);
    if (n > 0) {
      const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
      if (r->Status == IP_SUCCESS) {
        probe.echoReply = true;
        probe.roundTrip = std::chrono::microseconds(std::chrono::milliseconds(r->RoundTripTime));
      } else if (r->Address == to) {
        probe.icmpErrorFromGateway = true;
      }
    }
    IcmpCloseHandle(h);
    return;
  }
  HANDLE h = Icmp6CreateFile();
  if (h == INVALID_HANDLE_VALUE) return;
  // The source address stays unspecified, which leaves the choice to the system.
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  sockaddr_in6 to = SockaddrOf(address).Ipv6;
  probe.sent = true;
  const DWORD n = Icmp6SendEcho2(h, nullptr, nullptr, nullptr, &from, &to, payload, sizeof payload, nullptr,
                                 reply.data(), static_cast<DWORD>(reply.size()), timeout);
  // The parse has to come before the cast: it turns the raw buffer into the structure read below.
  if (n > 0 && Icmp6ParseReplies(reply.data(), static_cast<DWORD>(reply.size())) > 0) {
    const auto* r = reinterpret_cast<const Icmpv6EchoReply*>(reply.data());
    if (r->Status == IP_SUCCESS) {
      probe.echoReply = true;
      probe.roundTrip = std::chrono::microseconds(std::chrono::milliseconds(r->RoundTripTime));
    }
  }
  IcmpCloseHandle(h);
}

// What the threads asking the gateways share with the caller, who may stop waiting for them.
struct Shared {
  // Guards probes and done; each thread and the waiting caller take it.
  std::mutex mu;
  std::condition_variable cv;
  // One slot per gateway, at the gateway's own position; it holds default values until its thread
  // writes.
  std::vector<GatewayProbe> probes;
  std::size_t done = 0;
};

}  // namespace

// Only a failure to list the adapters is returned as an error; if routes or neighbours cannot be
// read, their tables just stay empty.
base::Result<NetworkTables> ReadNetworkTables(const GatherOptions&) {
  NetworkTables t;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The call writes the size it needs into `size`, so the next round allocates that much. Several
  // rounds are allowed because the list can grow between two calls.
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) rc = NO_ERROR;
  if (rc != NO_ERROR) return base::Error::New(fmt::format("GetAdaptersAddresses: error {}", rc));
  std::vector<std::pair<int, asio::ip::address>> dns;  // by interface
  if (!buffer.empty() && size > 0) {
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
      // IfIndex is 0 on an adapter without IPv4; its IPv6 index then stands in.
      const int index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
      LinkRow l;
      l.index = index;
      l.name = Utf8(a->FriendlyName);
      l.mtu = a->Mtu;
      l.carrier = a->OperStatus == IfOperStatusUp;
      // Dormant and lower-layer-down interfaces count as up but without carrier.
      l.up = l.carrier || a->OperStatus == IfOperStatusDormant || a->OperStatus == IfOperStatusLowerLayerDown;
      l.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      t.links.push_back(std::move(l));
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        auto address = AddressOf(u->Address.lpSockaddr, static_cast<unsigned>(index));
        if (!address) continue;
        t.addresses.push_back({index, *address, u->OnLinkPrefixLength, u->DadState == IpDadStateTentative});
      }
      for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next)
        if (auto address = AddressOf(d->Address.lpSockaddr)) dns.emplace_back(index, *address);
    }
  }

  MIB_IPFORWARD_TABLE2* routes = nullptr;
  // The system allocates the table, so each row is copied out before FreeMibTable releases it.
  if (GetIpForwardTable2(AF_UNSPEC, &routes) == NO_ERROR && routes != nullptr) {
    for (ULONG i = 0; i < routes->NumEntries; ++i) {
      const auto& r = routes->Table[i];
      RouteRow row;
      row.index = static_cast<int>(r.InterfaceIndex);
      row.v6 = r.DestinationPrefix.Prefix.si_family == AF_INET6;
      row.prefixLength = r.DestinationPrefix.PrefixLength;
      row.metric = r.Metric;
      auto hop = AddressOf(r.NextHop, r.InterfaceIndex);
      if (hop && !hop->is_unspecified()) row.gateway = hop;  // 0.0.0.0 / :: : on the link itself
      t.routes.push_back(std::move(row));
    }
    FreeMibTable(routes);
  }

  MIB_IPNET_TABLE2* neighbours = nullptr;
  if (GetIpNetTable2(AF_UNSPEC, &neighbours) == NO_ERROR && neighbours != nullptr) {
    for (ULONG i = 0; i < neighbours->NumEntries; ++i) {
      const auto& n = neighbours->Table[i];
      if (auto a = AddressOf(n.Address, n.InterfaceIndex))
        t.neighbours.push_back({static_cast<int>(n.InterfaceIndex), *a, StateOf(n.State)});
    }
    FreeMibTable(neighbours);
  }

  // The name servers: those of the default route's interface first (the ones Windows asks),
  // then the other interfaces', each once.
  const auto facts = FactsOfTables(t);
  // Index 0 belongs to no interface, so without a main one the first pass adds nothing and the
  // second keeps the adapters' order. Example: main interface 7 and servers (5, A), (7, B), (7, A)
  // give B, A; the second pass finds A already listed.
  const int first = facts.mainInterface ? facts.mainInterface->index : 0;
  for (bool own : {true, false})
    for (const auto& [index, address] : dns)
      if ((index == first) == own && std::find(t.nameServers.begin(), t.nameServers.end(), address) == t.nameServers.end())
        t.nameServers.push_back(address);
  return t;
}

// Asks all gateways at once, one detached thread each, so the total wait does not grow with their
// number; then judges every gateway by what its slot holds.
void ProbeGateways(std::vector<Gateway>& gateways, const GatherOptions& options) {
  if (gateways.empty()) return;
  auto shared = std::make_shared<Shared>();
  shared->probes.resize(gateways.size());
  std::size_t started = 0;
  for (std::size_t i = 0; i < gateways.size(); ++i) {
    std::error_code ec;
    auto address = asio::ip::make_address(gateways[i].address, ec);
    // An unreadable address starts no thread and is not counted in `started`, so the wait is not
    // held up; its gateway is judged on a default probe.
    if (ec) continue;
    if (address.is_v6() && address.to_v6().is_link_local()) {
      auto v6 = address.to_v6();
      v6.scope_id(static_cast<unsigned>(gateways[i].interfaceIndex));
      address = v6;
    }
    const int index = gateways[i].interfaceIndex;
    const auto wait = options.gatewayWait;
    // Each thread owns copies of what it needs and the shared record; a thread still resolving
    // when the caller stops waiting finishes on its own and its result is dropped.
    std::thread([shared, i, address, index, wait] {
      GatewayProbe probe;
      Echo(address, wait, probe);
      // Sending the echo makes the system look up the neighbour, so its entry is read only
      // afterwards.
      probe.after = Neighbour(address, index, false);
      const bool decided = probe.echoReply || probe.icmpErrorFromGateway || probe.after == NeighbourState::Reachable;
      if (!decided) {
        // What is known so far stands if the resolution outlasts the caller's wait.
        {
          std::lock_guard lock(shared->mu);
          shared->probes[i] = probe;
        }
        // Runs without the lock, as it may block for long and the caller needs the mutex to wake
        // up.
        probe.after = Neighbour(address, index, true);
      }
      std::lock_guard lock(shared->mu);
      // Result and count change under one lock, so a caller that sees the full count also sees
      // every result.
      shared->probes[i] = probe;
      ++shared->done;
      shared->cv.notify_all();
    }).detach();
    ++started;
  }
  // The echo has its own time-out; the resolution after it gets as long again.
  std::unique_lock lock(shared->mu);
  // With a gatewayWait of 500 ms this lasts at most about 1000 ms. The condition is checked first,
  // so threads already finished, or none started, cause no wait.
  shared->cv.wait_for(lock, 2 * options.gatewayWait, [&] { return shared->done == started; });
  // The lock is still held, so a late thread cannot change a slot while it is being judged.
  for (std::size_t i = 0; i < gateways.size(); ++i) JudgeGateway(gateways[i], shared->probes[i]);
}

}  // namespace platform
#endif
