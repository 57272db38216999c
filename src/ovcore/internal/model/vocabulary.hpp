#pragma once
// The shared vocabulary of the engine: negotiation states, directions,
// notifications, tunnel parameters and the handshake tracer.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovcore/internal/model/packet.hpp"
#include "shared/dial_plan.hpp"

namespace ovcore::model {

enum NegotiationState : int {
  S_ERROR = -1,
  S_UNDEF = 0,
  S_INITIAL = 1,
  S_PRE_START = 2,
  S_START = 3,
  S_SENT_KEY = 4,
  S_GOT_KEY = 5,
  S_ACTIVE = 6,
  S_GENERATED_KEYS = 7,
};
std::string_view NegotiationStateString(int state);  // "S_INVALID" outside the table

enum class Direction : int { Incoming = 0, Outgoing = 1 };
inline constexpr Direction DirectionIncoming = Direction::Incoming;
inline constexpr Direction DirectionOutgoing = Direction::Outgoing;
std::string_view DirectionString(Direction d);  // "read", "write", "undefined"

inline constexpr int64_t NotificationReset = 1;
struct Notification {
  int64_t flags = 0;
};

struct TunnelInfo {
  std::string gw;
  std::string ip;
  int64_t mtu = 0;
  std::string netMask;
  int64_t peerID = 0;
  bool operator==(const TunnelInfo&) const = default;
};

// The server's whole answer to the push request: one message, or every part
// of a push reply that the server sent in parts (each part but the last ends
// in "push-continuation 2"), read together.
struct PushReply {
  // The answer's first word: "PUSH_REPLY", "AUTH_FAILED", or whatever else
  // the server answered ("" for an empty answer).
  std::string kind;
  // The text after "AUTH_FAILED," (the server's reason); nullopt when the
  // answer is not an authentication failure or gives no reason.
  std::optional<std::string> authMessage;
  // Option name -> arguments, over every part in order: a later value of an
  // option replaces an earlier one. The first word is a key too.
  std::map<std::string, std::vector<std::string>> options;
  // How many messages the answer took (1 unless the server sent parts).
  int parts = 0;
  // The tunnel parameters the options give (GW, IP, NetMask, PeerID).
  TunnelInfo tunnelInfo;
  // The pushed peer-id as read, when the server pushed one that is a number.
  std::optional<int64_t> peerID;

  bool Accepted() const { return kind == "PUSH_REPLY"; }
  bool AuthFailed() const { return kind == "AUTH_FAILED"; }
  // The option's arguments joined by one blank, or nullopt when not pushed.
  std::optional<std::string> Option(const std::string& name) const;
};

// Observer of the handshake. The state argument is the session's state at the
// time of the report.
class HandshakeTracer {
 public:
  virtual ~HandshakeTracer() = default;
  virtual void OnDroppedPacket(Direction, NegotiationState, const Packet&) = 0;
  virtual void OnIncomingPacket(const Packet&, NegotiationState) = 0;
  virtual void OnOutgoingPacket(const Packet&, NegotiationState, int retries) = 0;
  virtual void OnStateChange(NegotiationState) = 0;
  virtual std::chrono::system_clock::time_point TimeNow() = 0;

  // What the handshake showed on the way, for a report. Called on the
  // tunnel's thread (OnDialed: on the thread that starts the tunnel); each
  // does nothing unless overridden.
  // The connection the tunnel runs over, once the dial made it: the remote
  // address ("127.0.0.1:1194", "[::1]:1194"; over UDP, until the server's
  // answer chose one of a name's addresses, the first one written to).
  virtual void OnDialed(std::string_view /*remoteAddr*/) {}
  // Every address the dial tried and what came of each (shared/dial_plan.hpp),
  // once: over TCP when the dial ends (on the thread that starts the tunnel),
  // over UDP when the server's answer chose an address or the connection
  // closed without one.
  virtual void OnDialAttempts(const std::vector<shared::DialAttempt>& /*attempts*/) {}
  // The certificates the server presented, DER, leaf first, before they are
  // verified (so also when the verification then refuses them).
  virtual void OnServerCertificates(const std::vector<std::vector<uint8_t>>& /*rawCerts*/) {}
  // The control channel's TLS session, once its handshake completed: the
  // protocol version ("TLSv1.3") and the cipher suite's standard name.
  virtual void OnTLSEstablished(std::string_view /*version*/, std::string_view /*cipher*/) {}
  // The server's whole answer to the push request, once it is complete (a
  // push reply with all its parts, or an authentication failure).
  virtual void OnPushReply(const PushReply& /*reply*/) {}
};

class DummyTracer final : public HandshakeTracer {
 public:
  void OnDroppedPacket(Direction, NegotiationState, const Packet&) override {}
  void OnIncomingPacket(const Packet&, NegotiationState) override {}
  void OnOutgoingPacket(const Packet&, NegotiationState, int) override {}
  void OnStateChange(NegotiationState) override {}
  std::chrono::system_clock::time_point TimeNow() override { return std::chrono::system_clock::now(); }
};

}  // namespace ovcore::model
