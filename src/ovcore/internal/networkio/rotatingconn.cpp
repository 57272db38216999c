#include "ovcore/internal/networkio/rotatingconn.hpp"

// GCC 12 reports Asio's own coroutine-frame allocator (a matching
// operator new/delete pair) as mismatched when frames are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "ovcore/internal/networkio/osdialer.hpp"
#include "platform/error_text.hpp"
#include "platform/icmp.hpp"
#include "platform/socket_errors.hpp"
#include "shared/dial_udp.hpp"
#include "shared/host_port.hpp"

namespace ovcore::networkio {

namespace {

using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

constexpr size_t kMaxDatagram = 65535;

std::string endpointText(const udp::endpoint& e) {
  return shared::JoinHostPort(e.address().to_string(), std::to_string(e.port()));
}

class rotatingConn final : public Conn, public std::enable_shared_from_this<rotatingConn> {
 public:
  rotatingConn(asio::any_io_executor ex, shared::DialPlan plan, std::vector<udp::socket> sockets,
               std::vector<shared::DialAttempt> failedAtDial, RotationSettings settings)
      : ex_(ex), plan_(std::move(plan)), failedAtDial_(std::move(failedAtDial)), settings_(std::move(settings)),
        bell_(ex) {
    for (auto& s : sockets) {
      auto p = std::make_unique<path>(std::move(s));
      std::error_code ec;
      p->remote = p->socket.remote_endpoint(ec);
      (void)platform::KeepIcmpErrors(p->socket);
      p->local = localText(p->socket);
      paths_.push_back(std::move(p));
    }
    if (paths_.size() == 1) locked_ = 0;  // one address: nothing to choose
    setCurrent(0);
  }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    startReceiving();
    for (;;) {
      if (closed_) co_return closedError("read");
      if (incoming_.empty()) {
        bell_.expires_at(Clock::time_point::max());
        auto [ec] = co_await bell_.async_wait(as_tuple(asio::use_awaitable));
        (void)ec;
        continue;
      }
      arrival a = std::move(incoming_.front());
      incoming_.pop_front();
      if (locked_ && a.path != *locked_) continue;  // from an address not chosen
      if (a.error) {
        auto err = failed(a);
        if (err) co_return *err;
        continue;
      }
      if (!chosen_) {
        const bool answer = !settings_.isAnswer || settings_.isAnswer(a.datagram);
        if (answer) choose(a.path);
        else plan_.HandleInvalid(a.path, Clock::now());
      }
      const size_t n = std::min(buf.size(), a.datagram.size());
      if (n > 0) std::memcpy(buf.data(), a.datagram.data(), n);
      co_return n;
    }
  }

  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) override {
    auto self = shared_from_this();
    if (closed_) co_return closedError("write");
    startReceiving();
    if (!chosen_) {
      last_.assign(data.begin(), data.end());
      if (auto step = plan_.NextDatagram(Clock::now()); step && !locked_) setCurrent(step->attempt);
    }
    const size_t i = current_;
    auto& p = *paths_[i];
    const uint64_t generation = p.generation;
    auto [ec, n] = co_await p.socket.async_send(asio::buffer(data.data(), data.size()), as_tuple(asio::use_awaitable));
    // The socket was replaced under the send (a refusal read meanwhile): the
    // datagram is lost, as a refused one would be.
    if (ec && generation != p.generation && !closed_) co_return data.size();
    if (ec) {
      arrival a{i, {}, ec, paths_[i]->local, platform::TakeIcmpError(p.socket)};
      auto err = failed(a, "write");
      if (err) co_return *err;
      co_return data.size();  // another address takes it
    }
    co_return n;
  }

  base::Status Close() override {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self] {
      if (self->closed_) return;
      self->closed_ = true;
      for (auto& p : self->paths_) {
        std::error_code ignored;
        p->socket.close(ignored);
      }
      self->bell_.cancel();
      if (!self->chosen_) {
        const auto now = Clock::now();
        if (now >= self->plan_.Deadline()) self->plan_.HandleTimeout(now);
        else self->plan_.Cancel(now);
        self->report();
      }
    });
    return base::Ok();
  }

  Addr LocalAddr() const override {
    std::lock_guard lock(mu_);
    return {"udp", local_};
  }
  Addr RemoteAddr() const override {
    std::lock_guard lock(mu_);
    return {"udp", remote_};
  }
  base::Status SetReadDeadline(TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(TimePoint) override { return base::Ok(); }

 private:
  struct path {
    explicit path(udp::socket s) : socket(std::move(s)) {}
    udp::socket socket;
    udp::endpoint remote;
    std::string local;
    uint64_t generation = 0;  // how many times the socket was replaced
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kMaxDatagram);
  };
  // What a receive brought: a datagram, or an error (with the local address
  // it was seen on, before a replacement, and the ICMP error behind it).
  struct arrival {
    size_t path = 0;
    std::vector<uint8_t> datagram;
    std::error_code error;
    std::string local;
    std::optional<platform::IcmpError> icmp;
  };

  // The receives start with the first read or write, not with the dial (the
  // dial's io_context runs until nothing is pending), and before the first
  // datagram goes out: Wine reports a refusal only to a receive that waits
  // when it comes.
  void startReceiving() {
    if (receiving_) return;
    receiving_ = true;
    for (size_t i = 0; i < paths_.size(); ++i) receive(i);
  }

  static std::string localText(udp::socket& s) {
    std::error_code ec;
    auto l = s.local_endpoint(ec);
    return ec ? std::string() : endpointText(l);
  }

  void setCurrent(size_t i) {
    current_ = i;
    std::lock_guard lock(mu_);
    local_ = paths_[i]->local;
    remote_ = endpointText(paths_[i]->remote);
  }

  base::Error closedError(std::string_view op) const {
    std::lock_guard lock(mu_);
    const auto ec = asio::error::make_error_code(asio::error::operation_aborted);
    return SocketError(fmt::format("{} udp {}->{}: {}", op, local_, remote_, platform::ErrorText(ec)), ec, true);
  }

  void receive(size_t i) {
    auto& p = *paths_[i];
    const uint64_t generation = p.generation;
    p.socket.async_receive(asio::buffer(p.buffer),
                           [self = shared_from_this(), i, generation](std::error_code ec, size_t n) {
                             auto& p = *self->paths_[i];
                             // Closed, or replaced meanwhile (a new receive is pending on the new one).
                             if (self->closed_ || generation != p.generation) return;
                             if (self->locked_ && i != *self->locked_) return;
                             if (ec && platform::IsOperationAborted(ec)) return;
                             arrival a{i, {}, ec, p.local, {}};
                             if (ec) a.icmp = platform::TakeIcmpError(p.socket);
                             else a.datagram.assign(p.buffer.begin(), p.buffer.begin() + static_cast<long>(n));
                             self->incoming_.push_back(std::move(a));
                             self->bell_.cancel();
                             // After an error the reader replaces the socket, and receives on the new one.
                             if (!ec) self->receive(i);
                           });
  }

  // A fresh socket to the same address in place of one that reported a
  // refusal; the old one stays when none can be made.
  void replace(size_t i) {
    auto& p = *paths_[i];
    udp::socket fresh(ex_);
    std::error_code ec;
    fresh.connect(p.remote, ec);
    if (ec) return;
    (void)platform::KeepIcmpErrors(fresh);
    std::error_code ignored;
    p.socket.close(ignored);
    p.socket = std::move(fresh);
    p.generation++;
    p.local = localText(p.socket);
    if (current_ == i) setCurrent(i);
  }

  // An error on a path: its error for the caller when the caller must see it
  // (the address chosen, or every address failed), else nothing: the address
  // is ruled out and the last datagram goes to the next one.
  std::optional<base::Error> failed(const arrival& a, std::string_view op = "read") {
    const auto& p = *paths_[a.path];
    auto err = SocketError(fmt::format("{} udp {}->{}: {}", op, a.local, endpointText(p.remote),
                                       platform::ErrorText(a.error)),
                           a.error, true);
    const auto outcome = shared::UdpOutcomeOf(a.error);
    const bool refusal = base::Is(err, ErrConnectionRefused);
    if (op == "read" && refusal) {
      replace(a.path);
      receive(a.path);
    } else if (op == "read" && !closed_) {
      receive(a.path);
    }
    const auto now = Clock::now();
    if (!chosen_) plan_.HandleFailure(a.path, outcome, now, platform::ErrorText(a.error), a.icmp);
    // The caller sees it on one address, and once every address failed.
    if (locked_ || plan_.AllFailed() || plan_.Finished()) return err;
    if (auto step = plan_.PollAttempt(now)) {
      setCurrent(step->attempt);
      resend();
    }
    return std::nullopt;
  }

  // The last datagram once more, to the current address (fire and forget:
  // an error shows on that socket's next read).
  void resend() {
    if (last_.empty()) return;
    auto& p = *paths_[current_];
    std::error_code ignored;
    p.socket.send(asio::buffer(last_), 0, ignored);
  }

  void choose(size_t i) {
    plan_.HandleAnswer(i, Clock::now());
    chosen_ = true;
    locked_ = i;
    setCurrent(i);
    for (size_t k = 0; k < paths_.size(); ++k) {
      if (k == i) continue;
      std::error_code ignored;
      paths_[k]->socket.close(ignored);
    }
    report();
  }

  void report() {
    if (reported_) return;
    reported_ = true;
    if (!settings_.onAttempts) return;
    std::vector<shared::DialAttempt> all = failedAtDial_;
    all.insert(all.end(), plan_.Attempts().begin(), plan_.Attempts().end());
    settings_.onAttempts(std::move(all));
  }

  asio::any_io_executor ex_;
  shared::DialPlan plan_;
  std::vector<shared::DialAttempt> failedAtDial_;
  RotationSettings settings_;
  std::vector<std::unique_ptr<path>> paths_;  // per address of the plan, in its order
  std::deque<arrival> incoming_;
  asio::steady_timer bell_;  // rung (cancelled) when something arrives or the connection closes
  std::optional<size_t> locked_;  // the one address read and written (from the start with one address)
  bool chosen_ = false;           // an answer chose it
  size_t current_ = 0;  // where writes go
  std::vector<uint8_t> last_;  // the last datagram written before an address was chosen
  bool closed_ = false;
  bool receiving_ = false;
  bool reported_ = false;
  mutable std::mutex mu_;  // local_ and remote_ may be asked from any thread
  std::string local_;
  std::string remote_;
};

}  // namespace

std::shared_ptr<Conn> NewRotatingDatagramConn(asio::any_io_executor executor, shared::DialPlan plan,
                                              std::vector<asio::ip::udp::socket> sockets,
                                              std::vector<shared::DialAttempt> failedAtDial,
                                              RotationSettings settings) {
  return std::make_shared<rotatingConn>(std::move(executor), std::move(plan), std::move(sockets),
                                        std::move(failedAtDial), std::move(settings));
}

}  // namespace ovcore::networkio
