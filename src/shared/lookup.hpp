#pragma once
// Name lookups that the caller can walk away from.
//
// The system resolver (getaddrinfo) cannot be cancelled, and Asio's own
// asynchronous resolver runs it on a thread of the io_context's resolver
// service, which the io_context's destructor joins: with a DNS server that
// never answers, tearing down a dial that gave up still waits for the
// resolver's own time-outs (10 s and more with the usual settings).
//
// Here each resolver call of a lookup runs on a detached thread of its own: the
// first call, and at most one more when the first is slow to answer
// (LookupOptions::askAgainAfter). Such a thread owns everything it touches (its
// copy of the name and the lookup's shared record for the result) and nothing
// of the caller's: no io_context, no executor, no socket. The caller waits for
// the record only as long as its own time budget allows; a lookup given up on
// is abandoned, never waited for, and its threads finish on their own when the
// resolver gives up, dropping their results.
//
// Both the engine's dialer (coroutine side) and the check driver's probes
// (blocking side) resolve through this one piece.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "shared/address_family.hpp"

namespace shared {

// Wrapped by a dial's error when the dial failed looking the name up (the
// lookup's own error, or the context's end while it ran).
inline const base::Error ErrLookup = base::Error::New("lookup failed");

// The text of a lookup that the caller stopped waiting for: "i/o timeout".
inline const base::Error ErrLookupTimeout = base::Error::New("i/o timeout");

// Wrapped by a lookup's error when the resolver answered that the name does
// not exist or has no address (the error's text stays the resolver's).
inline const base::Error ErrNoSuchHost = base::Error::New("no such host");

// Wrapped by a lookup's error when the resolver got no answer (its "try again
// later": no name server answered, or none could be asked).
inline const base::Error ErrLookupUnanswered = base::Error::New("no answer from the name server");

// How a lookup asks.
struct LookupOptions {
  using Addresses = std::vector<asio::ip::address>;
  // A resolver call still unanswered after this long is joined by a second
  // call, on a thread of its own, and the first answer counts: a call that
  // hangs (seen under Wine, several at once on a machine without a network)
  // then costs this long, not the caller's whole budget. At most one more.
  std::chrono::milliseconds askAgainAfter{1000};
  // The resolver; the system's (hosts file, DNS) when empty. Tests replace it.
  std::function<base::Result<Addresses>(const std::string& host, AddressFamily family)> resolve;
};

// One lookup in flight. Copies share the same lookup; dropping every copy
// abandons it (its threads still finish on their own).
class PendingLookup {
 public:
  using Clock = std::chrono::steady_clock;
  using Addresses = std::vector<asio::ip::address>;

  // Starts looking up `host` with the system resolver (hosts file, DNS, as the
  // system is configured) on a detached thread. A numeric host (an IPv4 or IPv6
  // literal, with an optional IPv6 zone) needs no resolver: it completes at
  // once with itself, whatever `family` says; the caller filters.
  static PendingLookup Start(std::string host, AddressFamily family, LookupOptions options = {});

  // Asks the resolver once more when the first call has run for
  // options.askAgainAfter by `now` without an answer (once per lookup). The
  // waits below do it themselves.
  void AskAgainIfSlow(Clock::time_point now) const;

  // The outcome once the lookup has finished, without waiting; nullopt while it
  // runs. The outcome is the addresses in the resolver's order, without
  // duplicates, or "lookup <host>: <resolver's text>" (for instance "Host not
  // found (authoritative)", wrapping ErrNoSuchHost, or "Host not found
  // (non-authoritative), try again later", wrapping ErrLookupUnanswered), or
  // "lookup <host>: cannot start a lookup thread: <reason>" when no thread
  // could be made.
  std::optional<base::Result<Addresses>> TryResult() const;

  // Blocks the calling thread until the lookup has finished, `deadline`
  // (steady clock) passes or `stop` is requested, whichever comes first;
  // nullopt at the deadline or the stop.
  std::optional<base::Result<Addresses>> WaitUntil(Clock::time_point deadline, std::stop_token stop = {}) const;

  const std::string& Host() const;

 private:
  struct State;
  // One call of the resolver on a thread of its own: the first, or the one more.
  static void Ask(const std::shared_ptr<State>& state, bool first);
  explicit PendingLookup(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Looks up `host` and waits at most until `deadline` (steady clock). Returns
// the addresses (none of them filtered by family beyond what the resolver was
// asked) or the lookup's error; at the deadline "lookup <host>: i/o timeout"
// wrapping ErrLookupTimeout, leaving the lookup behind. Once `stop` is
// requested it does not wait any longer: "lookup <host>: context canceled",
// wrapping base::ErrCanceled.
base::Result<std::vector<asio::ip::address>> LookupHost(const std::string& host, AddressFamily family,
                                                        PendingLookup::Clock::time_point deadline,
                                                        std::stop_token stop = {}, LookupOptions options = {});

// The same for a coroutine: waits on the caller's executor, without blocking
// its thread, until the lookup finishes or `ctx` ends (cancelled or past its
// deadline). The wait looks at the lookup's record with a timer, first after
// 1 ms and then at most every 20 ms; nothing of the executor is handed to the
// lookup's thread, so the executor's io_context may go away at any time. When
// the context ends first the result is exactly the context's error
// ("context deadline exceeded" or "context canceled"; the caller adds what it
// was doing), and the lookup is abandoned.
asio::awaitable<base::Result<std::vector<asio::ip::address>>> AsyncLookupHost(base::Context ctx, std::string host,
                                                                             AddressFamily family);

}  // namespace shared
