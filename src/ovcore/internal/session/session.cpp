#include "ovcore/internal/session/session.hpp"

#include <algorithm>
#include <charconv>

#include "ovcore/internal/runtimex/runtimex.hpp"

namespace ovcore::session {

using base::Errorf;
using base::Result;
using base::Status;
using namespace model;

// Returns a reference, so assigning to it replaces the source for every later draw. Nothing locks
// it: replace it before other threads draw.
RandomFn& GenRandomBytes() {
  static RandomFn fn = bytesx::GenRandomBytes;
  return fn;
}

std::vector<uint8_t> KeySource::Bytes() const {
  std::vector<uint8_t> out;
  out.reserve(112);
  // 48 + 32 + 32 = 112 bytes, which the reserve above covers in one allocation.
  out.insert(out.end(), PreMaster.begin(), PreMaster.end());
  out.insert(out.end(), R1.begin(), R1.end());
  out.insert(out.end(), R2.begin(), R2.end());
  return out;
}

Result<KeySource> NewKeySource() {
  KeySource k;
  auto fill = [](auto& field) -> Status {
    auto r = GenRandomBytes()(field.size());
    if (!r) return Errorf(ErrGeneratingRandomBytes, "{}: {}", ErrGeneratingRandomBytes.Text(), r.error().Text());
    // Without this check a short result would make copy_n read past its end; surplus bytes are
    // ignored.
    if (r->size() < field.size())
      return Errorf(ErrGeneratingRandomBytes, "{}: {}", ErrGeneratingRandomBytes.Text(), "short read");
    std::copy_n(r->begin(), field.size(), field.begin());
    return base::Ok();
  };
  if (auto s = fill(k.R1); !s) return s.error();
  if (auto s = fill(k.R2); !s) return s.error();
  if (auto s = fill(k.PreMaster); !s) return s.error();
  return k;
}

// Leaves ready_ alone: a slot becomes ready through its remote key.
Status DataChannelKey::AddLocalKey(const KeySource& k) {
  std::lock_guard lock(mu_);
  local_ = k;
  return base::Ok();
}

Status DataChannelKey::AddRemoteKey(const KeySource& k) {
  std::lock_guard lock(mu_);
  // Test and store share one lock, so of two racing calls one succeeds and the other gets the
  // error, leaving the first key in place.
  if (ready_) return base::Wrap(ErrBadDataChannelKey, "cannot overwrite remote key slot");
  remote_ = k;
  ready_ = true;
  return base::Ok();
}

bool DataChannelKey::Ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

std::optional<KeySource> DataChannelKey::Local() const {
  std::lock_guard lock(mu_);
  return local_;
}

std::optional<KeySource> DataChannelKey::Remote() const {
  std::lock_guard lock(mu_);
  return remote_;
}

// Neither sets a value nor wakes a waiter; the note is merely there for whoever asks after the
// wait has ended.
void Outcome::SetUnfinished(std::optional<base::Error> why) {
  std::lock_guard lock(mu_);
  unfinished_ = std::move(why);
}

std::optional<base::Error> Outcome::Unfinished() const {
  std::lock_guard lock(mu_);
  return unfinished_;
}

void Outcome::SignalReady() {
  {
    std::lock_guard lock(mu_);
    // Counts every call, even when the outcome is already decided: a failure followed by this
    // signal leaves the error as the value and the count at 1.
    readySignals_++;
    if (!value_) value_ = Ready{};
  }
  // Notifies after the lock is released, so a woken waiter does not block on it at once.
  cv_.notify_all();
}

void Outcome::SignalFailure(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(err);
  }
  cv_.notify_all();
}

std::optional<Outcome::Value> Outcome::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a signal or interrupt that came earlier returns at
  // once, and a spurious wake-up goes back to waiting.
  cv_.wait_until(lock, deadline, [&] { return value_.has_value() || interrupted_; });
  return value_;
}

void Outcome::Interrupt() {
  {
    std::lock_guard lock(mu_);
    // Never reset, so every later WaitUntil also returns immediately, with the value if one was
    // signalled.
    interrupted_ = true;
  }
  cv_.notify_all();
}

bool Outcome::Interrupted() const {
  std::lock_guard lock(mu_);
  return interrupted_;
}

int Outcome::ReadySignals() const {
  std::lock_guard lock(mu_);
  return readySignals_;
}

Manager::Manager(const config::Config& cfg) : logger_(cfg.Logger()), tracer_(cfg.Tracer()) {
  // One slot at index 0 matches the initial keyID_ of 0, which is what lets ActiveKey succeed in
  // New.
  keys_.push_back(std::make_shared<DataChannelKey>());
}

Result<std::shared_ptr<Manager>> Manager::New(const config::Config& cfg) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Manager> m(new Manager(cfg));
  auto sid = GenRandomBytes()(8);
  if (!sid) return sid.error();
  if (sid->size() < 8) return base::Error::New("random source returned too few bytes");
  std::copy_n(sid->begin(), 8, m->localSessionID_.begin());
  auto ks = NewKeySource();
  if (!ks) return ks.error();
  auto key = m->ActiveKey();
  if (!key) return key.error();
  (void)(*key)->AddLocalKey(*ks);
  return m;
}

SessionID Manager::LocalSessionID() const {
  std::lock_guard lock(mu_);
  return localSessionID_;
}

std::optional<SessionID> Manager::RemoteSessionID() const {
  std::lock_guard lock(mu_);
  if (remoteSessionID_.IsNone()) return std::nullopt;
  return remoteSessionID_.Unwrap();
}

bool Manager::IsRemoteSessionIDSet() const {
  std::lock_guard lock(mu_);
  return !remoteSessionID_.IsNone();
}

void Manager::SetRemoteSessionID(const SessionID& id) {
  std::lock_guard lock(mu_);
  // Checked under the same lock as the store, so two racing calls cannot both find the id unset.
  runtimex::PanicIfFalse(remoteSessionID_.IsNone(), "SetRemoteSessionID called more than once");
  remoteSessionID_ = optional::Some(id);
}

Packet Manager::NewHardResetPacket() const {
  // keyID_ and localSessionID_ never change after New().
  Packet p = model::NewPacket(P_CONTROL_HARD_RESET_CLIENT_V2, keyID_, Buffer());
  // Draws nothing from the control counter, so the first control packet from NewPacket still gets
  // id 1.
  p.localSessionID = localSessionID_;
  return p;
}

// The caller must hold mu_. The counter stops instead of wrapping, so no id is handed out twice:
// 0xFFFFFFFE is the last one given, then the counter rests at 0xFFFFFFFF and every further draw
// fails.
Result<PacketID> Manager::drawLocked(PacketID& counter) {
  if (counter == 0xFFFFFFFFu) return ErrExpiredKey;
  return counter++;
}

Result<Packet> Manager::NewPacket(Opcode opcode, Buffer payload) {
  std::lock_guard lock(mu_);
  Packet p = model::NewPacket(opcode, keyID_, std::move(payload));
  p.localSessionID = localSessionID_;
  // An unset server id is no error here, unlike in NewACKForPacketIDs: packets can be built before
  // the server has answered.
  if (!remoteSessionID_.IsNone()) p.remoteSessionID = remoteSessionID_.Unwrap();
  auto id = drawLocked(OpcodeIsControl(opcode) ? localControlPacketID_ : localDataPacketID_);
  if (!id) return id.error();
  p.id = *id;
  return p;
}

Result<Packet> Manager::NewACKForPacketIDs(std::vector<PacketID> ids) const {
  std::lock_guard lock(mu_);
  // An acknowledgement names the peer's session, so it cannot be built before that id is known. It
  // draws no packet id of its own.
  if (remoteSessionID_.IsNone()) return ErrMissingRemoteSessionID;
  Packet p = model::NewPacket(P_ACK_V1, keyID_, Buffer());
  p.localSessionID = localSessionID_;
  p.acks = std::move(ids);
  p.remoteSessionID = remoteSessionID_.Unwrap();
  return p;
}

// Draws from the same counter as data packets made by NewPacket, so the two ways of getting an id
// never yield the same one.
Result<PacketID> Manager::LocalDataPacketID() {
  std::lock_guard lock(mu_);
  return drawLocked(localDataPacketID_);
}

NegotiationState Manager::NegotiationState() const {
  std::lock_guard lock(mu_);
  return negState_;
}

void Manager::SetNegotiationState(model::NegotiationState s) {
  std::lock_guard lock(mu_);
  // Logger and tracer run with mu_ held, and the mutex is not recursive: neither may call a
  // manager method that locks, or the thread deadlocks. The log line needs the old state, so it
  // comes before the store.
  logger_->Debugf("[@] {} -> {}", NegotiationStateString(negState_), NegotiationStateString(s));
  tracer_->OnStateChange(s);
  negState_ = s;
  // The outcome never blocks, so signalling under the lock cannot wedge the
  // key worker once the tunnel start has stopped waiting.
  if (s == S_GENERATED_KEYS) outcome_.SignalReady();
}

Result<std::shared_ptr<DataChannelKey>> Manager::ActiveKey() const {
  std::lock_guard lock(mu_);
  // Keeps the index below within keys_; the size limit matches the one-byte key id.
  if (keys_.size() > 255 || keyID_ >= keys_.size()) return base::Wrap(ErrBadDataChannelKey, "no such key id");
  return keys_[keyID_];
}

uint8_t Manager::CurrentKeyID() const {
  std::lock_guard lock(mu_);
  return keyID_;
}

namespace {

// A signed decimal integer: an optional sign, then one or more digits.
Result<int64_t> parseInt(std::string_view text) {
  const size_t signLen = !text.empty() && (text.front() == '+' || text.front() == '-') ? 1 : 0;
  const std::string_view digits = text.substr(signLen);
  // Checking the digits first separates bad syntax from overflow, and rejects a second sign such
  // as "+-5". It also guarantees that text is not empty when its front is read below.
  const bool syntaxOK =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!syntaxOK) return base::Error::New(fmt::format("cannot parse integer \"{}\": invalid syntax", text));
  // from_chars takes a leading '-' but not a '+'.
  const std::string_view number = text.front() == '+' ? digits : text;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // Only digits, perhaps after a '-', get this far, so a failure means the number does not fit:
  // 9223372036854775807 passes, one more does not.
  if (ec != std::errc() || ptr != number.data() + number.size())
    return base::Error::New(fmt::format("cannot parse integer \"{}\": value out of range", text));
  return v;
}

}  // namespace

// Parses into a fresh record before taking the lock, which is why an error changes nothing.
// Success clears the addresses and peer id too, so this must run before UpdateTunnelInfo. For
// "a,tun-mtu 1400,tun-mtu 1500" the MTU ends as 1500.
Status Manager::InitTunnelInfo(std::string_view remoteOptions) {
  model::TunnelInfo ti;
  for (auto element : bytesx::SplitString(remoteOptions, ',')) {
    auto tokens = bytesx::SplitString(element, ' ');
    // A bare "tun-mtu" without a value is skipped, not an error.
    if (tokens.size() >= 2 && tokens[0] == "tun-mtu") {
      auto mtu = parseInt(tokens[1]);
      if (!mtu) return mtu.error();
      ti.mtu = *mtu;
    }
  }
  std::lock_guard lock(mu_);
  tunnelInfo_ = ti;
  logger_->Debugf("Tunnel MTU: {}", ti.mtu);
  return base::Ok();
}

void Manager::UpdateTunnelInfo(const model::TunnelInfo& ti) {
  std::lock_guard lock(mu_);
  tunnelInfo_.ip = ti.ip;
  tunnelInfo_.gw = ti.gw;
  tunnelInfo_.peerID = ti.peerID;
  tunnelInfo_.netMask = ti.netMask;
}

model::TunnelInfo Manager::TunnelInfo() const {
  std::lock_guard lock(mu_);
  return tunnelInfo_;
}

std::pair<uint8_t, int64_t> Manager::DataHeaderFields() const {
  std::lock_guard lock(mu_);
  return {keyID_, tunnelInfo_.peerID};
}

std::tuple<uint8_t, int64_t, Result<PacketID>> Manager::DataHeaderFieldsAndPacketID() {
  std::lock_guard lock(mu_);
  return {keyID_, tunnelInfo_.peerID, drawLocked(localDataPacketID_)};
}

// A counter set to 0xFFFFFFFF makes the next draw from it fail; 0xFFFFFFFE allows exactly one
// more.
void Manager::setCountersForTest(PacketID control, PacketID data) {
  std::lock_guard lock(mu_);
  localControlPacketID_ = control;
  localDataPacketID_ = data;
}

}  // namespace ovcore::session
