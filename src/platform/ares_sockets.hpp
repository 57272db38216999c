#pragma once
// The sockets of a c-ares channel as Asio sockets, so that an io_context
// drives the channel with its own waits (no thread, no select loop of c-ares'
// own), and so that a failed query says why: the system's error and the ICMP
// error behind it, which c-ares itself folds into one "connection refused".
//
// c-ares asks for sockets, connects, reads, writes and closes them through
// the functions installed here; its sockets are UDP only (a channel that sets
// ARES_FLAG_IGNTC never opens TCP), non-blocking, each keeping its ICMP errors
// where the system can (platform/icmp.hpp).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include <ares.h>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "platform/icmp.hpp"

namespace platform {

class AresSockets : public std::enable_shared_from_this<AresSockets> {
 public:
  // A failed send or receive.
  struct Fault {
    std::error_code error;
    std::optional<IcmpError> icmp;  // when the system told it
  };

  static std::shared_ptr<AresSockets> Create(asio::any_io_executor executor);
  ~AresSockets();
  AresSockets(const AresSockets&) = delete;
  AresSockets& operator=(const AresSockets&) = delete;

  // Makes `channel` use these sockets. The channel must be destroyed before
  // this object (its sockets are closed then).
  void Attach(ares_channel channel);

  // Calls `ready` on the executor once `fd` can be read, or with an error
  // once the wait was cancelled or the socket closed (which c-ares may do at
  // any time). No wait when `fd` is not one of these sockets.
  void WaitReadable(ares_socket_t fd, std::function<void(std::error_code)> ready);

  // The last send or receive that failed (not one that would have blocked).
  const std::optional<Fault>& LastFault() const { return fault_; }

 private:
  explicit AresSockets(asio::any_io_executor executor);
  asio::ip::udp::socket* Find(ares_socket_t fd);
  void Failed(asio::ip::udp::socket& socket, const std::error_code& ec);

  static ares_socket_t Open(int family, int type, int protocol, void* self);
  static int Close(ares_socket_t fd, void* self);
  static int Connect(ares_socket_t fd, const struct sockaddr* address, ares_socklen_t length, void* self);
  static ares_ssize_t ReceiveFrom(ares_socket_t fd, void* data, std::size_t length, int flags,
                                  struct sockaddr* from, ares_socklen_t* fromLength, void* self);
  static ares_ssize_t SendVector(ares_socket_t fd, const struct iovec* vector, int count, void* self);

  asio::any_io_executor executor_;
  ares_socket_functions functions_{};
  std::map<ares_socket_t, std::unique_ptr<asio::ip::udp::socket>> sockets_;
  std::optional<Fault> fault_;
};

}  // namespace platform
