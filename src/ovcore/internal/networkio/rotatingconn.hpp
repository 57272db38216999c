#pragma once
// A datagram connection to all of a name's addresses until the server answers.
//
// Over UDP a "connection" is only a connected socket: connecting to the first
// address of a name tells nothing, and a dead first address (one pool member
// down, IPv6 dropped) would take every hard reset of the handshake. So until
// the server's answer comes, each datagram written goes to the next address
// (the dial plan's rotation: the muxer's own 2 s resend of the hard reset
// paces it), from a connected socket per address; datagrams from any of them
// are read. The first datagram the caller's test accepts (the server's hard
// reset) chooses its address: the other sockets are closed and the
// connection is that address's from then on.
//
// A refusal (an ICMP "port unreachable") or an unreachable of one address
// before that rules the address out, and the last datagram goes to the next
// address at once; it reaches the reader only when every address has failed,
// or once the address is chosen, as on a connection to one address (which is
// this connection with one address: its refusals are read as they come).
// A refused socket is replaced by a fresh one to the same address (Wine's
// sockets receive nothing more after a refusal).
//
// Every attempt (dial_plan.hpp) is handed to `onAttempts` once: when the
// address is chosen, or when the connection closes without an answer.
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "ovcore/internal/networkio/conn.hpp"
#include "shared/dial_plan.hpp"

namespace ovcore::networkio {

struct RotationSettings {
  // Whether a datagram is the server's answer that chooses its address; any
  // datagram when empty.
  std::function<bool(std::span<const uint8_t>)> isAnswer;
  // Every attempt (those that failed at the dial first), once.
  std::function<void(std::vector<shared::DialAttempt>)> onAttempts;
};

// A connection over `sockets`, one per address of `plan` in the plan's order
// (Order()), each open and connected. `failedAtDial` are the addresses whose
// socket could not even connect (no route), already recorded. Runs on
// `executor`, which must run on one thread.
std::shared_ptr<Conn> NewRotatingDatagramConn(asio::any_io_executor executor, shared::DialPlan plan,
                                              std::vector<asio::ip::udp::socket> sockets,
                                              std::vector<shared::DialAttempt> failedAtDial,
                                              RotationSettings settings);

}  // namespace ovcore::networkio
