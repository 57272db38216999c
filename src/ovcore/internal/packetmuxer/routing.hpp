#pragma once
// The muxer's decisions, free of I/O: where an incoming packet goes, and when
// the client hard reset is due again, and when refusals make the start hopeless.
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/model/vocabulary.hpp"

namespace ovcore::packetmuxer {

enum class InboundRoute {
  FinishHandshake,  // the server's hard reset answering ours
  ToReliable,       // control and ACK packets
  ToData,           // data packets once the data-channel keys exist
  DataNotReady,     // data packets before the server can have keys: dropped with a warning
  // Data packets once this side's key message is out (S_SENT_KEY), so that
  // the server can have its keys, and while this side's are still being
  // made: a normal race, dropped quietly (debug level). A server sends data
  // as soon as it holds the keys: its pings, and what it forwards to every
  // client from its tun device (an OpenVPN 2.6 server whose tun device has
  // just come up forwards the kernel's IPv6 router solicitations).
  DataKeysPending,
  Malformed,        // no known kind: dropped with a warning
};

// Routes a parsed packet by its opcode and the session's state. The server's
// hard reset completes the handshake only in S_PRE_START and only while the
// server's session id is unknown; any other time it is an ordinary control
// packet (so input from the network can never set the session id twice).
InboundRoute RouteInbound(model::Opcode opcode, model::NegotiationState state, bool remoteSessionIDSet);

// When the next client hard reset is due. Arm after each hard reset sent;
// Stop when the server's reset is accepted. A tick is acted upon only while
// Due, so a timer expiry that was already on its way when the schedule was
// stopped or re-armed is discarded.
class HardResetSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HardResetSchedule(Clock::duration period) : period_(period) {}

  // Next hard reset due `period` after `now`.
  void Arm(Clock::time_point now) { deadline_ = now + period_; }
  // Nothing is due any more.
  void Stop() { deadline_.reset(); }
  // True when armed and `now` is at or past the deadline.
  bool Due(Clock::time_point now) const { return deadline_ && now >= *deadline_; }
  // The deadline, or nullopt while stopped (or never armed).
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> deadline_;
};

// Whether refused datagrams have made the start hopeless. On a connected UDP
// socket an ICMP "port unreachable" comes back as "connection refused" on a
// later read or write. One refusal is not final on its own: a server that is
// starting or restarting may answer the next hard reset. So a refusal ends the
// start only once `grace` has passed since the first hard reset without any
// packet from the server (the muxer's grace is two resend periods: the moment
// the second resend is due). A refusal after the server answered means that
// the server went away, and the session with it: that one is final at once.
//
// Packets and refusals come on two channels, so the muxer may take a refusal
// after a packet that came later. Each refusal carries the number of packets
// read before it, and the verdict counts the packets it is told of: the order
// is that of the connection, not of the channels. A refusal followed by any
// packet never counts, however late it is handled.
// Times are given, never read.
class RefusalVerdict {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalVerdict(Clock::duration grace) : grace_(grace) {}

  // A client hard reset went out at `now`; the first one starts the grace.
  void HardResetSent(Clock::time_point now) {
    if (!firstHardReset_) firstHardReset_ = now;
  }
  // The next packet from the server (the first is packet 1): a refusal
  // before it no longer counts.
  void PacketArrived() {
    packets_++;
    if (refusal_ && refusalPacketsBefore_ < packets_) refusal_.reset();
  }
  // A datagram was refused, with this error, after `packetsBefore` packets
  // from the server. One older than a packet already counted is dropped;
  // otherwise the first refusal since the last packet is the one kept.
  void Refused(base::Error err, uint64_t packetsBefore) {
    if (packetsBefore < packets_ || refusal_) return;
    refusal_ = std::move(err);
    refusalPacketsBefore_ = packetsBefore;
  }
  // The refusal that ends the start at `now`: a refusal after the server had
  // answered, or one before that once the grace is over. nullopt while there
  // is none, or while the server still has its chance.
  std::optional<base::Error> Final(Clock::time_point now) const {
    if (!refusal_) return std::nullopt;
    if (refusalPacketsBefore_ > 0) return refusal_;
    if (firstHardReset_ && now - *firstHardReset_ >= grace_) return refusal_;
    return std::nullopt;
  }

 private:
  Clock::duration grace_;
  std::optional<Clock::time_point> firstHardReset_;
  uint64_t packets_ = 0;
  std::optional<base::Error> refusal_;
  uint64_t refusalPacketsBefore_ = 0;  // of refusal_
};

}  // namespace ovcore::packetmuxer
