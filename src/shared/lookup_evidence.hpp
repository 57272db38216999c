#pragma once
// What one name lookup found out: where the answer came from, what every name
// server answered for A and for AAAA and when, and the addresses in the order
// the system would use them. Pure: the resolver (resolver.hpp) fills it.
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.hpp"
#include "shared/address_family.hpp"
#include "shared/lookup_plan.hpp"

namespace shared {

// Wrapped by a lookup's error when the resolver answered that the name does
// not exist or has no address (NXDOMAIN, NODATA, or not in the hosts file
// where the system reads nothing else).
inline const base::Error ErrNoSuchHost = base::Error::New("no such host");

// Wrapped by a lookup's error when no name server gave a final answer (the
// system's "try again later"): each one was silent or failed. The error also
// wraps what they did, one or more of the four below.
inline const base::Error ErrLookupUnanswered = base::Error::New("no answer from the name server");
// - a name server answered SERVFAIL (its own upstream failed);
inline const base::Error ErrNameServerFailure = base::Error::New("the name server failed (SERVFAIL)");
// - a name server answered REFUSED (it serves other networks, not this computer);
inline const base::Error ErrNameServerRefused = base::Error::New("the name server refused the query (REFUSED)");
// - an ICMP "port unreachable" answered the query: nothing serves DNS at that address;
inline const base::Error ErrNameServerPortRefused =
    base::Error::New("nothing serves DNS at the name server's address (its port refused the query)");
// - the query could not be sent: no route to the name server, or this computer's firewall.
inline const base::Error ErrNameServerUnreachable = base::Error::New("the name server cannot be reached");

// The text of a lookup that ran out of its caller's time: "i/o timeout".
inline const base::Error ErrLookupTimeout = base::Error::New("i/o timeout");

enum class LookupSource {
  Literal,    // the host is an address written out: no lookup
  HostsFile,  // the hosts file had the name
  Dns,        // the name servers were asked
};

// "literal", "hosts_file", "dns".
std::string_view LookupSourceName(LookupSource source);

struct LookupEvidence {
  std::string host;
  AddressFamily family = AddressFamily::Any;
  LookupSource source = LookupSource::Dns;
  // The name servers the system is configured with, in order ("ip:port").
  std::vector<std::string> servers;
  // Every name server's answer, per record type, in the order asked.
  std::vector<DnsServerAnswer> answers;
  // The addresses found, in the order the system would use them; empty when
  // the lookup failed.
  std::vector<asio::ip::address> addresses;
  // From the check's start, and how long the lookup took.
  std::chrono::nanoseconds started{0};
  std::chrono::nanoseconds duration{0};
  bool ranOutOfTime = false;  // the caller's budget ended it before an answer settled it
  bool stopped = false;       // the caller stopped it

  // The answer the system went by for `type` (the counted final one, else
  // the last counted one); nothing when that type was never answered.
  const DnsServerAnswer* Decisive(DnsRecordType type) const;
};

// The lookup's result as its callers take it: the addresses, or the error.
// Errors: "lookup <host>: context canceled" (base::ErrCanceled) when stopped;
// "lookup <host>: i/o timeout" (ErrLookupTimeout) when out of time;
// "lookup <host>: Host not found (authoritative)" (ErrNoSuchHost) for a name
// that does not exist, is not in the hosts file where only that is read, or
// has no address of the family asked (NODATA); otherwise, when every server
// was silent or failed, what each did, in the order asked ("lookup <host>:
// 192.0.2.53:53 answered SERVFAIL, 192.0.2.54:53 did not answer"), wrapping
// ErrLookupUnanswered and the sentinel of each failure above; "lookup <host>:
// no name server to ask" (ErrLookupUnanswered) without servers.
base::Result<std::vector<asio::ip::address>> LookupOutcome(const LookupEvidence& evidence);

// The order in which the system uses a name's addresses (RFC 6724, the rules
// that decide between the addresses of a name: rule 1, an address this
// computer has no route to goes last; rule 6, by the default policy table's
// precedence: ::1 first, then IPv6, then IPv4, then 6to4, Teredo, ULA and
// the deprecated prefixes); otherwise the order given. `usable` tells whether
// this computer has a route to an address.
std::vector<asio::ip::address> SystemOrder(std::span<const asio::ip::address> addresses,
                                           const std::function<bool(const asio::ip::address&)>& usable);

// RFC 6724's default precedence of an address (IPv4 as ::ffff:0:0/96: 35).
int Precedence(const asio::ip::address& a);

}  // namespace shared
