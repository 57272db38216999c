#pragma once
// The sockets of a c-ares channel as Asio sockets, so that an io_context
// drives the channel with its own waits (no thread, no select loop of c-ares'
// own), and so that a failed query says why: the system's error and the ICMP
// error behind it, which c-ares itself folds into one "connection refused".
//
// c-ares asks for sockets, connects, reads, writes and closes them through
// the functions installed here; its sockets are UDP only (a channel that sets
// ARES_FLAG_IGNTC never opens TCP), each keeping its ICMP errors where the
// system can (platform/icmp.hpp). Each socket always has one receive pending
// (on Windows a completion port's, which is where Windows and Wine report a
// refused datagram: a readiness wait never hears of it); what it brings is
// queued, and c-ares' non-blocking reads take it from the queue.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

  // Calls `ready` on the executor once `fd` has something to read (a
  // datagram or an error), at once when it has already, or with an error once
  // the socket is closed (which c-ares may do at any time). One waiter per
  // socket: a second call replaces the first. No wait when `fd` is not one of
  // these sockets.
  void WaitReadable(ares_socket_t fd, std::function<void(std::error_code)> ready);

  // The last send or receive that failed (not one that would have blocked).
  const std::optional<Fault>& LastFault() const { return fault_; }

 private:
  // One socket, and what its pending receive brought.
  struct Entry {
    explicit Entry(asio::any_io_executor ex) : socket(std::move(ex)) {}
    struct Arrival {
      std::vector<std::uint8_t> datagram;
      asio::ip::udp::endpoint from;
      std::error_code error;
    };
    asio::ip::udp::socket socket;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
    asio::ip::udp::endpoint from;
    std::deque<Arrival> arrived;
    std::function<void(std::error_code)> waiter;
    bool receiving = false;
    bool closed = false;
  };

  explicit AresSockets(asio::any_io_executor executor);
  std::shared_ptr<Entry> Find(ares_socket_t fd);
  void Receive(const std::shared_ptr<Entry>& entry);
  void Failed(asio::ip::udp::socket& socket, const std::error_code& ec);

  static ares_socket_t Open(int family, int type, int protocol, void* self);
  static int Close(ares_socket_t fd, void* self);
  static int Connect(ares_socket_t fd, const struct sockaddr* address, ares_socklen_t length, void* self);
  static ares_ssize_t ReceiveFrom(ares_socket_t fd, void* data, std::size_t length, int flags,
                                  struct sockaddr* from, ares_socklen_t* fromLength, void* self);
  static ares_ssize_t SendVector(ares_socket_t fd, const struct iovec* vector, int count, void* self);

  asio::any_io_executor executor_;
  ares_socket_functions functions_{};
  std::map<ares_socket_t, std::shared_ptr<Entry>> sockets_;
  std::optional<Fault> fault_;
};

// "c-ares 1.18.1": the library's name and the version it runs with.
std::string ResolverLibraryVersion();

}  // namespace platform
