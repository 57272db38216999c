#pragma once
// The session manager: the one record all workers of a tunnel share. It owns
// the session ids, the packet-id counters, the data-channel key slots, the
// negotiation state and the tunnel parameters, and the tunnel start's outcome.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/bytesx/bytesx.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/model/vocabulary.hpp"
#include "ovcore/internal/optional/optional.hpp"

namespace ovcore::session {

inline const base::Error ErrExpiredKey = base::Error::New("expired key");
inline const base::Error ErrMissingRemoteSessionID = base::Error::New("missing remote session ID");
inline const base::Error ErrBadDataChannelKey = base::Error::New("bad data-channel key");
inline const base::Error ErrGeneratingRandomBytes = base::Error::New("error generating random bytes");

// The random source of this package; replaceable as a whole (tests).
using RandomFn = std::function<base::Result<bytesx::Bytes>(size_t)>;
RandomFn& GenRandomBytes();

// One side's key material. Serial form: PreMaster, R1, R2 (112 bytes).
struct KeySource {
  std::array<uint8_t, 32> R1{};
  std::array<uint8_t, 32> R2{};
  std::array<uint8_t, 48> PreMaster{};
  std::vector<uint8_t> Bytes() const;
};

// R1, R2 and PreMaster from the random source, in that order. A failed draw
// returns "error generating random bytes: <source error>".
base::Result<KeySource> NewKeySource();

// One key slot: this client's key source and, once received, the server's.
class DataChannelKey {
 public:
  base::Status AddLocalKey(const KeySource& k);
  // Fails with "bad data-channel key: cannot overwrite remote key slot" once ready.
  base::Status AddRemoteKey(const KeySource& k);
  bool Ready() const;
  // Read only after Ready() returned true; neither changes afterwards.
  std::optional<KeySource> Local() const;
  std::optional<KeySource> Remote() const;

 private:
  [[maybe_unused]] uint32_t index_ = 0;  // slot number; nothing reads it
  bool ready_ = false;
  std::optional<KeySource> local_;
  std::optional<KeySource> remote_;
  mutable std::mutex mu_;
};

// The tunnel start's outcome: one success or one failure, delivered once.
// Signals never block: a signal after the waiter gave up, or after the first
// signal, is kept or dropped but never waits for a receiver.
class Outcome {
 public:
  struct Ready {};
  using Value = std::variant<Ready, base::Error>;

  void SignalReady();
  void SignalFailure(base::Error err);
  // Waits until a signal arrives (its value), the deadline passes or Interrupt
  // is called (nullopt unless a signal arrived meanwhile). The first signal is
  // kept for every later waiter.
  std::optional<Value> WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Wakes a waiter without a value (caller's cancellation).
  void Interrupt();
  bool Interrupted() const;
  // How many times SignalReady was called (one per S_GENERATED_KEYS set).
  int ReadySignals() const;
  // What the handshake is known to wait for, when a step began and the
  // server has not finished it (a push reply in parts whose last part has
  // not come): a start that ends by its deadline or timer names it. nullopt
  // clears it.
  void SetUnfinished(std::optional<base::Error> why);
  std::optional<base::Error> Unfinished() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Value> value_;
  std::optional<base::Error> unfinished_;
  bool interrupted_ = false;
  int readySignals_ = 0;
};

class Manager {
 public:
  // Draws the local session id (a failure of the random source is returned as
  // it is) and the local key source (see NewKeySource), stored in slot 0.
  static base::Result<std::shared_ptr<Manager>> New(const config::Config& cfg);

  model::SessionID LocalSessionID() const;
  // The server's session id, or nullopt while it is unset.
  std::optional<model::SessionID> RemoteSessionID() const;
  bool IsRemoteSessionIDSet() const;
  // Set once per session; a second call is a programming error.
  void SetRemoteSessionID(const model::SessionID& id);

  // P_CONTROL_HARD_RESET_CLIENT_V2 with id 0 (outside the counter), no lock.
  model::Packet NewHardResetPacket() const;
  // A packet carrying the payload, the session ids and the next packet id of the
  // control counter (control opcodes) or the data counter; "expired key" when used up.
  base::Result<model::Packet> NewPacket(model::Opcode opcode, model::Buffer payload);
  // An ACK-only packet; "missing remote session ID" while the server's id is unset.
  base::Result<model::Packet> NewACKForPacketIDs(std::vector<model::PacketID> ids) const;
  base::Result<model::PacketID> LocalDataPacketID();

  model::NegotiationState NegotiationState() const;
  // Logs "[@] old -> new", reports the tracer, stores, and on S_GENERATED_KEYS
  // signals Ready on the outcome.
  void SetNegotiationState(model::NegotiationState s);

  // The slot of the current key id; "bad data-channel key: no such key id"
  // when there is none.
  base::Result<std::shared_ptr<DataChannelKey>> ActiveKey() const;
  uint8_t CurrentKeyID() const;

  // Replaces the tunnel info by one holding only the MTU taken from the
  // server's options string (the last "tun-mtu N" element; 0 when none). A
  // value that is not a decimal integer returns the parse error and leaves the
  // tunnel info unchanged.
  base::Status InitTunnelInfo(std::string_view remoteOptions);
  // Copies IP, GW, PeerID and NetMask; keeps the MTU.
  void UpdateTunnelInfo(const model::TunnelInfo& ti);
  model::TunnelInfo TunnelInfo() const;
  // What every data packet's header carries, read together: the current key
  // id and the tunnel's peer id (without a copy of the rest of the tunnel info).
  std::pair<uint8_t, int64_t> DataHeaderFields() const;
  // DataHeaderFields and LocalDataPacketID under one lock (the AEAD writer's
  // per-packet path): the key id, the peer id and the next data packet id.
  std::tuple<uint8_t, int64_t, base::Result<model::PacketID>> DataHeaderFieldsAndPacketID();

  // Success and failure signals of the tunnel start (Ready / Failure).
  Outcome& outcome() { return outcome_; }

  // Test hook: sets the next control and data packet ids (e.g. to exhaust them).
  void setCountersForTest(model::PacketID control, model::PacketID data);

 private:
  Manager(const config::Config& cfg);
  base::Result<model::PacketID> drawLocked(model::PacketID& counter);

  uint8_t keyID_ = 0;
  std::vector<std::shared_ptr<DataChannelKey>> keys_;
  model::PacketID localControlPacketID_ = 1;
  model::PacketID localDataPacketID_ = 1;
  model::SessionID localSessionID_{};
  std::shared_ptr<model::Logger> logger_;
  mutable std::mutex mu_;
  model::NegotiationState negState_ = model::S_UNDEF;
  optional::Value<model::SessionID> remoteSessionID_;
  model::TunnelInfo tunnelInfo_;
  std::shared_ptr<model::HandshakeTracer> tracer_;
  Outcome outcome_;
};

// The same as Manager::New.
inline base::Result<std::shared_ptr<Manager>> NewManager(const config::Config& cfg) { return Manager::New(cfg); }

}  // namespace ovcore::session
