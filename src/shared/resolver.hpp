#pragma once
// Name resolution with evidence: the hosts file and the name servers as the
// system uses them, through c-ares on the caller's executor.
//
// The system resolver answers a yes or a no; a check that wants to tell a name
// server that fails (SERVFAIL) from one that refuses this computer (REFUSED),
// one that filters (NXDOMAIN) from a silent one, or the first of two servers
// silent from both, needs every server's answer. Here a lookup
//  1. takes an address written out as itself;
//  2. goes through the system's sources in the system's order ("hosts:" of
//     nsswitch.conf on Linux, the hosts file and then DNS on Windows): the
//     hosts file as c-ares reads it (every line for the name), and DNS as
//     the lookup plan asks it (lookup_plan.hpp: each configured server in
//     order, A and AAAA apart, rounds, each server's wait its share of the
//     budget), a source that has nothing for the name passing on to the
//     next, as the system's default "[NOTFOUND=continue]" does;
//  3. orders the addresses as the system would (lookup_evidence.hpp).
// The names are asked as given, without the search domains (the cloud's
// names are full names: an answer for a search domain's name would be
// another name's).
//
// c-ares' own timers bound each server's wait (one channel per server, one
// try, its timeout the server's share of the budget); its sockets are Asio
// sockets (platform/ares_sockets.hpp) waited on by the executor, so nothing
// polls and no thread is left behind: a lookup that ends, runs out of its
// budget or is cancelled closes everything it opened.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/error.hpp"
#include "shared/address_family.hpp"
#include "shared/lookup_evidence.hpp"

namespace shared {

struct ResolverSettings {
  // The name servers, in order ("192.0.2.53", "192.0.2.53:5353",
  // "[2001:db8::53]:53"); empty: the system's.
  std::vector<std::string> servers;
  // A resolv.conf to read instead of the system's (Linux); empty: the system's.
  std::string resolvConf;
  // The system's wait for a server in the first round, and its rounds
  // (resolv.conf's "timeout" and "attempts"), when set.
  std::optional<std::chrono::nanoseconds> serverTimeout;
  std::optional<int> rounds;
  // The sources in order: "f" the hosts file, "b" DNS ("fb", "bf", "f", "b");
  // empty: the system's.
  std::string lookups;
  // After an NXDOMAIN, ask the other servers too, for the record.
  bool askOthersAfterNoSuchName = true;
  // Whether this computer has a route to an address, for the order; empty:
  // HasRoute.
  std::function<bool(const asio::ip::address&)> usable;
};

// The resolver configuration: the settings over the system's. The waits are
// glibc's defaults (5 s, 2 rounds) unless resolv.conf's options say
// otherwise (platform/resolver_options.hpp).
struct ResolverConfig {
  std::vector<std::string> servers;  // "ip:port", in order
  std::chrono::nanoseconds serverTimeout{std::chrono::seconds(5)};
  int rounds = 2;
  std::string lookups = "fb";
};

// Reads the system's configuration as c-ares does (resolv.conf and
// nsswitch.conf on Linux, the registry and the IP Helper API on Windows),
// the waits as the system's resolver does, and lays `settings` over it. Errors: "resolver: <c-ares' words>" when c-ares
// cannot start; "resolver: bad name server <text>" for a server of
// `settings` that is no address.
base::Result<ResolverConfig> ReadResolverConfig(const ResolverSettings& settings = {});

// Looks `host` up for `family` on the caller's executor (which must run on
// one thread), recording everything (times from `checkStart`), and ends by
// `deadline`: what is unanswered then is given up (ranOutOfTime). A
// terminal cancellation of the coroutine ends it at once (stopped). Never
// throws; a resolver that cannot start gives evidence without servers.
// (`settings` has no default: GCC 12 destroys a coroutine's defaulted class
// argument twice.)
asio::awaitable<LookupEvidence> Resolve(std::string host, AddressFamily family,
                                        std::chrono::steady_clock::time_point checkStart,
                                        std::chrono::steady_clock::time_point deadline, ResolverSettings settings);

// Whether this computer has a route to `a`: a UDP socket on `executor`
// connects to it (nothing is sent). RFC 6724's first rule for the order.
bool HasRoute(const asio::any_io_executor& executor, const asio::ip::address& a);

}  // namespace shared
