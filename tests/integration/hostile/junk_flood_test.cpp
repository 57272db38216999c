// A server that answers the client's hard reset and then floods junk: the warnings it causes are
// limited, so standard error stays small while the first warnings are still there to read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "checker/build_constants.hpp"
#include "checker/probes/openvpn_probe.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// A UDP "server" on 127.0.0.1: answers the first client hard reset with a server hard reset, then
// sends junk datagrams to the client as fast as it can until stopped.
class JunkServer {
 public:
  JunkServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~JunkServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  uint16_t Port() const { return port_; }
  bool Answered() const { return answered_; }
  long JunkSent() const { return junk_; }

 private:
  void run() {
    std::vector<uint8_t> buf(2048);
    sockaddr_in client{};
    // Wait for the client's hard reset: opcode 7, key id 0, then its session id.
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      socklen_t len = sizeof client;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
      if (n >= 14 && buf[0] == (7 << 3)) break;
    }
    if (stop_) return;
    // P_CONTROL_HARD_RESET_SERVER_V2: our session id, one ack (packet id 0) for the client's
    // session, packet id 0.
    std::vector<uint8_t> reset{8 << 3, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 0, 0, 0};
    reset.insert(reset.end(), buf.begin() + 1, buf.begin() + 9);
    reset.insert(reset.end(), {0, 0, 0, 0});
    sendto(fd_, reset.data(), reset.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    answered_ = true;

    std::mt19937 rng(12);
    std::uniform_int_distribution<int> byte(0, 255), size(1, 120);
    while (!stop_) {
      std::vector<uint8_t> junk(size(rng));
      for (auto& b : junk) b = static_cast<uint8_t>(byte(rng));
      if (sendto(fd_, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client) > 0) junk_++;
      // Keep the pace a fast link would have without starving the client on a busy machine.
      if (junk_ % 64 == 0) std::this_thread::yield();
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answered_{false};
  std::atomic<long> junk_{0};
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

TEST(JunkFlood, StandardErrorStaysSmall) {
  auto ns = testsupport::RequirePrivateNetworkNamespace();
  ASSERT_TRUE(ns) << ns.error().Text();

  JunkServer server;
  ASSERT_NE(server.Port(), 0);

  // The probe's warnings go to standard error through the default logger: send it to a file.
  testsupport::TempDir dir;
  const auto path = dir.Path() / "stderr";
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  dup2(fileno(file), 2);
  checker::OpenVPNProbeOptions options;
  options.deadline = 3s;
  options.caPEM = std::string(checker::build::kCloudRootCA);
  const auto result = checker::checkOpenVPNExtended("127.0.0.1", server.Port(), "udp", options);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(file);

  const long junk = server.JunkSent();
  const std::string out = testsupport::ReadFile(path);
  const auto lines = Lines(out);

  EXPECT_FALSE(result.ok);
  ASSERT_TRUE(server.Answered()) << "the client never sent its hard reset";
  // Without the limit every junk packet is a warning line.
  EXPECT_GT(junk, 2000) << "too little junk to show anything";
  // A handful of kinds (four or five are seen), each at most nine lines: five at first, one a
  // second over the 3 s, one closing count; and the outcome. Unlimited, it is one line a packet.
  EXPECT_LE(lines.size(), 100u) << out.substr(0, 4000);
  EXPECT_LT(out.size(), 20000u);

  // The first warnings are there as they came, and the limiting says what it left out.
  bool parse_warning = false, suppressed = false, outcome = false;
  for (const auto& l : lines) {
    parse_warning |= l.find(" warn packetmuxer: moveUpWorker: ParsePacket: ") != std::string::npos;
    suppressed |= l.find(" similar messages suppressed)") != std::string::npos;
    outcome |= l.find(" warn openvpn handshake error") != std::string::npos;
  }
  EXPECT_TRUE(parse_warning) << out;
  EXPECT_TRUE(suppressed) << out;
  EXPECT_TRUE(outcome) << out;
}

}  // namespace
