/*
 * Relays TCP connections to a target, cutting the stream into random pieces with random pauses.
 * One thread accepts; each connection gets two copier threads, one per direction, which share its
 * two sockets. Copiers only shut sockets down and never close them: the descriptors stay in fds_
 * until the destructor has joined every thread.
 */
#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "support/netns.hpp"

namespace testsupport {
namespace {

base::Error Errno(std::string_view what) { return base::Error::New(fmt::format("{}: {}", what, std::strerror(errno))); }

// Writes all of buf; false on an error.
bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the test
    // process.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<SlowTcpRelay>> SlowTcpRelay::Start(TcpRelayOptions options) {
  // Zero would give the piece distribution in Copy the invalid range 1 to 0.
  if (options.max_piece == 0) return base::Error::New("max_piece must be at least 1");
  auto listen_addr = IPv4Address(options.listen_host, options.listen_port);
  if (!listen_addr) return listen_addr.error();
  // Checked here so that Accept can dereference the same conversion without a test.
  if (auto target = IPv4Address(options.target_host, options.target_port); !target) return target.error();

  std::unique_ptr<SlowTcpRelay> relay(new SlowTcpRelay(std::move(options)));
  relay->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  relay->stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (relay->listen_fd_ < 0 || relay->stop_fd_ < 0) return Errno("socket");
  int one = 1;
  setsockopt(relay->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(relay->listen_fd_, reinterpret_cast<const sockaddr*>(&*listen_addr), sizeof *listen_addr) != 0)
    return Errno("bind " + relay->options_.listen_host);
  if (listen(relay->listen_fd_, 64) != 0) return Errno("listen");
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // Reads back the port the kernel chose when listen_port was 0.
  getsockname(relay->listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  relay->options_.listen_port = ntohs(bound.sin_port);
  // The thread holds a plain pointer to the relay, which stays valid because the destructor joins
  // it.
  relay->acceptor_ = std::thread([r = relay.get()] { r->Accept(); });
  return relay;
}

SlowTcpRelay::~SlowTcpRelay() {
  // The order matters: the flag comes first, then the acceptor is joined so that no connection can
  // be added, then the shutdowns wake the copiers. Closing waits for their end, as a freed
  // descriptor number could be reused while a copier still uses it.
  stopping_ = true;
  if (acceptor_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    acceptor_.join();
  }
  {
    std::lock_guard l(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);  // ends every copier's blocked read
  }
  for (auto& t : copiers_) t.join();
  for (int fd : fds_) close(fd);
  for (int fd : {listen_fd_, stop_fd_})
    if (fd >= 0) close(fd);
}

void SlowTcpRelay::Accept() {
  auto target = *IPv4Address(options_.target_host, options_.target_port);
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is never read, so any event on it means stop.
    if (fds[1].revents) return;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      close(client);
      if (server >= 0) close(server);
      continue;
    }
    int one = 1;
    // Without this the kernel could merge small pieces into larger segments again.
    for (int fd : {client, server}) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each direction gets its own repeatable random sequence: with seed 5 and a counter of 2 the
    // value is 7, and the copiers get 14 and 15.
    const uint32_t seed = options_.seed + static_cast<uint32_t>(connections_++);
    std::lock_guard l(mu_);
    fds_.push_back(client);
    fds_.push_back(server);
    copiers_.emplace_back([this, client, server, seed] { Copy(client, server, seed * 2); });
    copiers_.emplace_back([this, client, server, seed] { Copy(server, client, seed * 2 + 1); });
  }
}

void SlowTcpRelay::Copy(int from, int to, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> piece(1, options_.max_piece);
  std::uniform_int_distribution<long> delay(0, options_.max_delay.count());
  std::vector<uint8_t> buf(16384);
  for (;;) {
    ssize_t n = recv(from, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Shutting only the write side leaves the opposite direction open, so a reply still arrives
    // after the request has ended.
    if (n <= 0) {
      // End of stream passes on as one; an error (or the relay's end) closes both ways.
      shutdown(to, n == 0 && !stopping_ ? SHUT_WR : SHUT_RDWR);
      if (n < 0) shutdown(from, SHUT_RDWR);
      return;
    }
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      // The last piece is cut to what is left: 250 bytes with draws of 80, 100 and 90 go out as
      // 80, 100 and 70.
      const size_t len = std::min(piece(rng), static_cast<size_t>(n) - at);
      // A pause before each piece, as a slow path would make: latency, not synchronisation.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
      // The flag is tested after the pause, so a stopping relay drops the rest of its buffer.
      // Shutting both sockets also ends the copier of the other direction.
      if (stopping_ || !WriteAll(to, buf.data() + at, len)) {
        shutdown(from, SHUT_RDWR);
        shutdown(to, SHUT_RDWR);
        return;
      }
      ++pieces_;
      bytes_ += len;
      at += len;
    }
  }
}

}  // namespace testsupport
