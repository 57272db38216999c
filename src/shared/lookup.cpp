// Lookups on detached threads of their own, waited for as long as the caller allows.
#include "shared/lookup.hpp"

// GCC 12 reports Asio's own coroutine-frame allocator (a matching
// operator new/delete pair) as mismatched when frames are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "base/context.hpp"
#include "platform/error_text.hpp"
#include "shared/context_poll.hpp"

namespace shared {

struct PendingLookup::State {
  State(std::string h, AddressFamily f, LookupOptions o)
      : host(std::move(h)), family(f), options(std::move(o)), started(Clock::now()) {}
  const std::string host;
  const AddressFamily family;
  const LookupOptions options;
  const Clock::time_point started;
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<base::Result<Addresses>> result;  // set once, by the first call to answer, under the mutex
  bool askedAgain = false;                        // under the mutex

  void finish(base::Result<Addresses> r) {
    std::lock_guard lock(mutex);
    if (result) return;
    result = std::move(r);
    finished.notify_all();
  }
  // When the second call is due (none when it was made).
  std::optional<Clock::time_point> askAgainAt() const {
    if (askedAgain) return std::nullopt;
    return started + options.askAgainAfter;
  }
};

namespace {

// Runs on the lookup's own thread: everything here belongs to that thread or
// to the shared record.
base::Result<PendingLookup::Addresses> resolve(const std::string& host, AddressFamily family) {
  asio::io_context io;  // the synchronous resolver needs one; nothing runs on it
  asio::ip::tcp::resolver resolver(io);
  std::error_code ec;
  // No AI_ADDRCONFIG: it hides names that only have loopback addresses.
  const auto flags = asio::ip::resolver_base::flags();
  asio::ip::tcp::resolver::results_type results;
  switch (family) {
    case AddressFamily::Any:
      results = resolver.resolve(host, "", flags, ec);
      break;
    case AddressFamily::IPv4:
      results = resolver.resolve(asio::ip::tcp::v4(), host, "", flags, ec);
      break;
    case AddressFamily::IPv6:
      results = resolver.resolve(asio::ip::tcp::v6(), host, "", flags, ec);
      break;
  }
  if (ec) {
    std::string text = fmt::format("lookup {}: {}", host, platform::ErrorText(ec));
    // What the resolver said stays recognisable: the name does not exist, or
    // nobody answered.
    switch (platform::ConditionOf(ec)) {
      case platform::NetCondition::NoSuchHost: return base::Error::Wrapping(std::move(text), {ErrNoSuchHost});
      case platform::NetCondition::LookupUnanswered:
        return base::Error::Wrapping(std::move(text), {ErrLookupUnanswered});
      default: return base::Error::New(std::move(text));
    }
  }
  PendingLookup::Addresses out;
  for (const auto& entry : results) {
    auto a = entry.endpoint().address();
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace

// Detached: whoever waits may give up, and the thread then ends on its own
// when the resolver does. It holds a reference to `state` and touches nothing
// else of the caller's.
void PendingLookup::Ask(const std::shared_ptr<State>& state, bool first) {
  try {
    std::thread([state] {
      state->finish(state->options.resolve ? state->options.resolve(state->host, state->family)
                                           : resolve(state->host, state->family));
    }).detach();
  } catch (const std::system_error& e) {
    // A second call that cannot start leaves the first to answer.
    if (first)
      state->finish(
          base::Error::New(fmt::format("lookup {}: cannot start a lookup thread: {}", state->host, e.what())));
  }
}

PendingLookup PendingLookup::Start(std::string host, AddressFamily family, LookupOptions options) {
  auto state = std::make_shared<State>(std::move(host), family, std::move(options));
  std::error_code ec;
  auto literal = asio::ip::make_address(state->host, ec);
  if (!ec) {
    state->finish(Addresses{literal});
    return PendingLookup(state);
  }
  Ask(state, true);
  return PendingLookup(state);
}

void PendingLookup::AskAgainIfSlow(Clock::time_point now) const {
  {
    std::lock_guard lock(state_->mutex);
    const auto due = state_->askAgainAt();
    if (state_->result || !due || now < *due) return;
    state_->askedAgain = true;
  }
  Ask(state_, false);
}

std::optional<base::Result<PendingLookup::Addresses>> PendingLookup::TryResult() const {
  std::lock_guard lock(state_->mutex);
  return state_->result;
}

std::optional<base::Result<PendingLookup::Addresses>> PendingLookup::WaitUntil(Clock::time_point deadline,
                                                                               std::stop_token stop) const {
  // A stop wakes the wait; taking the mutex first, it cannot slip in between
  // the wait's look at the flag and its sleep. Made before the lock is taken:
  // when the stop is already there, it runs at once, here.
  std::stop_callback wake(stop, [state = state_] {
    std::lock_guard lock(state->mutex);
    state->finished.notify_all();
  });
  std::unique_lock lock(state_->mutex);
  for (;;) {
    const auto due = state_->askAgainAt();
    const auto until = due && *due < deadline ? *due : deadline;
    state_->finished.wait_until(lock, until, [&] { return state_->result.has_value() || stop.stop_requested(); });
    if (state_->result || stop.stop_requested() || Clock::now() >= deadline) return state_->result;
    // The resolver is slow: one more call beside it.
    lock.unlock();
    AskAgainIfSlow(Clock::now());
    lock.lock();
  }
}

const std::string& PendingLookup::Host() const { return state_->host; }

base::Result<std::vector<asio::ip::address>> LookupHost(const std::string& host, AddressFamily family,
                                                        PendingLookup::Clock::time_point deadline,
                                                        std::stop_token stop, LookupOptions options) {
  if (stop.stop_requested()) return base::Errorf(base::ErrCanceled, "lookup {}: {}", host, base::ErrCanceled.Text());
  auto lookup = PendingLookup::Start(host, family, std::move(options));
  if (auto r = lookup.WaitUntil(deadline, stop)) return std::move(*r);
  if (stop.stop_requested()) return base::Errorf(base::ErrCanceled, "lookup {}: {}", host, base::ErrCanceled.Text());
  return base::Errorf(ErrLookupTimeout, "lookup {}: {}", host, ErrLookupTimeout.Text());
}

asio::awaitable<base::Result<std::vector<asio::ip::address>>> AsyncLookupHost(base::Context ctx, std::string host,
                                                                             AddressFamily family) {
  using namespace std::chrono_literals;
  if (auto err = ctx.Err()) co_return *err;
  auto lookup = PendingLookup::Start(std::move(host), family);
  auto ended = co_await PollUntil(
      ctx,
      [&lookup] {
        lookup.AskAgainIfSlow(PendingLookup::Clock::now());
        return lookup.TryResult().has_value();
      },
      {1ms, 20ms});
  if (!ended) co_return base::ErrCanceled;  // the wait itself was cancelled
  if (!*ended) co_return ended->error();
  co_return std::move(*lookup.TryResult());
}

}  // namespace shared
