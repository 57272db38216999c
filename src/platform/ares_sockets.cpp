// c-ares' sockets as non-blocking Asio UDP sockets.
#include "platform/ares_sockets.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include <asio/error.hpp>

#include "platform/socket_errors.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// c-ares passes its own iovec on Windows (ares_writev.h), which ares.h only
// names; the layout is this one.
struct iovec {
  // SendVector reads c-ares' own array through this definition, so the order and types of the two
  // fields must match what c-ares lays out: pointer first, then length.
  void* iov_base;
  size_t iov_len;
};
#else
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace platform {

std::string ResolverLibraryVersion() { return std::string("c-ares ") + ares_version(nullptr); }

// The constructor is private, which rules out std::make_shared. The object must be owned by a
// shared_ptr, because WaitReadable and Receive call shared_from_this to stay alive until their
// handlers have run.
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

// c-ares gets plain pointers to the function table and to this object, and neither keeps the
// object alive. The second pointer comes back as `self` in each static function below.
void AresSockets::Attach(ares_channel channel) { ares_set_socket_functions(channel, &functions_, this); }

std::shared_ptr<AresSockets::Entry> AresSockets::Find(ares_socket_t fd) {
  auto it = sockets_.find(fd);
  return it == sockets_.end() ? nullptr : it->second;
}

void AresSockets::WaitReadable(ares_socket_t fd, std::function<void(std::error_code)> ready) {
  auto entry = Find(fd);
  // An unknown descriptor drops `ready` without ever calling it.
  if (!entry) return;
  if (!entry->arrived.empty()) {
    // Posted, not called here, so that `ready` never runs inside the caller's own call.
    asio::post(executor_, [self = shared_from_this(), ready = std::move(ready)] { ready({}); });
    return;
  }
  // Stored before Receive, which does nothing when a receive is already pending; that receive's
  // handler then finds the waiter.
  entry->waiter = std::move(ready);
  Receive(entry);
}

void AresSockets::Receive(const std::shared_ptr<Entry>& entry) {
  // One receive at a time, since `buffer` and `from` belong to the entry and a second receive
  // would write over them.
  if (entry->receiving || entry->closed) return;
  entry->receiving = true;
  entry->socket.async_receive_from(
      asio::buffer(entry->buffer), entry->from,
      [self = shared_from_this(), entry](std::error_code ec, std::size_t n) {
        // Cleared first, or the Receive further down would return without starting the next one.
        entry->receiving = false;
        // Whatever arrived for a closed socket is dropped, and a waiter learns of the close
        // through operation_aborted.
        if (entry->closed) {
          if (auto w = std::exchange(entry->waiter, nullptr)) w(asio::error::operation_aborted);
          return;
        }
        Entry::Arrival a;
        a.error = ec;
        if (!ec) {
          // Copied out, because the next receive reuses the same buffer.
          a.datagram.assign(entry->buffer.begin(), entry->buffer.begin() + static_cast<long>(n));
          a.from = entry->from;
        }
        entry->arrived.push_back(std::move(a));
        // A socket that reported an error is closed by c-ares; one that
        // brought a datagram may bring more.
        if (!ec) self->Receive(entry);
        // The waiter gets success even when the receive failed: the error sits in the queue, and
        // ReceiveFrom hands it to c-ares. The waiter is emptied before the call, so that it can
        // register a new one through WaitReadable.
        if (auto w = std::exchange(entry->waiter, nullptr)) w({});
      });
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
  auto entry = std::make_shared<Entry>(s->executor_);
  std::error_code ec;
  entry->socket.open(family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) {
    SetLastSocketError(ec);
    return ARES_SOCKET_BAD;
  }
  (void)KeepIcmpErrors(entry->socket);
  // Read before the entry is moved into the map. The descriptor is only the key; the Asio socket
  // still owns it, so it has to be closed through Close.
  const auto fd = static_cast<ares_socket_t>(entry->socket.native_handle());
  s->sockets_[fd] = std::move(entry);
  return fd;
}

int AresSockets::Close(ares_socket_t fd, void* self) {
  auto* s = static_cast<AresSockets*>(self);
  auto it = s->sockets_.find(fd);
  if (it == s->sockets_.end()) return -1;
  std::error_code ignored;
  // Set before the close, so the pending receive's handler sees it. That handler holds the entry
  // too, which keeps the buffer valid after the erase below.
  it->second->closed = true;
  it->second->socket.close(ignored);  // the pending receive ends with operation_aborted
  s->sockets_.erase(it);
  return 0;
}

int AresSockets::Connect(ares_socket_t fd, const struct sockaddr* address, ares_socklen_t length, void* self) {
  auto entry = static_cast<AresSockets*>(self)->Find(fd);
  asio::ip::udp::endpoint endpoint;
  // Checked before the copy, which would otherwise write past the endpoint's storage.
  if (!entry || length <= 0 || static_cast<std::size_t>(length) > endpoint.capacity()) {
    SetLastSocketError(asio::error::invalid_argument);
    return -1;
  }
  std::memcpy(endpoint.data(), address, static_cast<std::size_t>(length));
  endpoint.resize(static_cast<std::size_t>(length));
  std::error_code ec;
  // Connecting a UDP socket sends nothing; it fixes the peer, so SendVector needs no address.
  entry->socket.connect(endpoint, ec);
  if (ec) {
    // No route to the server, say: the query's failure says so.
    static_cast<AresSockets*>(self)->fault_ = Fault{ec, std::nullopt};
    SetLastSocketError(ec);
    return -1;
  }
  // Pending before the first datagram goes out: Wine reports a refusal only
  // to a receive that waits when it comes.
  static_cast<AresSockets*>(self)->Receive(entry);
  return 0;
}

ares_ssize_t AresSockets::ReceiveFrom(ares_socket_t fd, void* data, std::size_t length, int,
                                      struct sockaddr* from, ares_socklen_t* fromLength, void* self) {
  auto* s = static_cast<AresSockets*>(self);
  auto entry = s->Find(fd);
  if (!entry) {
    SetLastSocketError(asio::error::bad_descriptor);
    return -1;
  }
  if (entry->arrived.empty()) {
    // Nothing yet: the pending receive brings the next.
    s->Receive(entry);
    SetLastSocketError(asio::error::would_block);
    return -1;
  }
  // Each call takes one whole arrival, in the order received, whether datagram or error.
  Entry::Arrival a = std::move(entry->arrived.front());
  entry->arrived.pop_front();
  if (a.error) {
    // The fault is recorded first and the last socket error set after it, so that nothing done in
    // between can replace the code c-ares reads.
    s->Failed(entry->socket, a.error);
    SetLastSocketError(a.error);
    return -1;
  }
  // A datagram longer than `length` is cut and its rest lost, as with recvfrom: 700 bytes read
  // into 512 return 512, and the other 188 are gone.
  const std::size_t n = std::min(length, a.datagram.size());
  if (n > 0) std::memcpy(data, a.datagram.data(), n);
  if (from != nullptr && fromLength != nullptr) {
    // A negative length counts as no room. The address is cut to the room given, but its full size
    // is reported: with room for 16 bytes, a 28-byte address has 16 copied and 28 stored in
    // `fromLength`.
    const std::size_t room = *fromLength > 0 ? static_cast<std::size_t>(*fromLength) : 0;
    std::memcpy(from, a.from.data(), std::min(room, a.from.size()));
    *fromLength = static_cast<ares_socklen_t>(a.from.size());
  }
  return static_cast<ares_ssize_t>(n);
}

ares_ssize_t AresSockets::SendVector(ares_socket_t fd, const struct iovec* vector, int count, void* self) {
  auto* s = static_cast<AresSockets*>(self);
  auto entry = s->Find(fd);
  if (!entry || count < 0) {
    SetLastSocketError(asio::error::bad_descriptor);
    return -1;
  }
  std::vector<asio::const_buffer> buffers;
  // The pieces are gathered without copying and leave as one datagram, not one for each piece.
  for (int i = 0; i < count; ++i) buffers.emplace_back(vector[i].iov_base, vector[i].iov_len);
  std::error_code ec;
  // A datagram socket's send does not wait (it fails when the system cannot take it).
  const std::size_t n = entry->socket.send(buffers, 0, ec);
  if (ec) {
    // A send that would only have blocked is no fault, so LastFault keeps its earlier value;
    // c-ares still gets the error and -1.
    if (!WouldBlock(ec)) s->Failed(entry->socket, ec);
    SetLastSocketError(ec);
    return -1;
  }
  s->Receive(entry);  // pending already since the connect; here for a socket that had an error
  return static_cast<ares_ssize_t>(n);
}

}  // namespace platform
