#pragma once
// A UDP relay between one client and one server that drops, reorders and duplicates datagrams at
// random, and can delay every datagram by a fixed time, to test behaviour on a bad or a long path
// on loopback (this kernel has no netem qdisc).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace testsupport {

struct UdpRelayOptions {
  std::string listen_host = "127.0.0.1";
  uint16_t listen_port = 0;  // 0: a free port is picked
  std::string target_host = "127.0.0.1";
  uint16_t target_port = 0;
  double loss = 0.15;  // probability, from 0 to 1, that one datagram in either direction is dropped
  // Probability that a datagram that is not dropped is held back and passed on after the next
  // datagram in its direction (or, when none follows, after `hold`).
  double reorder = 0;
  std::chrono::milliseconds hold{50};
  double duplicate = 0;  // probability that a datagram that is passed on is passed on twice
  // The path's latency in each direction: every datagram passed on leaves the relay this long
  // after the one that it was passed on from arrived (in arrival order).
  std::chrono::milliseconds delay{0};
  uint32_t seed = 1;     // the same seed and the same datagram sequence give the same fates

  // A relay on a free loopback port to 127.0.0.1:`target_port`.
  static UdpRelayOptions To(uint16_t target_port, double loss, uint32_t seed = 1) {
    UdpRelayOptions o;
    o.target_port = target_port;
    o.loss = loss;
    o.seed = seed;
    return o;
  }
};

// Forwards datagrams from the client (the last address that sent to the listening port) to the
// target and the target's answers back, dropping each with probability `loss`, then holding it
// back behind the next one with probability `reorder`, then sending it twice with probability
// `duplicate`, each send made `delay` after the arrival that caused it. Runs on a thread of its
// own from Start until destruction.
class LossyUdpRelay {
 public:
  // Binds the listening socket and starts relaying. Errors: socket, bind or connect failures.
  static base::Result<std::unique_ptr<LossyUdpRelay>> Start(UdpRelayOptions options);
  ~LossyUdpRelay();
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

  const std::string& Host() const { return options_.listen_host; }
  uint16_t Port() const { return options_.listen_port; }

  // Counters, per direction: datagrams passed on and datagrams dropped.
  uint64_t ForwardedToServer() const { return to_server_.load(); }
  uint64_t DroppedToServer() const { return dropped_to_server_.load(); }
  uint64_t ForwardedToClient() const { return to_client_.load(); }
  uint64_t DroppedToClient() const { return dropped_to_client_.load(); }
  // Both directions: datagrams passed on after a later one, and datagrams passed on twice.
  uint64_t Reordered() const { return reordered_.load(); }
  uint64_t Duplicated() const { return duplicated_.load(); }

 private:
  explicit LossyUdpRelay(UdpRelayOptions options) : options_(std::move(options)) {}
  void Run();

  UdpRelayOptions options_;
  int listen_fd_ = -1;
  int upstream_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<uint64_t> to_server_{0}, dropped_to_server_{0}, to_client_{0}, dropped_to_client_{0};
  std::atomic<uint64_t> reordered_{0}, duplicated_{0};
  std::thread thread_;
};

}  // namespace testsupport
