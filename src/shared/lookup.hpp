#pragma once
// Name lookups bounded by their caller's time, for the blocking probes and the
// engine's coroutines alike.
//
// Both go through the resolver with evidence (resolver.hpp): c-ares on an
// io_context, the hosts file and each name server as the system uses them,
// every timer c-ares' own. A lookup ends by its caller's deadline, or at once
// when its caller stops it; nothing of it is left running afterwards (no
// thread, no socket).
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "shared/address_family.hpp"
#include "shared/lookup_evidence.hpp"
#include "shared/resolver.hpp"

namespace shared {

// Wrapped by a dial's error when the dial failed looking the name up (the
// lookup's own error, or the context's end while it ran).
inline const base::Error ErrLookup = base::Error::New("lookup failed");

// How a lookup asks: the resolver's settings (the system's when left empty).
struct LookupOptions {
  ResolverSettings resolver;
};

// Looks `host` up on the calling thread (an io_context of its own) and
// returns what it found out, the times counted from `checkStart`. Ends by
// `deadline`, or at once once `stop` is requested (stopped).
LookupEvidence LookupHostWithEvidence(const std::string& host, AddressFamily family, std::chrono::steady_clock::time_point checkStart,
                                      std::chrono::steady_clock::time_point deadline, std::stop_token stop = {},
                                      const LookupOptions& options = {});

// The same, the result only (LookupOutcome): the addresses, in the system's
// order, or the lookup's error: "lookup <host>: i/o timeout" (ErrLookupTimeout)
// at the deadline, "lookup <host>: context canceled" (base::ErrCanceled) once
// `stop` is requested, else the resolver's (lookup_evidence.hpp). A numeric
// host (an IPv4 or IPv6 literal, with an optional IPv6 zone) is its own
// address, whatever `family` says: the caller filters.
base::Result<std::vector<asio::ip::address>> LookupHost(const std::string& host, AddressFamily family,
                                                        std::chrono::steady_clock::time_point deadline, std::stop_token stop = {},
                                                        const LookupOptions& options = {});

// The same for a coroutine, on the caller's executor, bounded by `ctx`: its
// deadline is the lookup's, and its cancellation ends it (looked at with the
// engine's context watch). When the context ends first the result is exactly
// the context's error ("context deadline exceeded" or "context canceled";
// the caller adds what it was doing).
asio::awaitable<base::Result<std::vector<asio::ip::address>>> AsyncLookupHost(base::Context ctx, std::string host,
                                                                             AddressFamily family);

}  // namespace shared
