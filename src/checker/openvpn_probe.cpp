#include "checker/openvpn_probe.hpp"

#include <mutex>
#include <random>

#include "checker/build_constants.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/networkio/osdialer.hpp"
#include "ovcore/tunnel/tunnel.hpp"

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

CheckResult checkOpenVPNExtended(const std::string& host, std::int64_t port, const std::string& proto,
                                 const OpenVPNProbeOptions& options) {
  // The deadline starts before the dial, so it always ends the probe before
  // the tunnel's own handshake timer would.
  const auto ctx = base::Context::WithTimeout(options.deadline);

  const auto opts = NewProbeOptions(host, port, proto, options.caPEM);
  const auto cfg = ovcore::config::NewConfig({ovcore::config::WithOpenVPNOptions(opts)});

  auto tunnel = ovcore::tunnel::Start(ctx, std::make_shared<ovcore::networkio::OSDialer>(), cfg);
  ctx.Cancel();
  if (!tunnel) return CheckResult::Failure(tunnel.error());
  // The verdict is known: a live tunnel would only hold a socket and a thread,
  // and could print into the report, until the process ends.
  (void)(*tunnel)->Close();
  return CheckResult::Success();
}

CheckResult checkOpenVPNExtended(const std::string& host, std::int64_t port, const std::string& proto) {
  OpenVPNProbeOptions options;
  options.deadline = build::kOpenVPNProbeTimeout;
  options.caPEM = std::string(build::kCloudRootCA);
  return checkOpenVPNExtended(host, port, proto, options);
}

}  // namespace checker
