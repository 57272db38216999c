#pragma once
// The facts the rules read: every check of a run as one item, and what the
// items establish, each under one name.
//
// Built once from the run record and never changed: the rules read them, the
// engine keeps which failed checks a finding has explained (see engine.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "checker/report/finding.hpp"
#include "checker/report/report_model.hpp"

namespace checker::diagnosis {

// What a check is: the two requests and the clock, or a test of its kind.
enum class Kind {
  PublicIp,  // the public-address request
  Date,      // the clock's NTP query
  Regions,   // the regions request
  Web,       // an HTTPS test
  Tcp,       // a TCP test (the broker's ports)
  VpnUdp,    // OpenVPN over UDP
  VpnTcp,    // OpenVPN over TCP
};

// Where a certificate's validity puts a moment.
enum class Validity { Before, Inside, After, Unknown };

// Where a certificate's validity puts `t`.
Validity ValidityAt(const CertificateFacts& c, std::chrono::sys_seconds t);

// One check of the run.
struct Check {
  std::size_t id = 0;  // its place among the run's checks
  std::string label;   // as the report names it: "public ip", "date", "regions" or a CheckLabel
  Kind kind = Kind::Web;
  const ConnectivityTest* test = nullptr;  // tests only
  const ProbeOutcome* outcome = nullptr;   // tests only
  bool failed = false;
  std::optional<FailureCode> failure;  // how it failed; nothing when it passed (or when the clock is only off)
  std::optional<Stage> stage;          // where a test failed
  const IcmpReport* icmp = nullptr;    // the ICMP error behind a refusal, when the system told it
  // The server a test reaches: its host, or for OpenVPN its region (one server
  // whose UDP and TCP endpoints the regions list may name differently).
  std::string server;
  std::string region;  // a test's region header without its colon
  // Another test of the same server got its service's answer (ServiceAnswered).
  bool sameServerAnswers = false;

  bool IsTest() const { return test != nullptr; }
  bool Vpn() const { return kind == Kind::VpnUdp || kind == Kind::VpnTcp; }
  // Over TCP: the broker's ports, the web hosts, OpenVPN's TCP fallback.
  bool OverTcp() const { return kind == Kind::Web || kind == Kind::Tcp || kind == Kind::VpnTcp; }
  bool Passed() const { return !failed; }
  // It failed in one of these ways.
  bool FailedWith(std::initializer_list<FailureCode> codes) const;

  // It failed at the first step where the peer must answer: the TCP
  // connection, or for UDP the answer to the hard reset. The requests and the
  // clock have no steps: for them, any failure.
  bool AtFirstStep() const;
  // Nothing came back at that step: no answer in time.
  bool Silent() const;
  // A no came back at that step: a TCP reset to the SYN, an ICMP unreachable to the datagram.
  bool Refused() const;
  // Silent or refused: the service was not reached.
  bool Unreached() const;
  // Something answered: it passed, or a peer, a filter in the peer's place or a name server said something.
  bool AnswerCame() const;
  // The service itself answered: it passed, or it failed only after its first step.
  bool ServiceAnswered() const;
  // A filter said no: an ICMP "administratively prohibited", an ICMP error
  // from an address other than the endpoint's, or a connect the system
  // reports unreachable while the same server answers on another port (its
  // host is up and routed, so what answered for this port is a filter). An
  // unreachable alone proves nothing more: a router's "host unreachable" (the
  // host is down) reads the same.
  bool RejectedByFilter() const;
  // The ICMP error came from an address that is not the endpoint's.
  bool IcmpFromElsewhere() const;
  // TCP connected, then the exchange stopped before TLS (or OpenVPN's hard
  // reset) completed: reset, closed or left unanswered.
  bool CutAfterConnect() const;
  // The connection was reset or closed right after it was made, before the
  // peer's first answer, and so was it on the second try.
  bool CutTwiceRightAfterConnect() const;
  // The connection was cut right after it was made, and the second try got past that: a one-off.
  bool CutThenPassed() const;
  // A web check's TLS handshake answered with an alert.
  bool AlertAtHandshake() const;
  // The regions answer gave the test an endpoint to reach: a host, and a port
  // from 1 to 65535 (always true for the requests and the clock).
  bool EndpointGiven() const;

  const HttpsFacts* Https() const;
  const OpenVPNFacts* OpenVPN() const;
  const CertificateFacts* Certificate() const;  // the leaf the server sent
  const ChainEnd* ChainEndSeen() const;
  std::string Host() const { return test ? test->Host : ""; }
  std::int64_t Port() const { return test ? test->Port : 0; }
  // "vpn-eu.example.com 1194/UDP"; the label for the requests and the clock.
  std::string Endpoint() const;
};

using Items = std::vector<const Check*>;

// The distinct labels of `items`, in order.
std::vector<std::string> Labels(const Items& items);
// The distinct hosts of the tests among `items`, in order.
std::vector<std::string> Hosts(const Items& items);
// `a`, then the items of `b` not in it.
Items Concat(Items a, const Items& b);
bool Contains(const Items& items, const Check* check);
// The items of `items` that failed in one of these ways.
Items FailedWith(const Items& items, std::initializer_list<FailureCode> codes);

// The facts of one run.
class Facts {
 public:
  explicit Facts(const RunRecord& run);
  Facts(const Facts&) = delete;
  Facts& operator=(const Facts&) = delete;

  const std::string& Domain() const { return run_.domain; }
  const std::string& NtpServer() const { return clock_.server; }
  // The clock's offset when an offset came (in tolerance or not).
  std::optional<std::chrono::nanoseconds> ClockOffset() const;
  bool ClockOff() const;  // an offset came, outside the tolerance
  std::chrono::system_clock::time_point StartedAt() const { return run_.startedAt; }
  // The first redirect of the public-address or the regions request, when it went to another host.
  const std::optional<std::string>& PublicIpRedirect() const { return publicIp_.request.redirectHost; }
  std::optional<std::string> RegionsRedirect() const;
  // The regions request's error text, when it failed.
  std::optional<std::string> RegionsErrorText() const;
  // The regions request succeeded and listed no VPN region.
  bool RegionsListEmpty() const { return regionsEmpty_; }
  // The run did not ask for the regions (--bypassregions).
  bool RegionsBypassed() const { return run_.regionsKnown && !run_.regionsRequest; }
  // `host` is the domain or a name below it.
  bool InDomain(std::string_view host) const;
  // The first redirect of the public-address or the regions request came
  // from a server whose certificate verified for the host asked.
  bool PublicIpRedirectVerified() const { return publicIp_.request.redirectFromVerifiedServer; }
  bool RegionsRedirectVerified() const;

  // Every check, in report order: the public address, the clock, the regions
  // request when it failed or listed no VPN region, then every test that has a probe.
  const std::vector<Check>& Checks() const { return checks_; }
  Items Select(const std::function<bool(const Check&)>& pred) const;
  const Check& PublicIp() const { return checks_[0]; }
  const Check& Date() const { return checks_[1]; }
  const Check* Regions() const;

  // Control packets sent again by the OpenVPN handshakes that servers
  // answered: loss on the path (a silent server's resends say nothing).
  std::int64_t ResentWhereAnswered() const;

  // Blocking, unless every check it hurts is a VPN endpoint and another VPN
  // endpoint works (the other transport of the region, another region). The
  // clock alone is a warning: the device works, its clock drifts.
  Severity ImpactOf(Items hurt) const;

  // `a` and `b` are one host: they reached the same address, or, where an
  // address is not known, they have one name.
  bool SameHost(const Check& a, const Check& b) const;

  // Two or more names among `items` that all reached one address: that
  // address, and the names in order. Nothing when they reached more than one
  // address, or fewer than two names did.
  struct SharedAddress {
    std::string address;
    std::vector<std::string> hosts;
  };
  std::optional<SharedAddress> SharedAddressOf(const Items& items) const;
  // The addresses the tests among `items` reached or tried, when there are
  // two or more and every one is private (RFC 1918, RFC 4193): names that
  // resolve to a network's internal addresses. Nothing otherwise.
  std::optional<std::vector<std::string>> PrivateAddressesOnly(const Items& items) const;

  // ---- certificates
  // The subjects of the cloud's root, as the chains verified up to it show it.
  std::set<std::string> CloudRootNames() const;
  // The chain names the cloud's root: verified up to it, or its last certificate issued by it.
  bool FromCloud(const Check& c) const;
  // The chain reaches a root this computer trusts, or the cloud's own: a name
  // mismatch is found only after the chain is built to a trusted root.
  bool TrustedChain(const Check& c) const;
  // The root the leaf's issuer chains to when the server left its
  // intermediate out: as the probe fetched it, or as a verified sibling from
  // the same issuer shows it. Nothing when nothing tells.
  std::optional<RootKind> MissingIntermediateRoot(const Check& c) const;
  // The same leaf (subject and issuer) at another web host.
  bool LeafAtOtherHosts(const Check& c) const;
  // Where the certificate's validity puts the test's start by this computer's
  // clock, and by the clock corrected by the NTP offset.
  Validity ValidityHere(const Check& c, const CertificateFacts& cert) const;
  Validity ValidityByNtp(const Check& c, const CertificateFacts& cert) const;

 private:
  std::optional<RootKind> KnownIntermediate(const Check& c) const;

  const RunRecord& run_;
  const PublicIpRecord publicIp_;
  const ClockRecord clock_;
  bool regionsEmpty_ = false;
  std::vector<Check> checks_;
};

}  // namespace checker::diagnosis
