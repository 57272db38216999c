/*
 * Sits between a UDP client and a fixed target, dropping, duplicating and reordering datagrams by
 * random draws and delaying them by a fixed time. Start checks the options, opens the descriptors
 * and starts a thread; the destructor wakes that thread through an eventfd and joins it before
 * closing them. In Run a received datagram meets the drop draw, then pass(), which may hold it
 * back, then send_up or send_down, which write it at once or queue it until due. The poll timeout
 * is set from what is held or queued, so release() and flush() get their turn on a silent path
 * too.
 */
#include "support/udp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "support/netns.hpp"

namespace testsupport {
namespace {

base::Error Errno(std::string_view what) { return base::Error::New(fmt::format("{}: {}", what, std::strerror(errno))); }

}  // namespace

base::Result<std::unique_ptr<LossyUdpRelay>> LossyUdpRelay::Start(UdpRelayOptions options) {
  for (double p : {options.loss, options.reorder, options.duplicate})
    if (p < 0 || p > 1) return base::Error::New("loss, reorder and duplicate must lie between 0 and 1");
  if (options.delay.count() < 0) return base::Error::New("the delay cannot be negative");
  auto listen_addr = IPv4Address(options.listen_host, options.listen_port);
  if (!listen_addr) return listen_addr.error();
  auto target_addr = IPv4Address(options.target_host, options.target_port);
  if (!target_addr) return target_addr.error();

  // From here the relay owns the descriptors, so an early error return closes those already opened
  // through the destructor, which skips the join while no thread runs.
  std::unique_ptr<LossyUdpRelay> relay(new LossyUdpRelay(std::move(options)));
  relay->listen_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  relay->upstream_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  relay->stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (relay->listen_fd_ < 0 || relay->upstream_fd_ < 0 || relay->stop_fd_ < 0) return Errno("socket");
  if (bind(relay->listen_fd_, reinterpret_cast<const sockaddr*>(&*listen_addr), sizeof *listen_addr) != 0)
    return Errno("bind " + relay->options_.listen_host);
  // With listen_port 0 the system picks the port at bind; it is read back before the thread
  // starts, so that Port() returns the real one.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(relay->listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  relay->options_.listen_port = ntohs(bound.sin_port);
  // Connecting fixes the peer: send() needs no address, and datagrams from other senders are not
  // received on this socket.
  if (connect(relay->upstream_fd_, reinterpret_cast<const sockaddr*>(&*target_addr), sizeof *target_addr) != 0)
    return Errno("connect " + relay->options_.target_host);
  relay->thread_ = std::thread([r = relay.get()] { r->Run(); });
  return relay;
}

LossyUdpRelay::~LossyUdpRelay() {
  if (thread_.joinable()) {
    // An eventfd takes an 8-byte value; a nonzero count makes it readable, which ends a poll()
    // without a timeout.
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {listen_fd_, upstream_fd_, stop_fd_})
    if (fd >= 0) close(fd);
}

namespace {

using Clock = std::chrono::steady_clock;

// One direction of the relay: what is held back, and what waits out the path's delay.
struct Direction {
  // At most one datagram is held per direction; held_twice keeps its duplicate draw until it is
  // sent.
  std::optional<std::vector<uint8_t>> held;
  bool held_twice = false;
  Clock::time_point held_until{};
  std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> delayed;  // in the order due
};

// Milliseconds from now until `t`, rounded up, at least 0.
int MillisUntil(Clock::time_point t) {
  // Rounding up keeps poll() from waking early and spinning: 0.4 ms left gives 1, and a time
  // already past gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::max<long>(left, 0));
}

}  // namespace

void LossyUdpRelay::Run() {
  // Both directions draw from this one generator, so adding, removing or reordering a draw changes
  // the fate of the datagrams after it for a given seed.
  std::mt19937 rng(options_.seed);
  std::bernoulli_distribution drop(options_.loss);
  std::bernoulli_distribution reorder(options_.reorder);
  std::bernoulli_distribution duplicate(options_.duplicate);
  std::vector<uint8_t> buf(65536);
  sockaddr_in client{};
  bool have_client = false;
  Direction up, down;  // to the server, to the client

  auto wire_up = [&](const uint8_t* data, size_t n) { (void)!send(upstream_fd_, data, n, 0); };
  auto wire_down = [&](const uint8_t* data, size_t n) {
    (void)!sendto(listen_fd_, data, n, 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
  };
  // With a delay, a datagram waits in its direction's queue until it is due (arrival + delay).
  Clock::time_point arrived{};
  auto send_up = [&](const uint8_t* data, size_t n) {
    if (options_.delay.count() == 0) return wire_up(data, n);
    // The bytes are copied because buf is overwritten by the next receive.
    up.delayed.emplace_back(arrived + options_.delay, std::vector<uint8_t>(data, data + n));
  };
  auto send_down = [&](const uint8_t* data, size_t n) {
    if (options_.delay.count() == 0) return wire_down(data, n);
    down.delayed.emplace_back(arrived + options_.delay, std::vector<uint8_t>(data, data + n));
  };
  auto flush = [&](Direction& d, auto& wire) {
    // The delay is constant and arrived does not go back, so the front is due first and the loop
    // can stop at the first entry still waiting.
    while (!d.delayed.empty() && d.delayed.front().first <= Clock::now()) {
      wire(d.delayed.front().second.data(), d.delayed.front().second.size());
      d.delayed.pop_front();
    }
  };
  // Passes a datagram on (twice when so drawn), then the one held back, if any, behind it.
  auto pass = [&](Direction& d, const uint8_t* data, size_t n, auto& out) {
    const bool twice = duplicate(rng);
    if (twice) ++duplicated_;
    // While one datagram is held no reorder draw is made, so the next one goes out and frees it.
    // If A is held and B comes drawn twice, the output is B, B, A.
    if (!d.held && reorder(rng)) {
      d.held.emplace(data, data + n);
      d.held_twice = twice;
      d.held_until = Clock::now() + options_.hold;
      return;
    }
    for (int i = 0; i < (twice ? 2 : 1); i++) out(data, n);
    if (d.held) {
      ++reordered_;
      for (int i = 0; i < (d.held_twice ? 2 : 1); i++) out(d.held->data(), d.held->size());
      d.held.reset();
    }
  };
  // Sends what was held back for longer than `hold`, when nothing came after it.
  auto release = [&](Direction& d, auto& out) {
    // Not counted in reordered_, since no later datagram overtook this one.
    if (!d.held || Clock::now() < d.held_until) return;
    for (int i = 0; i < (d.held_twice ? 2 : 1); i++) out(d.held->data(), d.held->size());
    d.held.reset();
  };

  for (;;) {
    // Stays -1, an endless wait, unless something is held or queued; then the earliest of those
    // times wins.
    int timeout = -1;
    auto wait_until = [&](Clock::time_point t) {
      const int left = MillisUntil(t);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    };
    for (Direction* d : {&up, &down}) {
      if (d->held) wait_until(d->held_until + std::chrono::milliseconds(1));
      if (!d->delayed.empty()) wait_until(d->delayed.front().first);
    }
    pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {upstream_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping comes before reading, and whatever is still held or queued is discarded.
    if (fds[2].revents) return;
    arrived = Clock::now();
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(listen_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Zero is a valid length, an empty datagram, and is relayed like the rest. The sender
      // becomes the client even if its datagram is then dropped.
      if (n >= 0) {
        client = from;
        have_client = true;
        if (drop(rng)) {
          ++dropped_to_server_;
        } else {
          ++to_server_;  // counted first, so a reader that got the datagram sees it counted
          pass(up, buf.data(), static_cast<size_t>(n), send_up);
        }
      }
    }
    // A refusal by the target shows up as POLLERR; recv() collects the pending error and clears
    // it, otherwise poll() would return at once again and again.
    if (fds[1].revents & (POLLIN | POLLERR)) {
      ssize_t n = recv(upstream_fd_, buf.data(), buf.size(), 0);
      if (n >= 0 && have_client) {
        if (drop(rng)) {
          ++dropped_to_client_;
        } else {
          ++to_client_;
          pass(down, buf.data(), static_cast<size_t>(n), send_down);
        }
      }
    }
    // Stamped anew so that a datagram released now waits the full delay from this moment: hold 50
    // ms and delay 100 ms add up to about 150 ms.
    arrived = Clock::now();
    release(up, send_up);
    if (have_client) release(down, send_down);
    flush(up, wire_up);
    if (have_client) flush(down, wire_down);
  }
}

}  // namespace testsupport
