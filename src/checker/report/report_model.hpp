#pragma once
// The report model: what a run checks and what it found, check by check.
//
// The regions and their tests are what a run checks; the records are the
// verdicts and error texts the coloured report prints, and the facts a machine
// reader wants beside them (where a check stopped, how long it took, what it
// reached and what the peer showed). The probes fill these records, the text
// and JSON renderers read them; neither knows the other.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.hpp"
#include "checker/report/check_result.hpp"
#include "checker/report/failure.hpp"

namespace checker {

struct ConnectivityTest {
  std::string Host;
  std::string Proto;  // "tcp" or "udp"
  std::int64_t Port = 0;
  std::string Type;   // "tcp", "https" or "openvpn": selects the probe
};

// The far end of a connection or of a datagram: an address and a port.
struct SocketAddress {
  asio::ip::address address;
  std::uint16_t port = 0;

  // "ip:port", an IPv6 address in square brackets ("[::1]:1194").
  std::string Text() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The address of Text()'s form; nothing for any other text.
std::optional<SocketAddress> ParseSocketAddress(std::string_view text);

// A named group of connectivity tests, one block of the report.
struct Region {
  std::string Name;
  std::string Subname;  // empty for the fixed regions, "vpn" for fetched ones
  std::vector<ConnectivityTest> Tests;
};

// The region's header: Subname, a blank, Name and ":", without blanks at either end.
std::string RegionHeader(const Region& region);

// How the report names a test's endpoint: host, port, "/" and the transport
// in capitals, e.g. "vpn-eu.example.com 1194/UDP".
std::string EndpointLabel(const ConnectivityTest& test);

// The host of the cloud's own service (the regions list and the public address): "app." and the
// domain. The service is asked over HTTPS on port 443.
std::string CloudServiceHost(std::string_view domain);

// How a run names one of its tests: the region's header without its colon, a
// blank and the endpoint ("vpn eu vpn-eu.example.com 1194/UDP", "https
// pairing.example.com 443/TCP"). The diagnosis's evidence, the status line and
// a tunnel's log lines all use it. It is raw data, as the cloud sent the names:
// whatever writes it to a terminal escapes it there.
std::string CheckLabel(const Region& region, const ConnectivityTest& test);

// The steps of a check, in the order they happen. A failed check names the
// step that did not complete; an OpenVPN test also names the last one that did.
// TCP and HTTPS probes use Resolve to Certificate; the OpenVPN probe all but
// nothing after DataKeys.
enum class Stage {
  Resolve,       // the name lookup
  Connect,       // the TCP connection; for UDP, which has none, the first packet sent (a
                 // refusal or silence shows at the next step, OpenVPNReset)
  OpenVPNReset,  // the server's answer to the client's hard reset
  TLSHandshake,  // the TLS handshake
  Certificate,   // the server certificate's verification
  KeyExchange,   // the key-method-2 messages
  PushReply,     // the answer to the push request
  DataKeys,      // the data-channel keys
};

// "resolve", "connect", "openvpn_reset", "tls_handshake", "certificate",
// "key_exchange", "push_reply", "data_keys".
std::string_view StageName(Stage stage);

// The fields of a certificate a report shows.
struct CertificateFacts {
  std::string subject;     // distinguished-name string
  std::string commonName;  // the subject's common name, "" when none
  std::string issuer;      // distinguished-name string
  std::optional<std::chrono::sys_seconds> expiry;  // end of validity, whole seconds (years 1 to 9999)
  std::string authorityKeyId;                // upper-case hex, "" when absent
  std::vector<std::string> subjectAltNames;  // DNS names and IP addresses, in order
  std::optional<std::chrono::sys_seconds> notBefore = std::nullopt;  // start of validity, whole seconds
};

// What a completed TLS handshake showed.
struct TLSFacts {
  std::string version;  // e.g. "TLSv1.3"
  std::string cipher;   // e.g. "TLS_AES_256_GCM_SHA384"
};

// Which root a verified chain ended at.
enum class RootKind {
  Cloud,    // the cloud's own root, built into the program
  Public,   // a root of the public web PKI (the build machine's ca-certificates)
  Other,    // another root this computer trusts: the device would not
  Unknown,  // the chain was not verified, so it ended at no trusted root
};

// "cloud", "public", "other", "unknown".
std::string_view RootKindName(RootKind kind);

// Which trust store accepted a server's chain: OpenSSL's (the system's roots and the cloud's, as
// loaded into it), or, when that found no trusted root for it, the Windows one, asked through
// CryptoAPI, which fetches a root Windows installs only when a chain first needs it.
enum class TrustStore { OpenSSL, Windows };

// "openssl", "windows".
std::string_view TrustStoreName(TrustStore store);

// The last certificate of a server's chain: after a verified handshake the
// trusted root the chain was verified up to, otherwise the last certificate
// the server sent (whose issuer is then the root it claims).
struct ChainEnd {
  std::string subject;  // distinguished-name string
  std::string issuer;   // distinguished-name string
  std::string sha256;   // SHA-256 of its DER form, 64 lower-case hex digits
  RootKind root = RootKind::Unknown;
};

struct HttpsFacts {
  std::optional<TLSFacts> tls;                  // once the handshake completed
  std::optional<CertificateFacts> certificate;  // the leaf, once the server sent one
  std::optional<ChainEnd> chainEnd;             // once the server sent a certificate
  // Whether the leaf is valid for the host asked for (checked even when its
  // chain was not trusted); nothing before a leaf came.
  std::optional<bool> certificateMatchesHost;
  // When the chain the server sent reached no trusted root: the root that the
  // leaf's issuer, fetched from the leaf's own "CA issuers" address, chains to
  // (the server left its intermediate out). Nothing when it was not found.
  std::optional<RootKind> missingIntermediateRoot;
  // Which store accepted the chain; nothing when none did (or no chain was checked).
  std::optional<TrustStore> trustStore = std::nullopt;
};

// How the server answered the push request.
enum class PushAuth { Accepted, Rejected };

struct OpenVPNFacts {
  std::string transport;                    // "udp" or "tcp"
  std::optional<Stage> stageReached;        // the last step that completed
  std::optional<TLSFacts> tls;              // the control channel's TLS session
  std::optional<CertificateFacts> certificate;  // the server's certificate, once sent
  std::optional<ChainEnd> chainEnd;             // the last certificate the server sent
  std::optional<PushAuth> auth;             // once an answer to the push request came
  std::optional<std::string> authMessage;   // the server's reason for AUTH_FAILED, when it gave one
  // From a push reply (absent after AUTH_FAILED or before the reply).
  std::optional<std::string> ifconfig;
  std::optional<std::int64_t> peerId;
  std::optional<std::string> dataCipher;  // the pushed cipher, else the client's own one
  // Control-channel packets (hard resets, control and acknowledgement packets).
  std::int64_t controlPacketsSent = 0;
  std::int64_t controlPacketsReceived = 0;
  std::int64_t controlPacketsRetransmitted = 0;
};

// An ICMP error that the system reported for a check's packets (where it
// tells them: on Linux the socket's error queue).
struct IcmpReport {
  int type = 0;     // ICMPv4 type (3: destination unreachable), or ICMPv6 type
  int code = 0;     // the type's code (3: port unreachable, 13: communication prohibited)
  bool v6 = false;  // an ICMPv6 message
  std::optional<asio::ip::address> source = std::nullopt;  // the host that sent it, when the system said
  // Type 3 with code 9, 10 or 13 (ICMPv6: type 1, code 1): a filter said no.
  bool AdministrativelyProhibited() const;
};

// The TLS handshake tried again after the first try stalled once connected:
// once with small TCP segments (a path that drops large packets lets those
// through), and once more at the normal size, which tells whether the size
// decides or the first stall was a one-off.
struct SmallSegmentRetry {
  int segmentSize = 1200;  // the TCP maximum segment size set before the connect
  bool supported = true;   // false: the system cannot set it, and no retry was made
  bool succeeded = false;  // the retry's handshake completed
  // The try at the normal size stalled again once connected; nothing when it was not made.
  std::optional<bool> normalSizeStalledAgain = std::nullopt;
  // The segment size the first try's connection used, when the system told it.
  std::optional<int> normalSegmentSize = std::nullopt;
};

// A check that failed right after its connection was made (the connection
// reset or closed before the peer's first answer) tried once more within its
// budget: a rule that cuts every connection does it again, a one-off does not.
struct SecondTry {
  bool ok = false;                          // the second try passed
  std::optional<FailureCode> failure = {};  // how it failed
  std::optional<Stage> stage = {};          // where
};

// What one probe of a region's test returns.
struct ProbeOutcome {
  ProbeOutcome() = default;
  // A bare verdict: no stage, time or facts (tests and simple fakes).
  ProbeOutcome(CheckResult r) : result(std::move(r)) {}  // NOLINT: a verdict is an outcome

  CheckResult result;
  std::optional<Stage> stage;  // the step that did not complete; nullopt on success
  // How the check failed, when the probe knew it (see Failure()).
  std::optional<FailureCode> failure;
  std::chrono::nanoseconds started{0};  // from the start of the run
  std::chrono::nanoseconds elapsed{0};
  std::optional<SocketAddress> remoteAddress;  // the connection made, or the address tried last
  std::optional<IcmpReport> icmp;            // the ICMP error behind a refusal, when the system told it
  std::optional<SmallSegmentRetry> smallSegments;  // after a TLS handshake that stalled once connected
  std::optional<SecondTry> secondTry;              // after a connection cut before the peer's first answer
  std::variant<std::monostate, HttpsFacts, OpenVPNFacts> facts;

  // How the check failed: the probe's code, else the one its error carries,
  // else Other; nothing on success.
  std::optional<FailureCode> Failure() const;
};

// One region of the run with the outcome of each of its tests, in test order:
// outcomes[t] is nothing until test t has finished.
struct RegionRecord {
  Region region;
  std::vector<std::optional<ProbeOutcome>> outcomes;

  // The outcome of test t, or, while it is not known (or for a test beyond
  // the outcomes), a failed outcome without error, stage or facts.
  const ProbeOutcome& Outcome(std::size_t t) const;
};

// One HTTPS request to the cloud's services (the public address, the regions):
// when it ran and what it reached on the way.
struct RequestRecord {
  std::chrono::nanoseconds started{0};  // from the start of the run
  std::chrono::nanoseconds elapsed{0};
  std::optional<SocketAddress> remoteAddress = std::nullopt;  // the server reached, or tried, last
  std::optional<std::string> redirectHost = std::nullopt;     // the first redirect's host, when it went elsewhere
  // That redirect came from a server whose certificate verified for the host asked (the cloud's own
  // answer: nothing in the path can answer behind a verified handshake).
  bool redirectFromVerifiedServer = false;
  std::optional<TrustStore> trustStore = std::nullopt;        // which store accepted the server's chain
};

struct PublicIpRecord {
  base::Result<std::string> address = std::string();
  RequestRecord request = {};
  bool Ok() const { return address.has_value() && !address->empty(); }
  // The code the error carries (BadAnswer for an empty answer); nothing when Ok().
  std::optional<FailureCode> Failure() const;
};

struct ClockRecord {
  base::Result<std::chrono::nanoseconds> offset = std::chrono::nanoseconds(0);
  std::string server;
  std::chrono::nanoseconds elapsed{0};
  std::chrono::nanoseconds started{0};          // from the start of the run
  std::optional<IcmpReport> icmp = std::nullopt;  // the ICMP error behind a refused query, when the system told it
  // The code the error carries; nothing when an offset came (in tolerance or not).
  std::optional<FailureCode> Failure() const;
};

// True when a clock offset lies outside -300 s .. +300 s (both ends inside).
bool ClockOutOfTolerance(std::chrono::nanoseconds offset);

// A clock offset in whole seconds, truncated toward zero.
std::int64_t OffsetSeconds(std::chrono::nanoseconds offset);

// The run, in report order: filled in while its checks run (a slot stays
// empty until its check has finished), complete once the last has.
struct RunRecord {
  std::string domain;
  std::chrono::system_clock::time_point startedAt;
  std::chrono::nanoseconds duration{0};
  // The region list is final: the regions request has answered, or the run
  // does not make it (--bypassregions).
  bool regionsKnown = false;
  std::optional<RequestRecord> regionsRequest;  // once the regions request, when made, has answered
  std::optional<base::Error> regionsError;      // the regions request's error, when it failed
  std::optional<PublicIpRecord> publicIp;
  std::optional<ClockRecord> clock;
  std::vector<RegionRecord> regions;  // the fixed ones from the start, the fetched ones once known

  // The code the regions request's error carries; nothing when it succeeded or was not made.
  std::optional<FailureCode> RegionsFailure() const;
};

}  // namespace checker
