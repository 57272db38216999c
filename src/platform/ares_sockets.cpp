// c-ares' sockets as non-blocking Asio UDP sockets.
#include "platform/ares_sockets.hpp"

#include <cstring>
#include <vector>

#include <asio/error.hpp>

#include "platform/socket_errors.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// c-ares passes its own iovec on Windows (ares_writev.h), which ares.h only
// names; the layout is this one.
struct iovec {
  void* iov_base;
  size_t iov_len;
};
#else
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace platform {

std::shared_ptr<AresSockets> AresSockets::Create(asio::any_io_executor executor) {
  return std::shared_ptr<AresSockets>(new AresSockets(std::move(executor)));
}

AresSockets::AresSockets(asio::any_io_executor executor) : executor_(std::move(executor)) {
  functions_.asocket = &AresSockets::Open;
  functions_.aclose = &AresSockets::Close;
  functions_.aconnect = &AresSockets::Connect;
  functions_.arecvfrom = &AresSockets::ReceiveFrom;
  functions_.asendv = &AresSockets::SendVector;
}

AresSockets::~AresSockets() = default;

void AresSockets::Attach(ares_channel channel) { ares_set_socket_functions(channel, &functions_, this); }

asio::ip::udp::socket* AresSockets::Find(ares_socket_t fd) {
  auto it = sockets_.find(fd);
  return it == sockets_.end() ? nullptr : it->second.get();
}

void AresSockets::WaitReadable(ares_socket_t fd, std::function<void(std::error_code)> ready) {
  auto* socket = Find(fd);
  if (socket == nullptr) return;
  socket->async_wait(asio::ip::udp::socket::wait_read,
                     [self = shared_from_this(), ready = std::move(ready)](std::error_code ec) { ready(ec); });
}

void AresSockets::Failed(asio::ip::udp::socket& socket, const std::error_code& ec) {
  fault_ = Fault{ec, TakeIcmpError(socket)};
}

namespace {

bool WouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

ares_socket_t AresSockets::Open(int family, int type, int, void* self) {
  auto* s = static_cast<AresSockets*>(self);
  if (type != SOCK_DGRAM || (family != AF_INET && family != AF_INET6)) {
    SetLastSocketError(asio::error::operation_not_supported);
    return ARES_SOCKET_BAD;
  }
  auto socket = std::make_unique<asio::ip::udp::socket>(s->executor_);
  std::error_code ec;
  socket->open(family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec) socket->non_blocking(true, ec);
  if (ec) {
    SetLastSocketError(ec);
    return ARES_SOCKET_BAD;
  }
  (void)KeepIcmpErrors(*socket);
  const auto fd = static_cast<ares_socket_t>(socket->native_handle());
  s->sockets_[fd] = std::move(socket);
  return fd;
}

int AresSockets::Close(ares_socket_t fd, void* self) {
  auto* s = static_cast<AresSockets*>(self);
  auto it = s->sockets_.find(fd);
  if (it == s->sockets_.end()) return -1;
  std::error_code ignored;
  it->second->close(ignored);  // a pending wait ends with operation_aborted
  s->sockets_.erase(it);
  return 0;
}

int AresSockets::Connect(ares_socket_t fd, const struct sockaddr* address, ares_socklen_t length, void* self) {
  auto* socket = static_cast<AresSockets*>(self)->Find(fd);
  asio::ip::udp::endpoint endpoint;
  if (socket == nullptr || length <= 0 || static_cast<std::size_t>(length) > endpoint.capacity()) {
    SetLastSocketError(asio::error::invalid_argument);
    return -1;
  }
  std::memcpy(endpoint.data(), address, static_cast<std::size_t>(length));
  endpoint.resize(static_cast<std::size_t>(length));
  std::error_code ec;
  socket->connect(endpoint, ec);
  if (ec) {
    SetLastSocketError(ec);
    return -1;
  }
  return 0;
}

ares_ssize_t AresSockets::ReceiveFrom(ares_socket_t fd, void* data, std::size_t length, int,
                                      struct sockaddr* from, ares_socklen_t* fromLength, void* self) {
  auto* s = static_cast<AresSockets*>(self);
  auto* socket = s->Find(fd);
  if (socket == nullptr) {
    SetLastSocketError(asio::error::bad_descriptor);
    return -1;
  }
  asio::ip::udp::endpoint sender;
  std::error_code ec;
  const std::size_t n = socket->receive_from(asio::buffer(data, length), sender, 0, ec);
  if (ec) {
    if (!WouldBlock(ec)) s->Failed(*socket, ec);
    SetLastSocketError(ec);
    return -1;
  }
  if (from != nullptr && fromLength != nullptr) {
    const std::size_t room = *fromLength > 0 ? static_cast<std::size_t>(*fromLength) : 0;
    std::memcpy(from, sender.data(), std::min(room, sender.size()));
    *fromLength = static_cast<ares_socklen_t>(sender.size());
  }
  return static_cast<ares_ssize_t>(n);
}

ares_ssize_t AresSockets::SendVector(ares_socket_t fd, const struct iovec* vector, int count, void* self) {
  auto* s = static_cast<AresSockets*>(self);
  auto* socket = s->Find(fd);
  if (socket == nullptr || count < 0) {
    SetLastSocketError(asio::error::bad_descriptor);
    return -1;
  }
  std::vector<asio::const_buffer> buffers;
  for (int i = 0; i < count; ++i) buffers.emplace_back(vector[i].iov_base, vector[i].iov_len);
  std::error_code ec;
  const std::size_t n = socket->send(buffers, 0, ec);
  if (ec) {
    if (!WouldBlock(ec)) s->Failed(*socket, ec);
    SetLastSocketError(ec);
    return -1;
  }
  return static_cast<ares_ssize_t>(n);
}

}  // namespace platform
