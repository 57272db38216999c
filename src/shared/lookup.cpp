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

#include "platform/error_text.hpp"
#include "shared/context_poll.hpp"

namespace shared {

struct PendingLookup::State {
  explicit State(std::string h) : host(std::move(h)) {}
  const std::string host;
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<base::Result<Addresses>> result;  // set once, under the mutex

  void finish(base::Result<Addresses> r) {
    std::lock_guard lock(mutex);
    result = std::move(r);
    finished.notify_all();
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

PendingLookup PendingLookup::Start(std::string host, AddressFamily family) {
  auto state = std::make_shared<State>(std::move(host));
  std::error_code ec;
  auto literal = asio::ip::make_address(state->host, ec);
  if (!ec) {
    state->finish(Addresses{literal});
    return PendingLookup(state);
  }
  try {
    // Detached: whoever waits may give up, and the thread then ends on its own
    // when the resolver does. It holds the only other reference to `state`.
    std::thread([state, family] { state->finish(resolve(state->host, family)); }).detach();
  } catch (const std::system_error& e) {
    state->finish(base::Error::New(fmt::format("lookup {}: cannot start a lookup thread: {}", state->host, e.what())));
  }
  return PendingLookup(state);
}

std::optional<base::Result<PendingLookup::Addresses>> PendingLookup::TryResult() const {
  std::lock_guard lock(state_->mutex);
  return state_->result;
}

std::optional<base::Result<PendingLookup::Addresses>> PendingLookup::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  state_->finished.wait_until(lock, deadline, [&] { return state_->result.has_value(); });
  return state_->result;
}

const std::string& PendingLookup::Host() const { return state_->host; }

base::Result<std::vector<asio::ip::address>> LookupHost(const std::string& host, AddressFamily family,
                                                        PendingLookup::Clock::time_point deadline) {
  auto lookup = PendingLookup::Start(host, family);
  if (auto r = lookup.WaitUntil(deadline)) return std::move(*r);
  return base::Errorf(ErrLookupTimeout, "lookup {}: {}", host, ErrLookupTimeout.Text());
}

asio::awaitable<base::Result<std::vector<asio::ip::address>>> AsyncLookupHost(base::Context ctx, std::string host,
                                                                             AddressFamily family) {
  using namespace std::chrono_literals;
  if (auto err = ctx.Err()) co_return *err;
  auto lookup = PendingLookup::Start(std::move(host), family);
  auto ended = co_await PollUntil(ctx, [&lookup] { return lookup.TryResult().has_value(); }, {1ms, 20ms});
  if (!ended) co_return base::ErrCanceled;  // the wait itself was cancelled
  if (!*ended) co_return ended->error();
  co_return std::move(*lookup.TryResult());
}

}  // namespace shared
