#pragma once
// The HTTP CONNECT exchange that opens a tunnel through a web proxy (RFC 9110, 9.3.6), as plain
// functions on bytes: the request, how much of the answer may be read, the answer's head, and
// what the answer means. The dialers (checker/probes/proxy_dial.hpp on the blocking side,
// ovcore's networkio::HTTPProxyDialer on the coroutine side) only move these bytes.
//
// A tunnel is open once the proxy answered 2xx; every byte after that answer's head belongs to
// the target. The answer is therefore read in steps that never pass the end of its head
// (HeadBytesWanted), so nothing of the target's is taken from the socket.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shared/proxy.hpp"

namespace shared {

// How a connection through a proxy failed; each is a value of its own in a run's record.
enum class ProxyFailure {
  Unreachable,        // no connection to the proxy: its name unknown, refused, no route, no answer
  Silent,             // connected, but no whole answer came before the deadline
  Closed,             // the proxy closed the connection before it answered
  BadAnswer,          // what came back is no HTTP answer (or its head is longer than kMaxAnswerHead)
  Refused,            // 403: the proxy's rules forbid this target (a port other than 443, say)
  AuthRequired,       // 407 and no credentials were sent: the proxy wants them
  AuthFailed,         // 407 although Basic credentials were sent: wrong user name or password
  AuthUnsupported,    // 407 to credentials sent, and the proxy offers no Basic (NTLM, Negotiate only)
  TargetUnreachable,  // 502, 503 or 504: the proxy could not reach the target (squid answers 503
                      // when its connection failed; a 503 may also be a proxy too busy to serve:
                      // the answer's status and X-Squid-Error tell which)
  OtherStatus,        // any other answer that is not 2xx
};

// The failure's code in a record: "proxy_unreachable", "proxy_silent", "proxy_closed",
// "proxy_bad_answer", "proxy_refused", "proxy_auth_required", "proxy_auth_failed",
// "proxy_auth_unsupported", "proxy_target_unreachable", "proxy_status".
std::string_view ProxyFailureName(ProxyFailure failure);

// Wrapped by every error of a connection through a proxy, and, one per failure, the sentinel
// that tells which (ProxyFailureOf reads them back).
inline const base::Error ErrProxy = base::Error::New("proxy");
inline const base::Error ErrProxyUnreachable = base::Error::New("proxy unreachable");
inline const base::Error ErrProxySilent = base::Error::New("proxy silent");
inline const base::Error ErrProxyClosed = base::Error::New("proxy closed the connection");
inline const base::Error ErrProxyBadAnswer = base::Error::New("proxy answer is not HTTP");
inline const base::Error ErrProxyRefused = base::Error::New("proxy refused the target");
inline const base::Error ErrProxyAuthRequired = base::Error::New("proxy wants credentials");
inline const base::Error ErrProxyAuthFailed = base::Error::New("proxy rejected the credentials");
inline const base::Error ErrProxyAuthUnsupported = base::Error::New("proxy wants an unsupported authentication");
inline const base::Error ErrProxyTargetUnreachable = base::Error::New("proxy cannot reach the target");
inline const base::Error ErrProxyStatus = base::Error::New("proxy answered with an error");

// The sentinel of a failure, and the failure an error wraps (nothing: not a proxy's failure).
const base::Error& ProxyFailureError(ProxyFailure failure);
std::optional<ProxyFailure> ProxyFailureOf(const base::Error& err);

// An answer head longer than this is a bad answer.
inline constexpr std::size_t kMaxAnswerHead = 16384;

// The proxy's answer to CONNECT: its final status head (1xx heads before it are passed over).
struct ConnectAnswer {
  int status = 0;
  std::string reason;                    // the reason phrase, printable ASCII only, at most 128 bytes
  std::vector<std::string> authSchemes;  // the schemes of Proxy-Authenticate, in order ("Basic", "NTLM")
  std::string server;                    // the Server field (printable ASCII, at most 128 bytes), or ""
  std::string proxyError;                // squid's X-Squid-Error ("ERR_CONNECT_FAIL 111"), the same way, or ""
  std::size_t headLength = 0;            // bytes up to and including the head's empty line
};

// "CONNECT host:port HTTP/1.1", "Host: host:port" and, with credentials, "Proxy-Authorization:
// Basic <base64 of user:password>", each line ending in CRLF, then the empty line. IPv6 hosts are
// written in brackets. Fails (wrapping ErrProxy) when `host` could end a line (IsSafeHost) or
// port is 0.
base::Result<std::string> ConnectRequest(std::string_view host, std::uint16_t port,
                                         const ProxyCredentials* credentials);

// How many bytes may be read next without reading past the end of the answer's head, given the
// bytes read so far: 1 or 2 (the head ends at an empty line; lines end in LF, CRLF accepted).
std::size_t HeadBytesWanted(std::span<const std::uint8_t> soFar);

// The answer's final head when `bytes` hold it whole; nothing while it is incomplete. Bytes after
// the head are ignored. Errors (wrapping ErrProxyBadAnswer): no "HTTP/d.d NNN" status line, a
// field line without ':', a head longer than kMaxAnswerHead.
base::Result<std::optional<ConnectAnswer>> ParseConnectAnswer(std::span<const std::uint8_t> bytes);

// What the answer means: nothing when the tunnel is open (2xx), else the failure.
// `sentCredentials`: the request carried Basic credentials.
std::optional<ProxyFailure> FailureOfAnswer(const ConnectAnswer& answer, bool sentCredentials);

// The error of a failed CONNECT, wrapping ErrProxy and the failure's sentinel:
// "proxy <proxy address>: CONNECT <target>: <status> <reason>", and what it means for the
// credentials ("(the proxy wants credentials: Basic)", "(the credentials of user U were
// refused)"). Holds no password.
base::Error AnswerError(const HttpProxy& proxy, std::string_view target, const ConnectAnswer& answer,
                        ProxyFailure failure);

// The error of a failure before any answer (Unreachable, Silent, Closed, BadAnswer):
// "proxy <proxy address>: CONNECT <target>: <detail>", wrapping ErrProxy, the failure's sentinel
// and `cause` when there is one.
base::Error ExchangeError(const HttpProxy& proxy, std::string_view target, ProxyFailure failure,
                          std::string_view detail, const std::optional<base::Error>& cause = std::nullopt);

}  // namespace shared
