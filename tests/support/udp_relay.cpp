#include "support/udp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace testsupport {
namespace {

base::Result<sockaddr_in> Address(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return base::Error::New(fmt::format("not an IPv4 address: {}", host));
  return addr;
}

base::Error Errno(std::string_view what) { return base::Error::New(fmt::format("{}: {}", what, std::strerror(errno))); }

}  // namespace

base::Result<std::unique_ptr<LossyUdpRelay>> LossyUdpRelay::Start(UdpRelayOptions options) {
  if (options.loss < 0 || options.loss > 1) return base::Error::New("loss must lie between 0 and 1");
  auto listen_addr = Address(options.listen_host, options.listen_port);
  if (!listen_addr) return listen_addr.error();
  auto target_addr = Address(options.target_host, options.target_port);
  if (!target_addr) return target_addr.error();

  std::unique_ptr<LossyUdpRelay> relay(new LossyUdpRelay(std::move(options)));
  relay->listen_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  relay->upstream_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  relay->stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (relay->listen_fd_ < 0 || relay->upstream_fd_ < 0 || relay->stop_fd_ < 0) return Errno("socket");
  if (bind(relay->listen_fd_, reinterpret_cast<const sockaddr*>(&*listen_addr), sizeof *listen_addr) != 0)
    return Errno("bind " + relay->options_.listen_host);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(relay->listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  relay->options_.listen_port = ntohs(bound.sin_port);
  if (connect(relay->upstream_fd_, reinterpret_cast<const sockaddr*>(&*target_addr), sizeof *target_addr) != 0)
    return Errno("connect " + relay->options_.target_host);
  relay->thread_ = std::thread([r = relay.get()] { r->Run(); });
  return relay;
}

LossyUdpRelay::~LossyUdpRelay() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {listen_fd_, upstream_fd_, stop_fd_})
    if (fd >= 0) close(fd);
}

void LossyUdpRelay::Run() {
  std::mt19937 rng(options_.seed);
  std::bernoulli_distribution drop(options_.loss);
  std::vector<uint8_t> buf(65536);
  sockaddr_in client{};
  bool have_client = false;
  for (;;) {
    pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {upstream_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(listen_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) {
        client = from;
        have_client = true;
        if (drop(rng)) {
          ++dropped_to_server_;
        } else {
          ++to_server_;  // counted first, so a reader that got the datagram sees it counted
          (void)!send(upstream_fd_, buf.data(), static_cast<size_t>(n), 0);
        }
      }
    }
    if (fds[1].revents & (POLLIN | POLLERR)) {
      ssize_t n = recv(upstream_fd_, buf.data(), buf.size(), 0);
      if (n >= 0 && have_client) {
        if (drop(rng)) {
          ++dropped_to_client_;
        } else {
          ++to_client_;
          (void)!sendto(listen_fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&client),
                        sizeof client);
        }
      }
    }
  }
}

}  // namespace testsupport
