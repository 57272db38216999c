#pragma once
// A TCP relay that cuts what passes through it into small pieces and delays each, to test the
// stream framing and the handshake over a slow, fragmenting path on loopback.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace testsupport {

struct TcpRelayOptions {
  std::string listen_host = "127.0.0.1";
  uint16_t listen_port = 0;  // 0: a free port is picked
  std::string target_host = "127.0.0.1";
  uint16_t target_port = 0;
  size_t max_piece = 16;                     // each write carries 1 to max_piece bytes
  std::chrono::milliseconds max_delay{3};    // and waits 0 to max_delay before it
  uint32_t seed = 1;                         // connection i draws from seed + i

  // A relay on a free loopback port to 127.0.0.1:`target_port`.
  static TcpRelayOptions To(uint16_t target_port, uint32_t seed = 1) {
    TcpRelayOptions o;
    o.target_port = target_port;
    o.seed = seed;
    return o;
  }
};

// Accepts clients on the listening port; for each, connects to the target and copies both
// directions, every write cut to a random size of at most `max_piece` bytes and preceded by a
// random pause of at most `max_delay`. An end of stream is passed on as one; an error closes
// both sides. Runs threads of its own from Start until destruction.
class SlowTcpRelay {
 public:
  // Binds and listens. Errors: socket, bind or listen failures.
  static base::Result<std::unique_ptr<SlowTcpRelay>> Start(TcpRelayOptions options);
  ~SlowTcpRelay();
  SlowTcpRelay(const SlowTcpRelay&) = delete;
  SlowTcpRelay& operator=(const SlowTcpRelay&) = delete;

  const std::string& Host() const { return options_.listen_host; }
  uint16_t Port() const { return options_.listen_port; }

  uint64_t Connections() const { return connections_.load(); }
  // Writes made in both directions of all connections, and bytes carried.
  uint64_t Pieces() const { return pieces_.load(); }
  uint64_t Bytes() const { return bytes_.load(); }

 private:
  explicit SlowTcpRelay(TcpRelayOptions options) : options_(std::move(options)) {}
  void Accept();
  void Copy(int from, int to, uint32_t seed);

  TcpRelayOptions options_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> connections_{0}, pieces_{0}, bytes_{0};
  std::mutex mu_;
  std::vector<int> fds_;               // every connection's sockets, shut down at the end
  std::vector<std::thread> copiers_;
  std::thread acceptor_;
};

}  // namespace testsupport
