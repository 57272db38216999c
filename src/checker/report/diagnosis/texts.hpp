#pragma once
// Every sentence of the diagnosis, in one place, so that its wording is
// reviewed once: how a check is named, the words that join names, and the
// summary and action of each finding, from the words its rule's claim gives.
//
// Names of hosts and checks come from the run record as the network and the
// cloud sent them: whatever writes a sentence to a terminal escapes it there.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checker/report/diagnosis/facts.hpp"
#include "checker/report/diagnosis/rule.hpp"

namespace checker::diagnosis::texts {

// ---- words --------------------------------------------------------------------

// "a", "a and b", "a, b and c".
std::string JoinWords(const std::vector<std::string>& words);
// The distinct values in first-seen order.
std::vector<std::string> Distinct(const std::vector<std::string>& values);
// "the ..." at the start becomes "The ..."; a host name keeps its case.
std::string Sentence(std::string s);
// `one` or `many`, by how many things a sentence names.
const char* Verb(std::size_t n, const char* one, const char* many);
// "1 h 0 min 5 s", "7 min 30 s", "301 s".
std::string Duration(std::int64_t seconds);
// "2027-01-02 10:00:00 UTC".
std::string Day(std::chrono::sys_seconds t);

// How a summary names a check: "the public-address request", "the NTP query
// to ntp.example.com 123/UDP", "the regions request", or its endpoint.
std::string Name(const Facts& facts, const Check& c);
// The distinct names of `items`, in order.
std::vector<std::string> Names(const Facts& facts, const Items& items);
// The transports and ports of the tests among `items`: "TCP 443, TCP 8883 and UDP 1194".
std::string TransportPorts(const Items& items);
// "UDP to port 1194 of vpn-eu.example.com", for each test among `items`.
std::vector<std::string> AllowEach(const Items& items);
// "; a and b all reached one address, A: a DNS filter that answers ..." when
// two or more names among `items` reached one address; "" otherwise.
std::string SharedAddressClause(const Facts& facts, const Items& items);

// A well-known name outside `domain` to look up ("example.com", unless that is
// the domain or above it).
std::string NameOutside(const std::string& domain);
// The names a lookup failed for: the hosts of the tests, then "the name of"
// each request's check.
std::vector<std::string> NamesLookedUp(const Facts& facts, const Items& items);

// ---- nothing answers ---------------------------------------------------------------

// No name server answers (`lookups`: every lookup failed, `refused` every one
// refused), or nothing answers at all.
Said NoNetwork(const std::string& domain, bool lookups, bool refused);
// Names resolve, nothing else answers; NTP too when `ntpAnswers`. `internal`:
// the private addresses every name resolved to (split DNS fits), if so;
// `sharedAddress`: SharedAddressClause of the tests.
Said AllDropped(const std::string& domain, bool ntpAnswers, const std::string& transportPorts,
                const std::vector<std::string>& internal, const std::string& sharedAddress);
Said AllRejected(const std::string& domain, const std::string& transportPorts);

// ---- this computer -----------------------------------------------------------------

Said LocalFirewall(const std::vector<std::string>& names);

// ---- names -------------------------------------------------------------------------

Said DnsFiltering(const std::string& domain, const std::vector<std::string>& names, const std::vector<std::string>& hosts);
// No name of the cloud resolves: `allMissing` every lookup said no such host;
// otherwise some did (`anyMissing`) or none.
Said DnsFailureForEveryName(const std::string& domain, const std::vector<std::string>& names, bool allMissing,
                            bool anyMissing);
// Some names resolve (`domainResolves`: names of the domain among them, else
// only names outside it): `missing` have no such host, `unanswered` (two or
// more, or none) got no answer; `evidence` names them all.
Said DnsFailureForSomeNames(const std::string& domain, const std::vector<std::string>& missing,
                            const std::vector<std::string>& unanswered, const std::vector<std::string>& evidence,
                            bool domainResolves);

// ---- the clock ---------------------------------------------------------------------

// `seconds` the NTP server's clock minus this computer's; the names of the
// checks whose certificates are not yet valid, expired, or fail on dates
// otherwise here (of `explained` checks in all), and of those that pass here
// with a certificate outside its validity by the NTP server's clock.
Said ClockSkew(const std::string& ntpServer, std::int64_t seconds, const std::vector<std::string>& notYet,
               const std::vector<std::string>& expired, const std::vector<std::string>& otherDates,
               std::size_t explained, const std::vector<std::string>& hidden);

// ---- certificates ------------------------------------------------------------------

Said CaptivePortal(const std::vector<std::string>& hosts, const std::string& certificateFor, const std::string& issuer,
                   bool sameForAll, const std::optional<std::string>& publicIpRedirect,
                   const std::optional<std::string>& regionsRedirect);
// `trusted`: chains verified up to `trustedRoots`; `unknown`: certificates
// for the right names chaining to `unknownRoots`, which this computer does not
// trust (`leafOnly`: a server sent its leaf alone); `refused`: requests
// answered with an HTTP error status through such a proxy (`regions` among them).
Said TlsInterception(const std::string& domain, const std::vector<std::string>& trusted,
                     const std::vector<std::string>& trustedRoots, const std::vector<std::string>& unknown,
                     const std::vector<std::string>& unknownRoots, bool leafOnly, const std::string& sharedAddress,
                     const std::vector<std::string>& refused, bool regions, bool someHostsOnly);

// What is wrong with one certificate of the cloud's.
struct CertificateFault {
  enum Kind {
    Dates,             // expired, or not yet valid
    NotForHost,        // for another name, from a trusted chain
    NoIntermediate,    // sent without the intermediate that links it to missingRoot
    Unreadable,        // missing, or not readable
    NotForServerName,  // an OpenVPN server's, for another name
    NotTheCloudsRoot,  // an OpenVPN server's, not verified against the cloud's root
    NotForTheNameAsked,  // a request's, for another name (from a trusted root)
    ForeignAtOneHost,    // for another name, from no trusted root, at one host while others pass
  };
  Kind kind = Dates;
  std::string endpoint;
  std::string host;
  bool certificateSeen = false;
  Validity here = Validity::Unknown;   // where its validity puts the check's start by this computer's clock
  Validity byNtp = Validity::Unknown;  // and by the NTP server's
  std::optional<std::chrono::sys_seconds> notBefore;
  std::optional<std::chrono::sys_seconds> expiry;
  std::vector<std::string> altNames;
  std::string commonName;
  RootKind missingRoot = RootKind::Unknown;
  std::string chainIssuer;
  bool foreignRoot = false;     // the chain names a root that is not the cloud's
  bool regionsRequest = false;  // the regions request's: no VPN endpoint was tested
};
// `clockKnown`: an NTP offset came (`offsetSeconds`, the NTP server's clock
// minus this computer's); `clockOff`: outside the tolerance.
Said CertificateFaults(const std::vector<CertificateFault>& faults, bool clockKnown, bool clockOff,
                       std::int64_t offsetSeconds);

// ---- the regions service -------------------------------------------------------------

enum class RegionsFailure { EmptyList, HttpStatus, BadAnswer, Tls, TlsAlert };
Said RegionsUnavailable(RegionsFailure how, const std::string& error);
// An endpoint of a region the regions answer left without a host or port.
struct MissingEndpoint {
  std::string region;
  bool udp = false;  // the primary (UDP) endpoint, else the fallback (TCP)
  bool noHost = false;
  bool noPort = false;
};
Said RegionsIncomplete(const std::vector<MissingEndpoint>& endpoints);
Said RegionsBypassed();

// ---- TLS on the path --------------------------------------------------------------

// `small` completed with `segmentSize`-byte segments after stalling twice
// at the normal size (`normalSegmentSize`, when the system told it).
Said MtuBlackhole(const std::vector<std::string>& small, int segmentSize, std::optional<int> normalSegmentSize,
                  const std::vector<std::string>& requests);

// How an exchange stopped once TCP was connected: cut (reset or closed, which
// a system may report either way for the same reset) or left unanswered.
enum class Cut { Cut, Stalled, StalledWithSmallSegmentsToo };
// A TLS handshake answered with an alert while another name at the same address passed.
struct Alerted {
  std::string endpoint;
  std::string passing;  // the endpoint that passed there
  std::string address;
};
// Each cut endpoint and how; the alerted ones; `allStalled` every one
// stalled; `unretried` the stalls that could not be tried with small
// segments; `everyWebHost` every web host was stopped; `hosts` to allow.
Said TlsFiltering(const std::vector<std::pair<std::string, Cut>>& cuts, const std::vector<Alerted>& alerted,
                  bool allStalled, const std::vector<std::string>& unretried, bool everyWebHost,
                  const std::vector<std::string>& hosts);

// ---- OpenVPN ---------------------------------------------------------------------

// `otherHosts`: silent UDP endpoints that are other hosts than their regions' working TCP ones.
Said UdpBlocked(const std::vector<std::string>& udp, const std::vector<std::string>& tcpWorks, bool ntpSilent,
                const std::string& ntpServer, const std::vector<std::string>& ports,
                const std::vector<std::string>& hosts, const std::vector<std::string>& otherHosts);
// `tcp` cut `tcpHow` (`atReset`: at the hard reset), `udp` stalled after the
// hard reset; `works` a check that shows the same traffic works;
// `blackholeStall` a TCP stall on a path with an MTU black hole.
Said OpenVPNFiltered(const std::vector<std::string>& tcp, Cut tcpHow, bool atReset, const std::vector<std::string>& udp,
                     const std::optional<std::string>& works, bool blackholeStall,
                     const std::vector<std::string>& hosts);

// ---- endpoints and ports ---------------------------------------------------------------

struct DownServer {
  std::vector<std::string> hosts;  // its names (an OpenVPN region's two endpoints may differ)
  std::string region;
  struct Port {
    std::int64_t port;
    bool udp;
  };
  std::vector<Port> ports;
  bool refusedToo = false;  // some port refused rather than stayed silent
  bool allRefused = false;  // every port refused
  bool vpnPeers = false;    // the peers that answer are other VPN servers
};
Said EndpointDown(const std::vector<DownServer>& servers, const std::vector<std::string>& hosts);

struct IcmpWords {
  std::string source;
  int type = 0;
  int code = 0;
  bool prohibited = false;  // administratively prohibited
};
struct BlockedPort {
  std::string endpoint;
  bool filter = false;             // a filter's no; else silence, or resets
  std::optional<IcmpWords> icmp;   // the filter's ICMP error, when the system told it
  bool resetTwice = false;         // reset right after connect, on the second try too (else silent)
  std::string answering;           // the endpoint of the same server that answers
  bool sameHost = true;            // that endpoint is the same host (else another host of the same region)
  std::string host;                // the endpoint's host
};
Said PortBlocked(const std::vector<BlockedPort>& ports, std::int64_t resentWhereAnswered,
                 const std::vector<std::string>& allow);

enum class Refusal { TcpReset, IcmpPortUnreachable, IcmpUnreachable };
Said EndpointRefused(const std::vector<std::string>& names, const std::vector<Refusal>& hows, bool fromEndpoint,
                     const std::string& sharedAddress, const std::vector<std::string>& allow);

// ---- NTP -------------------------------------------------------------------------

// Silent; rejected by a filter (administratively prohibited); reported
// unreachable without more (a router's word, or a filter's); refused.
enum class NtpFailure { Silent, Filtered, Unreachable, Refused };
Said NtpBlocked(const std::string& ntpServer, NtpFailure how, const std::optional<IcmpWords>& icmp);

// ---- what is left ---------------------------------------------------------------

Said Unexplained(std::size_t failed, const std::vector<std::string>& labels, bool regions);
// `bypassed`: the run did not test the VPN endpoints.
Said AllClear(const std::string& domain, bool bypassed);

}  // namespace checker::diagnosis::texts
