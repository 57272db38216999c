#pragma once
// The muxer's decisions, free of I/O: where an incoming packet goes, and when
// the client hard reset is due again.
#include <chrono>
#include <optional>

#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/model/vocabulary.hpp"

namespace ovcore::packetmuxer {

enum class InboundRoute {
  FinishHandshake,  // the server's hard reset answering ours
  ToReliable,       // control and ACK packets
  ToData,           // data packets once the data-channel keys exist
  DataNotReady,     // data packets before that: dropped with a warning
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

}  // namespace ovcore::packetmuxer
