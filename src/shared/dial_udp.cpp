// A UDP request rotated across a name's addresses on the caller's executor.
#include "shared/dial_udp.hpp"

// GCC 12 reports Asio's own coroutine-frame allocator (a matching
// operator new/delete pair) as mismatched when frames are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/error_text.hpp"
#include "platform/icmp.hpp"
#include "platform/socket_errors.hpp"

namespace shared {

namespace {

using Clock = std::chrono::steady_clock;

// The largest datagram taken in.
constexpr std::size_t kMaxDatagram = 65535;

// State shared by the coroutine and the receive handlers. Each handler holds a shared_ptr to it,
// so the sockets and buffers outlive a coroutine frame destroyed while receives are still
// completing.
struct Exchanging {
  Exchanging(DialPlan p, UdpExchangeOptions o, asio::any_io_executor ex)
      : plan(std::move(p)), options(std::move(o)), timer(ex) {}
  struct Address {
    std::unique_ptr<asio::ip::udp::socket> socket;
    // A pending receive writes here. When `addresses` grows, its elements move but this heap block
    // and the socket object stay where they are, so receives already under way remain valid.
    std::vector<std::uint8_t> buffer;
  };
  DialPlan plan;
  UdpExchangeOptions options;
  asio::steady_timer timer;
  std::vector<Address> addresses;  // per attempt
  UdpExchangeResult result;
  bool alive = true;

  void Failed(std::size_t attempt, const std::error_code& ec, asio::ip::udp::socket& socket) {
    plan.HandleFailure(attempt, UdpOutcomeOf(ec), Clock::now(), platform::ErrorText(ec), platform::TakeIcmpError(socket));
  }
};

// Keeps a receive pending on one address until it yields a valid answer or a failure that rules it
// out. The handler finds its entry by index, since a reference would dangle once `addresses`
// grows.
void Receive(const std::shared_ptr<Exchanging>& x, std::size_t attempt) {
  auto& a = x->addresses[attempt];
  a.buffer.resize(kMaxDatagram);
  a.socket->async_receive(asio::buffer(a.buffer), [x, attempt](std::error_code ec, std::size_t n) {
    if (!x->alive || x->plan.Finished()) return;
    auto& a = x->addresses[attempt];
    if (ec) {
      // Closing a socket ends its receive this way, which says nothing about the address.
      if (platform::IsOperationAborted(ec)) return;
      x->Failed(attempt, ec, *a.socket);
      // Ends the coroutine's wait, so that the datagram this failure made due goes out now, not at
      // the old wake-up time.
      x->timer.cancel();
      // A refusal or an unreachable rules the address out; anything else
      // (a datagram too large, say) leaves it listening.
      if (UdpOutcomeOf(ec) == AttemptOutcome::Failed) Receive(x, attempt);
      return;
    }
    const auto now = Clock::now();
    const std::span<const std::uint8_t> answer(a.buffer.data(), n);
    if (x->options.validate && !x->options.validate(answer, attempt)) {
      x->plan.HandleInvalid(attempt, now);
      x->timer.cancel();
      // Only after validation: the new receive reuses the buffer that `answer` points into.
      Receive(x, attempt);
      return;
    }
    x->plan.HandleAnswer(attempt, now);
    x->result.answer.assign(answer.begin(), answer.end());
    x->result.answeredAt = now;
    x->result.answeredAtSystem = std::chrono::system_clock::now();
    x->timer.cancel();
  });
}

void Send(const std::shared_ptr<Exchanging>& x, const DialPlan::Step& step, const asio::any_io_executor& ex) {
  if (x->addresses.size() <= step.attempt) x->addresses.resize(step.attempt + 1);
  auto& a = x->addresses[step.attempt];
  std::error_code ec;
  // The first datagram to an address opens its socket. Later rounds reuse it and its local port,
  // so a late answer to an earlier datagram can still arrive.
  if (!a.socket) {
    a.socket = std::make_unique<asio::ip::udp::socket>(ex);
    const asio::ip::udp::endpoint endpoint(step.address, step.port);
    a.socket->open(endpoint.protocol(), ec);
    if (!ec) {
      (void)platform::KeepIcmpErrors(*a.socket);
      a.socket->connect(endpoint, ec);
    }
    if (ec) {
      x->Failed(step.attempt, ec, *a.socket);
      return;
    }
    Receive(x, step.attempt);
  }
  const auto datagram = x->options.request ? x->options.request(step) : std::vector<std::uint8_t>{};
  a.socket->send(asio::buffer(datagram), 0, ec);
  if (ec) x->Failed(step.attempt, ec, *a.socket);
}

}  // namespace

// A system timeout ends up as Failed here, not Silent as in TcpOutcomeOf, so Receive goes on
// listening after one.
AttemptOutcome UdpOutcomeOf(const std::error_code& ec) {
  // Windows reports a datagram's "port unreachable" as a reset.
  if (platform::IsConnectionRefused(ec) || platform::IsConnectionReset(ec)) return AttemptOutcome::Refused;
  switch (platform::ConditionOf(ec)) {
    case platform::NetCondition::Unreachable: return AttemptOutcome::Unreachable;
    case platform::NetCondition::Blocked: return AttemptOutcome::BlockedLocally;
    default: return AttemptOutcome::Failed;
  }
}

asio::awaitable<UdpExchangeResult> RotatingUdpExchange(DialPlan plan, UdpExchangeOptions options) {
  using asio::experimental::as_tuple;
  auto ex = co_await asio::this_coro::executor;
  auto x = std::make_shared<Exchanging>(std::move(plan), std::move(options), ex);
  // However this ends, even with the frame destroyed unfinished: every
  // socket is closed, and the handlers then do nothing.
  struct Closer {
    std::shared_ptr<Exchanging> x;
    ~Closer() {
      x->alive = false;
      for (auto& a : x->addresses) {
        if (!a.socket) continue;
        std::error_code ignored;
        a.socket->close(ignored);
      }
    }
  } closer{x};

  bool cancelled = false;
  bool timedOut = false;
  for (;;) {
    auto now = Clock::now();
    // A UDP plan goes on after every address has failed, and a failure makes the next datagram due
    // at once. Since `now` is fixed during this loop, failing sends would repeat without end if
    // AllFailed were not tested. With two addresses whose sends both fail, it sends to 0, then to
    // 1, then stops.
    while (!x->plan.AllFailed()) {
      auto step = x->plan.PollAttempt(now);
      if (!step) break;
      Send(x, *step, ex);
    }
    // Every address refused or failed: no answer is coming.
    if (x->plan.AllFailed() && !x->plan.Finished()) x->plan.Cancel(now);
    if (x->plan.Finished()) break;
    x->timer.expires_at(x->plan.NextWakeup().value_or(now));
    auto [ec] = co_await x->timer.async_wait(as_tuple(asio::use_awaitable));
    (void)ec;
    // A handler's timer cancel and the coroutine's own cancellation end the wait alike; this state
    // tells them apart.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      x->plan.Cancel(Clock::now());
      cancelled = true;
      break;
    }
    now = Clock::now();
    if (now >= x->plan.Deadline()) {
      x->plan.HandleTimeout(now);
      // An answer may have finished the plan just before this; having a winner then keeps it from
      // counting as a timeout.
      timedOut = !x->plan.Winner().has_value();
    }
  }
  UdpExchangeResult result = std::move(x->result);
  result.winner = x->plan.Winner();
  if (!result.winner) result.answer.clear();
  result.attempts.assign(x->plan.Attempts().begin(), x->plan.Attempts().end());
  result.cancelled = cancelled;
  result.timedOut = timedOut;
  co_return result;
}

}  // namespace shared
