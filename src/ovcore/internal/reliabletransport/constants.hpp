#pragma once
// The fixed windows and timings of the reliable transport, and its time types.
#include <chrono>
#include <cstddef>
#include <string>

namespace ovcore::reliabletransport {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Most outgoing packets held until acknowledged.
inline constexpr std::size_t maxInFlightPackets = 6;
// Most received packets held while waiting for a gap to close.
inline constexpr std::size_t maxIncomingPackets = 12;
// Most received packet ids waiting to be acknowledged.
inline constexpr std::size_t maxPendingACKs = 8;
// Most ids acknowledged by one outgoing packet.
inline constexpr std::size_t maxACKsPerPacket = 4;
// Acknowledgements of later packets after which a packet is resent at once.
inline constexpr int fastRetransmitACKs = 3;
// Longest retransmission delay, and the farthest a wake-up is scheduled ahead.
inline constexpr Duration maxRetransmitBackoff = std::chrono::seconds(60);
// First period of the send side's wake-up timer.
inline constexpr Duration idleWakeupInterval = std::chrono::seconds(60);
// Default of the longest wait for a chance to carry a single pending
// acknowledgement on a control packet (a parameter of the Service).
inline constexpr Duration defaultACKPiggybackDelay = std::chrono::milliseconds(20);
// Capacity of the queue from the upward to the downward worker.
inline constexpr std::size_t incomingSeenCapacity = 100;
// How many already acknowledged ids are remembered for acknowledging again in
// the free ACK slots of later control packets.
inline constexpr std::size_t ackHistoryCapacity = maxACKsPerPacket;
// The shortest timer period: "at once".
inline constexpr Duration minWakeupPeriod = Duration(1);
// The deadline of a packet never sent: earlier than every real time.
inline constexpr TimePoint zeroTime = TimePoint::min();

// A duration in compact form: "1ns", "1.5µs", "20ms", "2s", "1m30s".
std::string FormatDuration(Duration d);

}  // namespace ovcore::reliabletransport
