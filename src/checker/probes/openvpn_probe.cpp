// The OpenVPN probe: one tunnel started and closed again, followed by a tracer.
#include "checker/probes/openvpn_probe.hpp"

#include <openssl/x509.h>

#include <asio/ip/address.hpp>

#include <mutex>

#include <fmt/format.h>
#include <random>
#include <vector>

#include "checker/build_constants.hpp"
#include "checker/probes/cert_details.hpp"
#include "checker/probes/dial.hpp"
#include "checker/probes/failure_codes.hpp"
#include "checker/probes/sink.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/tunnel/tunnel.hpp"
#include "shared/lookup.hpp"

namespace checker {

std::string randomString(size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mutex mu;
  static std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::lock_guard lock(mu);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(kAlphabet[pick(rng)]);
  return out;
}

std::shared_ptr<ovcore::config::OpenVPNOptions> NewProbeOptions(const std::string& host, std::int64_t port,
                                                                const std::string& proto, std::string_view caPEM) {
  auto opts = std::make_shared<ovcore::config::OpenVPNOptions>();
  opts->Remote = host;
  opts->Port = std::to_string(port);
  opts->Proto = proto == "tcp" ? "tcp" : "udp";
  // The user name's suffix is drawn first, then the password's.
  opts->Username = "user-" + randomString(5);
  opts->Password = "password-" + randomString(5);
  opts->CA.assign(caPEM.begin(), caPEM.end());
  opts->Cipher = "AES-256-GCM";
  opts->Auth = "SHA1";
  opts->Compress = "empty";
  return opts;
}

void AddPushReplyFacts(OpenVPNFacts& facts, const ovcore::model::PushReply& reply) {
  if (reply.AuthFailed()) {
    facts.auth = PushAuth::Rejected;
    facts.authMessage = reply.authMessage;
    return;
  }
  if (!reply.Accepted()) return;
  facts.auth = PushAuth::Accepted;
  facts.ifconfig = reply.Option("ifconfig");
  facts.peerId = reply.peerID;
  facts.dataCipher = reply.Option("cipher");
}

namespace {

using ovcore::model::NegotiationState;

// Follows one tunnel's handshake for the report and the status line: the
// steps completed and the control packets. Called on the tunnel's thread;
// read by the probe once the tunnel is gone.
class ProbeTracer final : public ovcore::model::HandshakeTracer {
 public:
  explicit ProbeTracer(std::function<void(Stage)> onStage) : onStage_(std::move(onStage)) {}

  void OnDroppedPacket(ovcore::model::Direction, NegotiationState, const ovcore::model::Packet&) override {}
  void OnIncomingPacket(const ovcore::model::Packet&, NegotiationState) override {
    std::lock_guard lock(mu_);
    ++facts_.controlPacketsReceived;
  }
  void OnOutgoingPacket(const ovcore::model::Packet&, NegotiationState, int retries) override {
    {
      std::lock_guard lock(mu_);
      ++facts_.controlPacketsSent;
      // The first transmission counts as try 1 (a hard reset's too).
      if (retries > 1) ++facts_.controlPacketsRetransmitted;
    }
    // A packet goes out only over a connection that the dial made.
    reach(Stage::Connect);
  }
  void OnStateChange(NegotiationState s) override {
    switch (s) {
      case ovcore::model::S_START: reach(Stage::OpenVPNReset); break;
      // The key message goes out once the TLS handshake, with the server's
      // certificate verified, is done.
      case ovcore::model::S_SENT_KEY: reach(Stage::Certificate); break;
      case ovcore::model::S_GOT_KEY: reach(Stage::KeyExchange); break;
      case ovcore::model::S_ACTIVE: reach(Stage::PushReply); break;
      case ovcore::model::S_GENERATED_KEYS: reach(Stage::DataKeys); break;
      default: break;
    }
  }
  std::chrono::system_clock::time_point TimeNow() override { return std::chrono::system_clock::now(); }

  // The engine names the connection's far end in its address text; the report keeps the address.
  void OnDialed(std::string_view remoteAddr) override {
    std::lock_guard lock(mu_);
    remoteAddress_ = ParseSocketAddress(remoteAddr);
  }
  void OnServerCertificates(const std::vector<std::vector<uint8_t>>& rawCerts) override {
    if (rawCerts.empty()) return;
    const unsigned char* p = rawCerts.front().data();
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(rawCerts.front().size()));
    if (leaf == nullptr) return;
    CertificateFacts cert = CertificateFactsOf(leaf);
    X509_free(leaf);
    // The last certificate sent: its issuer names the root the server's chain claims.
    std::optional<ChainEnd> end;
    const unsigned char* q = rawCerts.back().data();
    if (X509* last = d2i_X509(nullptr, &q, static_cast<long>(rawCerts.back().size())); last != nullptr) {
      end = ChainEndOf(last, false, {});
      X509_free(last);
    }
    std::lock_guard lock(mu_);
    facts_.certificate = std::move(cert);
    facts_.chainEnd = std::move(end);
  }
  void OnTLSEstablished(std::string_view version, std::string_view cipher) override {
    {
      std::lock_guard lock(mu_);
      facts_.tls = TLSFacts{std::string(version), std::string(cipher)};
    }
    // The handshake completed only with the server's certificate verified.
    reach(Stage::Certificate);
  }
  void OnPushReply(const ovcore::model::PushReply& reply) override {
    std::lock_guard lock(mu_);
    AddPushReplyFacts(facts_, reply);
  }

  OpenVPNFacts Facts() const {
    std::lock_guard lock(mu_);
    return facts_;
  }
  std::optional<SocketAddress> RemoteAddress() const {
    std::lock_guard lock(mu_);
    return remoteAddress_;
  }

 private:
  // Steps are reported in order and each once.
  void reach(Stage stage) {
    {
      std::lock_guard lock(mu_);
      if (facts_.stageReached && *facts_.stageReached >= stage) return;
      facts_.stageReached = stage;
    }
    if (onStage_) onStage_(stage);
  }

  std::function<void(Stage)> onStage_;
  mutable std::mutex mu_;
  OpenVPNFacts facts_;
  std::optional<SocketAddress> remoteAddress_;
};

class prefixedLogger final : public ovcore::model::Logger {
 public:
  prefixedLogger(std::shared_ptr<ovcore::model::Logger> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  void Debug(std::string_view msg) override { inner_->Debug(prefix_ + std::string(msg)); }
  void Info(std::string_view msg) override { inner_->Info(prefix_ + std::string(msg)); }
  void Warn(std::string_view msg) override { inner_->Warn(prefix_ + std::string(msg)); }
  bool DebugEnabled() const override { return inner_->DebugEnabled(); }
  void InfoOfKind(std::string_view kind, std::string_view msg) override {
    inner_->InfoOfKind(kind, prefix_ + std::string(msg));
  }
  void WarnOfKind(std::string_view kind, std::string_view msg) override {
    inner_->WarnOfKind(kind, prefix_ + std::string(msg));
  }

 private:
  std::shared_ptr<ovcore::model::Logger> inner_;
  std::string prefix_;
};

// The step where a failed handshake stopped: the one after the last it
// completed, except for a dial that failed looking up the name.
Stage FailedStage(const base::Error& err, const OpenVPNFacts& facts) {
  if (!facts.stageReached) return base::Is(err, shared::ErrLookup) ? Stage::Resolve : Stage::Connect;
  switch (*facts.stageReached) {
    case Stage::Resolve: return Stage::Connect;
    case Stage::Connect: return Stage::OpenVPNReset;
    case Stage::OpenVPNReset:
      return base::Is(err, ovcore::tunnel::ErrVerifyChain) ? Stage::Certificate : Stage::TLSHandshake;
    case Stage::TLSHandshake: return Stage::Certificate;
    case Stage::Certificate: return Stage::KeyExchange;
    case Stage::KeyExchange: return Stage::PushReply;
    case Stage::PushReply:
    case Stage::DataKeys: return Stage::DataKeys;
  }
  return Stage::DataKeys;
}

}  // namespace

std::shared_ptr<ovcore::model::Logger> PrefixedLogger(std::shared_ptr<ovcore::model::Logger> inner, std::string prefix) {
  return std::make_shared<prefixedLogger>(std::move(inner), std::move(prefix));
}

ProbeOutcome ProbeOpenVPN(const std::string& host, std::int64_t port, const std::string& proto,
                          const OpenVPNProbeOptions& options) {
  // The deadline starts before the dial, so one no longer than the tunnel's own
  // handshake timer (both 60 s by default) ends the probe before that timer would.
  const auto ctx = base::Context::WithTimeout(options.deadline);
  // The tunnel start watches its context: a stop cancels it, and the start
  // then closes what it opened before it returns.
  std::stop_callback cancel(options.stop, [ctx] { ctx.Cancel(); });

  const auto opts = NewProbeOptions(host, port, proto, options.caPEM);
  ProbeOutcome outcome;
  // The name is looked up here, with the lookup shared by every probe: its time
  // is the resolve step's, and a name that DNS filtering sank is not dialled.
  // The engine gets the addresses and still names the host in its texts (it
  // compares no host name with the server's certificate).
  std::vector<asio::ip::address> addresses;
  if (!IsIPLiteral(host)) {
    auto found = shared::LookupHost(host, shared::AddressFamily::Any, *ctx.Deadline(), options.stop);
    if (found) found = SinkRule::Default().Dialable(host, std::move(*found));
    if (!found) {
      // The engine's own words for a dial whose lookup failed: the context's
      // error when the deadline or a stop ended it, else the lookup's.
      base::Error cause = found.error();
      if (base::Is(cause, shared::ErrLookupTimeout)) cause = WithFailure(base::ErrDeadlineExceeded, FailureCode::DnsTimeout);
      else if (base::Is(cause, base::ErrCanceled)) cause = base::ErrCanceled;
      const std::string text =
          fmt::format("dial {} {}: {}", opts->Proto, ovcore::config::JoinHostPort(host, opts->Port), cause.Text());
      const base::Error err = base::Error::Wrapping(text, {shared::ErrLookup, cause});
      outcome.result = CheckResult::Failure(err);
      outcome.stage = Stage::Resolve;
      outcome.failure = CarriedFailure(cause).value_or(
          FailureOfLookupAskingTheNameServer(cause, NameServerWait(*ctx.Deadline())).value_or(FailureOfTunnelError(err)));
      OpenVPNFacts facts;
      facts.transport = opts->Proto;
      outcome.facts = std::move(facts);
      return outcome;
    }
    addresses = std::move(*found);
  }
  // One tunnel brought up as far as it goes and closed again, followed by
  // `tracer`; nothing when it came up.
  auto startOnce = [&](const base::Context& within,
                       const std::shared_ptr<ProbeTracer>& tracer) -> std::optional<base::Error> {
    std::vector<ovcore::config::Option> settings = {ovcore::config::WithOpenVPNOptions(opts),
                                                    ovcore::config::WithHandshakeTracer(tracer)};
    if (!addresses.empty()) settings.push_back(ovcore::config::WithRemoteAddresses(addresses));
    if (opts->Proto == "tcp") settings.push_back(ovcore::config::WithDialTimeout(options.connectTimeout));
    if (!options.logPrefix.empty())
      settings.push_back(ovcore::config::WithLogger(PrefixedLogger(ovcore::config::DefaultLogger(), options.logPrefix)));
    auto tunnel = ovcore::tunnel::Start(within, ovcore::config::NewConfig(settings));
    within.Cancel();
    if (!tunnel) return tunnel.error();
    // The verdict is known: a live tunnel would only hold a socket and a
    // thread, and could print into the report, until the process ends.
    (void)(*tunnel)->Close();
    return std::nullopt;
  };

  auto tracer = std::make_shared<ProbeTracer>(options.onStage);
  const auto failed = startOnce(ctx, tracer);
  outcome.result = failed ? CheckResult::Failure(*failed) : CheckResult::Success();
  // The tunnel and its thread are gone: the tracer is ours alone now.
  OpenVPNFacts facts = tracer->Facts();
  facts.transport = opts->Proto;
  // A server that pushes no cipher took the one the client's options string
  // names (it answered with a push reply): the data channel runs that one.
  if (facts.auth == PushAuth::Accepted && !facts.dataCipher) facts.dataCipher = opts->Cipher;
  outcome.remoteAddress = tracer->RemoteAddress();
  // The engine verifies the server's chain against the cloud's root alone.
  if (facts.chainEnd && facts.stageReached && *facts.stageReached >= Stage::Certificate)
    facts.chainEnd->root = RootKind::Cloud;
  if (failed) {
    outcome.stage = FailedStage(*failed, facts);
    outcome.failure = FailureOfTunnelError(*failed);
    // A refused datagram: who refused it, and how, when the system tells.
    if (opts->Proto == "udp" && outcome.failure == FailureCode::ConnectionRefused && outcome.remoteAddress) {
      static constexpr std::uint8_t kProbe[] = {0x38};  // a hard reset's opcode byte alone
      outcome.icmp = IcmpAfterRefusal(*outcome.remoteAddress, kProbe, options.icmpWait);
    }
    // A TCP connection cut before the server's hard reset came: once more within
    // the budget tells a one-off from a rule that cuts every such connection.
    const bool cutEarly = opts->Proto == "tcp" &&
                          (outcome.failure == FailureCode::ConnectionReset || outcome.failure == FailureCode::Eof) &&
                          (outcome.stage == Stage::Connect || outcome.stage == Stage::OpenVPNReset);
    const auto left = *ctx.Deadline() - base::Context::Clock::now();
    if (cutEarly && left > base::Context::Clock::duration::zero() && !options.stop.stop_requested()) {
      const auto again = base::Context::WithTimeout(left);
      std::stop_callback cancelAgain(options.stop, [again] { again.Cancel(); });
      auto quiet = std::make_shared<ProbeTracer>(nullptr);  // the status line follows the first try only
      const auto second = startOnce(again, quiet);
      const OpenVPNFacts seen = quiet->Facts();
      outcome.secondTry = SecondTry{!second, second ? std::optional(FailureOfTunnelError(*second)) : std::nullopt,
                                    second ? std::optional(FailedStage(*second, seen)) : std::nullopt};
    }
  }
  outcome.facts = std::move(facts);
  return outcome;
}

CheckResult checkOpenVPNExtended(const std::string& host, std::int64_t port, const std::string& proto,
                                 const OpenVPNProbeOptions& options) {
  return ProbeOpenVPN(host, port, proto, options).result;
}

OpenVPNProbeOptions DefaultOpenVPNProbeOptions() {
  OpenVPNProbeOptions options;
  options.deadline = build::kOpenVPNProbeTimeout;
  options.caPEM = std::string(build::kCloudRootCA);
  return options;
}

CheckResult checkOpenVPNExtended(const std::string& host, std::int64_t port, const std::string& proto) {
  return checkOpenVPNExtended(host, port, proto, DefaultOpenVPNProbeOptions());
}

}  // namespace checker
