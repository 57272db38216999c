/*
 * Turns a host and port into a connected IPv4 TCP socket, or into an error that names the address
 * and the reason. DialTCP4 gets the addresses from ResolveIPv4, then tries them in order, driving
 * the caller's io_context through RunUntil until each connect settles. One absolute deadline
 * covers both stages, so time spent on the lookup is taken from the connects. A name is looked up
 * on a separate thread, which hands its answer back through a mutex-guarded shared state.
 */
#include "checker/dial.hpp"


#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/error_text.hpp"

namespace checker {

// A colon in the host marks an IPv6 literal, and brackets keep its port separable: "::1" with 443
// gives "[::1]:443".
std::string AddressText(std::string_view host, std::int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// Owned jointly by the waiting caller and the detached thread. The answer fields are meaningful
// once `done` is true, and are touched only under `mutex`.
struct Lookup {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::error_code error;
  std::vector<asio::ip::address_v4> addresses;
};

}  // namespace

base::Result<std::vector<asio::ip::address_v4>> ResolveIPv4(const std::string& host, Deadline deadline) {
  std::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (literal.is_v4()) return std::vector<asio::ip::address_v4>{literal.to_v4()};
    return base::Error::New(fmt::format("address {}: no suitable address", host));
  }

  // getaddrinfo cannot be cancelled: the thread owns the shared state and
  // finishes on its own if we stop waiting.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::error_code err;
    // No AI_ADDRCONFIG: it hides loopback-only hosts.
    auto results = resolver.resolve(asio::ip::tcp::v4(), host, "", asio::ip::resolver_base::flags(), err);
    // Locked only after the lookup returns; holding it earlier would keep the waiter from waking
    // at its deadline.
    std::lock_guard lock(lookup->mutex);
    lookup->error = err;
    if (!err)
      for (const auto& entry : results)
        if (entry.endpoint().address().is_v4()) lookup->addresses.push_back(entry.endpoint().address().to_v4());
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mutex);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; }))
    return base::Error::New(fmt::format("lookup {}: i/o timeout", host));
  if (lookup->error) return base::Error::New(fmt::format("lookup {}: {}", host, platform::ErrorText(lookup->error)));
  if (lookup->addresses.empty()) return base::Error::New(fmt::format("address {}: no suitable address", host));
  return lookup->addresses;
}

bool RunUntil(asio::io_context& io, const bool& done, Deadline deadline) {
  // An io_context that ran out of work stays stopped, and without a restart the next address would
  // get no handlers run.
  io.restart();
  // What has already completed counts even when the deadline has passed by
  // now (a refused connection, an answer already queued).
  io.poll();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Zero handlers on a stopped context means no work is left to set `done`; a zero from the
    // timeout ends at the loop condition instead.
    if (io.run_one_until(deadline) == 0 && io.stopped() && !done) break;
  }
  return done;
}

base::Result<asio::ip::tcp::socket> DialTCP4(asio::io_context& io, const std::string& host, std::int64_t port,
                                             Deadline deadline) {
  const std::string address = AddressText(host, port);
  auto dialError = [&](std::string_view reason) {
    return base::Error::New(fmt::format("dial tcp4 {}: {}", address, reason));
  };
  // Must precede the cast below, which would turn 65536 into port 0.
  if (port < 0 || port > 65535) return dialError("invalid port");

  auto addresses = ResolveIPv4(host, deadline);
  if (!addresses) return dialError(addresses.error().Text());

  std::error_code last;
  for (const auto& a : *addresses) {
    asio::ip::tcp::socket socket(io);
    bool done = false;
    std::error_code result;
    socket.async_connect(asio::ip::tcp::endpoint(a, static_cast<unsigned short>(port)), [&](std::error_code ec) {
      result = ec;
      done = true;
    });
    if (!RunUntil(io, done, deadline)) {
      std::error_code ignored;
      socket.close(ignored);
      io.restart();
      io.run();  // lets the cancelled handler run before `done` goes out of scope
      return dialError("i/o timeout");
    }
    if (!result) return socket;
    last = result;
  }
  return dialError(fmt::format("connect: {}", platform::ErrorText(last)));
}

}  // namespace checker
