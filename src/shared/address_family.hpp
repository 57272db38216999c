#pragma once
// Which address families a lookup asks for and a dial may use.
#include <string_view>

#include <asio/ip/address.hpp>

namespace shared {

enum class AddressFamily {
  Any,   // IPv4 and IPv6
  IPv4,  // IPv4 only (a lookup asks for A records alone)
  IPv6,  // IPv6 only (AAAA records alone)
};

// "any", "ipv4", "ipv6".
std::string_view AddressFamilyName(AddressFamily family);

// Whether `a` belongs to `family`. An IPv4-mapped IPv6 address counts as IPv6:
// it is dialled over an IPv6 socket.
inline bool InFamily(const asio::ip::address& a, AddressFamily family) {
  switch (family) {
    case AddressFamily::Any: return true;
    case AddressFamily::IPv4: return a.is_v4();
    case AddressFamily::IPv6: return a.is_v6();
  }
  return false;
}

}  // namespace shared
