#pragma once
// The OpenVPN probe: a real client handshake against a VPN endpoint.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "checker/report/check_result.hpp"
#include "checker/report/report_model.hpp"
#include "ovcore/config/config.hpp"

namespace checker {

struct OpenVPNProbeOptions {
  // Bounds the whole probe: dial, TLS handshake, key exchange, push.
  std::chrono::nanoseconds deadline = std::chrono::seconds(60);
  // Bounds the TCP connection (over TCP): a server that does not answer the
  // connection attempt fails the probe then, not at the deadline.
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(5);
  // How long the follow-up datagram after a UDP refusal waits for its ICMP error.
  std::chrono::milliseconds icmpWait{1000};
  // The CA the server's certificate must chain to (the embedded cloud root by default).
  std::string caPEM;
  // Called, on the tunnel's thread, each time the handshake completes a step.
  std::function<void(Stage reached)> onStage;
  // Put before every line the tunnel logs ("" for none): with several tunnels
  // at once, it tells whose line it is.
  std::string logPrefix;
  // Ends the probe early, failed, once requested (Ctrl+C): the tunnel start is
  // cancelled and the tunnel closed.
  std::stop_token stop;
};

// n characters drawn uniformly from [a-zA-Z0-9] with the process-wide
// pseudo-random source, seeded unpredictably once.
std::string randomString(size_t n);

// The client options of one probe: the endpoint, "tcp" only when `proto` is
// exactly "tcp" (else "udp"), fresh throw-away credentials ("user-" and
// "password-" with 5 random characters each), `caPEM` as the only CA,
// AES-256-GCM, SHA1 and the "empty" compression framing.
std::shared_ptr<ovcore::config::OpenVPNOptions> NewProbeOptions(const std::string& host, std::int64_t port,
                                                                const std::string& proto, std::string_view caPEM);

// Proves that host:port answers an OpenVPN client over `proto` ("tcp" exactly
// means TCP, every other value UDP): the tunnel comes up to the point where
// the data-channel keys exist, with throw-away credentials. The tunnel is
// closed again as soon as the verdict is known. Errors: the dial error, or
// "openvpn handshake error: ..." from the tunnel start.
CheckResult checkOpenVPNExtended(const std::string& host, std::int64_t port, const std::string& proto,
                                 const OpenVPNProbeOptions& options);
// The same with the program's defaults (the build's probe time-out, 60 s unless the build
// shortened it, and the embedded root).
CheckResult checkOpenVPNExtended(const std::string& host, std::int64_t port, const std::string& proto);

// The same, with where the handshake stopped and what it saw (the steps
// completed and the control packets; see OpenVPNFacts).
ProbeOutcome ProbeOpenVPN(const std::string& host, std::int64_t port, const std::string& proto,
                          const OpenVPNProbeOptions& options);

// Adds to `facts` what the server's whole answer to the push request says, as
// the engine read it: a push reply is accepted and gives the values of its
// `ifconfig` and `cipher` options (the arguments joined by one blank) and its
// `peer-id` (when it is a number); an authentication failure is rejected and
// gives the server's reason (the text after "AUTH_FAILED,", when there is
// one); any other answer gives nothing.
void AddPushReplyFacts(OpenVPNFacts& facts, const ovcore::model::PushReply& reply);

// The program's defaults for a probe (the build's time-out and embedded root).
OpenVPNProbeOptions DefaultOpenVPNProbeOptions();

// A logger that puts `prefix` before every record of `inner`, keeping each
// record's kind (so rate limiting still sees one kind per call site).
std::shared_ptr<ovcore::model::Logger> PrefixedLogger(std::shared_ptr<ovcore::model::Logger> inner, std::string prefix);

}  // namespace checker
