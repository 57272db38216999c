/*
 * Builds, sends and parses the opening packets of an OpenVPN session without a client. A test
 * makes a session id, wraps it with HardResetClient, passes the bytes to ExchangeOnce and gives
 * the answer to ParseServerReset, whose fields it can then compare with what it sent. ExchangeOnce
 * works out one deadline at its start, and its waits for the answer share it. Failures of the
 * network and packets that are too short come back as nullopt.
 */
#include "support/openvpn_probe.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace testsupport {
namespace {

// The caller must have checked that four bytes are there from `at`. The bytes are widened before
// the shift, so a high first byte cannot run into a sign bit. 00 00 01 02 gives 258.
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Closes the descriptor on whichever return ExchangeOnce takes. Don't copy it: both copies would
// close the same descriptor.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// Takes the first address found. The hint limits the answers to IPv4, which is what makes the cast
// to sockaddr_in valid; no service is passed, so the port is filled in by hand.
bool Resolve(const std::string& host, uint16_t port, sockaddr_in& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  out = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  out.sin_port = htons(port);
  freeaddrinfo(res);
  return true;
}

// With less than a millisecond left it returns false without polling. poll also reports a closed
// or failed connection as 1; the recv that follows then tells the two apart from data.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  pollfd p{fd, POLLIN, 0};
  return left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) == 1;
}

// TCP may deliver a packet in pieces, so it reads on until n bytes are there, all against the same
// deadline. A peer that closes early gives false; n of 0 succeeds without waiting.
bool ReadExact(int fd, uint8_t* out, size_t n, std::chrono::steady_clock::time_point until) {
  while (n > 0) {
    if (!WaitReadable(fd, until)) return false;
    ssize_t got = recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> HardResetClient(const SessionID& sid) {
  std::vector<uint8_t> b(1 + 8 + 1 + 4, 0x00);  // opcode/key id, session id, ack count 0, packet id 0
  // The opcode fills the upper five bits and the key id the lower three: 7 << 3 is 0x38, with key
  // id 0.
  b[0] = static_cast<uint8_t>(kHardResetClientV2 << 3);
  std::copy(sid.begin(), sid.end(), b.begin() + 1);
  return b;
}

// The opcode is returned unchecked, so the caller compares it with kHardResetServerV2. Bytes after
// the packet id are ignored.
std::optional<ServerReset> ParseServerReset(const std::vector<uint8_t>& b) {
  if (b.size() < 1 + 8 + 1) return std::nullopt;
  ServerReset r;
  r.opcode = b[0] >> 3;
  r.key_id = b[0] & 0x07;
  std::copy(b.begin() + 1, b.begin() + 9, r.session.begin());
  size_t n = b[9], at = 10;
  // The peer's session id is present just when there are acks. With none the packet needs 10 + 4 =
  // 14 bytes, with one 10 + 4 + 8 + 4 = 26. This check covers the reads below.
  if (b.size() < at + 4 * n + (n ? 8 : 0) + 4) return std::nullopt;
  for (size_t i = 0; i < n; ++i, at += 4) r.acks.push_back(Be32(b, at));
  if (n) {
    std::copy(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 8, r.remote_session.begin());
    at += 8;
  }
  r.packet_id = Be32(b, at);
  return r;
}

SessionID RandomSession() {
  std::random_device rd;
  SessionID s;
  for (auto& x : s) x = static_cast<uint8_t>(rd());
  return s;
}

std::optional<std::vector<uint8_t>> ExchangeOnce(const std::string& proto, const std::string& host, uint16_t port,
                                                 const std::vector<uint8_t>& packet, std::chrono::milliseconds within) {
  // Fixed before the name is resolved and the connection made, so their time is taken from what
  // the waits have left.
  const auto until = std::chrono::steady_clock::now() + within;
  sockaddr_in addr{};
  if (!Resolve(host, port, addr)) return std::nullopt;
  const bool tcp = proto == "tcp";
  Socket s{socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0)};
  // For UDP, connect sends nothing; it sets the peer, so that send needs no address and recv takes
  // datagrams from that peer alone.
  if (s.fd < 0 || connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  const size_t prefix = tcp ? 2 : 0;  // TCP frames each packet with its 16-bit length
  std::vector<uint8_t> out(prefix + packet.size());
  if (tcp) {
    // High byte first: a 14-byte packet is preceded by 00 0E. The packet must be at most 65535
    // bytes long for its length to fit.
    out[0] = static_cast<uint8_t>(packet.size() >> 8);
    out[1] = static_cast<uint8_t>(packet.size());
  }
  if (!packet.empty()) std::memcpy(out.data() + prefix, packet.data(), packet.size());
  // MSG_NOSIGNAL turns a connection closed by the peer into an error here, where SIGPIPE would end
  // the test process.
  if (send(s.fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return std::nullopt;
  if (!tcp) {
    if (!WaitReadable(s.fd, until)) return std::nullopt;
    std::vector<uint8_t> answer(2048);
    ssize_t n = recv(s.fd, answer.data(), answer.size(), 0);
    if (n < 0) return std::nullopt;
    // An empty datagram gives an empty vector, not nullopt: something did answer.
    answer.resize(static_cast<size_t>(n));
    return answer;
  }
  uint8_t len[2];
  if (!ReadExact(s.fd, len, 2, until)) return std::nullopt;
  std::vector<uint8_t> answer((size_t{len[0]} << 8) | len[1]);
  if (!ReadExact(s.fd, answer.data(), answer.size(), until)) return std::nullopt;
  return answer;
}

}  // namespace testsupport
