#pragma once
// ICMP errors that the system reports for a datagram socket's packets.
//
// On Linux a socket with IP_RECVERR (IPV6_RECVERR) keeps every ICMP error that
// answered its packets in its error queue, with the message's type and code
// and the address of the host that sent it (which need not be the peer: a
// firewall on the way rejects in its own name). Other systems do not tell
// these; there the functions here report nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace platform {

struct IcmpError {
  int type = 0;
  int code = 0;
  bool v6 = false;
  std::optional<asio::ip::address> source;  // the sender's address, when the system gave it
};

// The fields of one error-queue entry (struct sock_extended_err and the
// offender's address after it) as an ICMP error; nothing when the entry did
// not come from ICMP (origin other than SO_EE_ORIGIN_ICMP or _ICMP6) or is too
// short. `entry` is the control message's data; `entry` may be cut anywhere.
std::optional<IcmpError> IcmpErrorOfQueueEntry(std::span<const std::uint8_t> entry);

// Sends `payload` once to `to`:`port` from a new socket that keeps ICMP
// errors, and waits at most `wait` for one to come back: the first ICMP error,
// or nothing when none came in time, the system cannot tell (not Linux), or
// the socket could not be made.
std::optional<IcmpError> IcmpErrorForDatagram(const asio::ip::address& to, std::uint16_t port,
                                              std::span<const std::uint8_t> payload, std::chrono::milliseconds wait);

// Asks the system to keep the ICMP errors that answer the datagrams of
// `socket` (open, of either family) in its error queue, so that a later
// TakeIcmpError can read them. False where the system cannot (not Linux);
// the socket works the same either way.
bool KeepIcmpErrors(asio::ip::udp::socket& socket);

// The first ICMP error kept for `socket` (see KeepIcmpErrors), without
// waiting; nothing when there is none or the system does not tell.
std::optional<IcmpError> TakeIcmpError(asio::ip::udp::socket& socket);

}  // namespace platform
