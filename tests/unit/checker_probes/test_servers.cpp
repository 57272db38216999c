/*
 * Provides the peers the probe tests talk to on loopback: a listener that never accepts, a TLS or
 * plain-text server, and a UDP responder, along with a temporary file and helpers for HTTP text.
 * Sockets are bound to port 0, so the kernel picks a free port, which is then read back. The two
 * servers with a thread start it once their socket is ready; their destructors set stopping_, wake
 * the blocked call, join, and only then close the descriptor.
 */
#include "test_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/process.hpp"

namespace checkertest {

namespace {

// The probes write to peers that may have gone; keep SIGPIPE from ending the tests.
const bool kIgnoreBrokenPipe = [] {
  platform::IgnoreBrokenPipe();
  return true;
}();

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The caller owns the returned descriptor. A failed bind or listen closes it before throwing, and
// port is written only on success.
int ListenOnLoopback(int backlog, std::uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    throw std::runtime_error("bind/listen");
  }
  *port = BoundPort(fd);
  return fd;
}

// A guard so that a client that never sends cannot hang the test forever.
void SetReceiveGuard(int fd) {
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

}  // namespace

// Binds a port to learn a free number, then gives it up. Nothing reserves the number afterwards,
// so a test should use it soon.
std::uint16_t ClosedPort() {
  std::uint16_t port = 0;
  int fd = ListenOnLoopback(1, &port);
  close(fd);
  return port;
}

SilentListener::SilentListener(int backlog) { fd_ = ListenOnLoopback(backlog, &port_); }
SilentListener::~SilentListener() { close(fd_); }

TlsServer::TlsServer(const Leaf& leaf, Handler handler) : TlsServer(leaf, TlsServerOptions{}, std::move(handler)) {}

TlsServer::TlsServer(const Leaf& leaf, const TlsServerOptions& options, Handler handler)
    : handler_(std::move(handler)), toCut_(options.cutFirst) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to certificate and key, so the leaf may be a temporary
  // that is gone after this constructor.
  if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, leaf.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, leaf.key.get()) != 1)
    throw std::runtime_error("server tls context");
  // An old version needs the system's own floor (and security level) lowered to be spoken at all.
  if (options.maxVersion != 0 &&
      (SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION) != 1 ||
       SSL_CTX_set_max_proto_version(ctx_, options.maxVersion) != 1 ||
       SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0") != 1))
    throw std::runtime_error("server tls version");
  // Has to follow the version block, as it replaces the cipher list set there.
  if (!options.cipherList.empty() && SSL_CTX_set_cipher_list(ctx_, options.cipherList.c_str()) != 1)
    throw std::runtime_error("server cipher list");
  // Comes last because the thread it starts reads ctx_, handler_ and toCut_.
  Listen();
}

TlsServer::TlsServer(std::string plainReply) : plainReply_(std::move(plainReply)) { Listen(); }

void TlsServer::Listen() {
  fd_ = ListenOnLoopback(16, &port_);
  thread_ = std::thread([this] { Serve(); });
}

TlsServer::~TlsServer() {
  // Set before the shutdown, so that the accept it wakes finds the flag and the loop ends. The
  // join then waits for a client still being served, which keeps fd_ and ctx_ alive for as long as
  // the thread uses them.
  stopping_ = true;
  shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  close(fd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// Returns a copy made under the lock, as the server's thread may be appending.
std::vector<std::string> TlsServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TlsServer::Serve() {
  while (!stopping_) {
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) continue;
    SetReceiveGuard(client);
    if (!stopping_) Handle(client);
    close(client);
  }
}

// Tries the cut first, then the plain reply, then TLS. Serve closes the client after each of them,
// so the early returns leak nothing.
void TlsServer::Handle(int client) {
  if (toCut_ > 0) {
    --toCut_;
    return;  // closed at once
  }
  if (plainReply_) {
    (void)!write(client, plainReply_->data(), plainReply_->size());
    return;
  }
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) == 1) {
    char buf[4096];
    if (handler_) {
      std::string head;
      // The head may arrive in pieces, so the blank line is searched for in all that has been
      // read. If the client leaves or the receive guard expires first, the handler is not called.
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        {
          // Recorded before the reply is sent, so a client that has its answer can count on
          // finding its request in the list. The lock is released before the handler runs.
          std::lock_guard lock(mutex_);
          requests_.push_back(head);
        }
        std::string reply = handler_(head);
        size_t sent = 0;
        while (sent < reply.size()) {
          int n = SSL_write(ssl, reply.data() + sent, static_cast<int>(reply.size() - sent));
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
    } else {
      // Without a handler the server reads and discards until the client ends the connection.
      while (SSL_read(ssl, buf, sizeof(buf)) > 0) {
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

std::string HttpResponse(int code, const std::string& reason, const std::string& body,
                         const std::string& extraHeaders) {
  // extraHeaders must end each header with its own line end, because only the one that forms the
  // blank line is added here.
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

// Takes what lies between the first two spaces: "GET /quoted HTTP/1.1" gives /quoted. Without a
// second space the rest is returned, without any space nothing.
std::string RequestTarget(const std::string& head) {
  size_t start = head.find(' ');
  if (start == std::string::npos) return "";
  size_t end = head.find(' ', start + 1);
  return head.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

FakeNtpServer::FakeNtpServer(Responder responder) : responder_(std::move(responder)) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("udp bind");
  port_ = BoundPort(fd_);
  thread_ = std::thread([this] {
    std::vector<std::uint8_t> buf(1500);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Checked before the datagram is used, so the destructor's wake-up byte never reaches the
      // responder.
      if (stopping_) return;
      if (n < 0) continue;
      auto answer = responder_(std::span<const std::uint8_t>(buf.data(), static_cast<size_t>(n)));
      if (answer) sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

FakeNtpServer::~FakeNtpServer() {
  stopping_ = true;
  // One datagram to ourselves wakes the receiving thread.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(port_);
  char byte = 0;
  sendto(s, &byte, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  close(s);
  thread_.join();
  close(fd_);
}

TempFile::TempFile(const std::string& content) {
  // A writable array, because mkstemp replaces the X's in place with the name it created.
  char name[] = "/tmp/reachmark-test-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  (void)!write(fd, content.data(), content.size());
  close(fd);
  path_ = name;
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

}  // namespace checkertest
