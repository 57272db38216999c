#pragma once
// What a tunnel needs to know before it starts: the client options and the
// configuration that bundles them with the logger and the handshake tracer.
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "ovcore/internal/model/logger.hpp"
#include "ovcore/internal/model/vocabulary.hpp"
#include <asio/ip/address.hpp>

#include "shared/host_port.hpp"
#include "shared/proxy.hpp"

namespace ovcore::config {

using Proto = std::string;        // "udp" or "tcp"
using Compression = std::string;  // "stub", "lzo-no", "empty"; anything else: none announced

struct OpenVPNOptions {
  std::string Remote;
  std::string Port;
  std::string Proto;  // Proto: "udp" or "tcp"
  std::string Username;
  std::string Password;
  std::string CAPath;
  std::string CertPath;
  std::string KeyPath;
  std::vector<uint8_t> CA;
  std::vector<uint8_t> Cert;
  std::vector<uint8_t> Key;
  std::string Cipher;
  std::string Auth;
  std::string TLSMaxVer;
  std::string Compress;  // Compression
  std::string ProxyOBFS4;

  // Certificates come from files only when all three paths are set.
  bool ShouldLoadCertsFromPath() const { return !CertPath.empty() && !KeyPath.empty() && !CAPath.empty(); }
  // The options string the client sends in its key message: empty without a
  // cipher; else "V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto UDPv4|TCPv4,
  // cipher C,auth A,keysize K,key-method 2,tls-client" (K the second hyphen-
  // separated part of the cipher, empty if none) and the compression suffix.
  std::string ServerOptionsString() const;
};

struct Remote {
  std::string IPAddr;
  std::string Endpoint;  // "[v6]:port" or "host:port"
  std::string Protocol;
};

// The address text: "[" host "]:" port for a host containing a colon, else host ":" port.
using shared::JoinHostPort;

class Config;
using Option = std::function<void(Config&)>;

class Config {
 public:
  const std::shared_ptr<struct OpenVPNOptions>& Options() const { return openvpnOptions_; }
  const std::shared_ptr<model::Logger>& Logger() const { return logger_; }
  const std::shared_ptr<model::HandshakeTracer>& Tracer() const { return tracer_; }
  // The endpoint to dial, built from the current options.
  struct Remote Remote() const;
  // The remote's addresses when the caller looked its name up already (the
  // dial then asks no resolver); empty: the dial looks the name up.
  const std::vector<asio::ip::address>& RemoteAddresses() const { return remoteAddresses_; }
  // How long the dial (the lookup and the connection) may take at most,
  // within the caller's context; nothing: as long as the context allows.
  std::optional<std::chrono::nanoseconds> DialTimeout() const { return dialTimeout_; }
  // The web proxy that a TCP remote is dialled through (HTTP CONNECT); nothing: directly. A UDP
  // remote is always dialled directly.
  const std::optional<shared::ProxyEndpoint>& HTTPProxy() const { return httpProxy_; }
  // When the caller's check began: the dial's attempts (HandshakeTracer::
  // OnDialAttempts) count their times from it; from the dial's start when unset.
  std::optional<std::chrono::steady_clock::time_point> CheckStart() const { return checkStart_; }

  friend Config NewConfig(std::vector<Option> options);
  friend Option WithOpenVPNOptions(std::shared_ptr<struct OpenVPNOptions> o);
  friend Option WithLogger(std::shared_ptr<model::Logger> logger);
  friend Option WithHandshakeTracer(std::shared_ptr<model::HandshakeTracer> tracer);
  friend Option WithRemoteAddresses(std::vector<asio::ip::address> addresses);
  friend Option WithDialTimeout(std::chrono::nanoseconds timeout);
  friend Option WithHTTPProxy(shared::ProxyEndpoint proxy);
  friend Option WithCheckStart(std::chrono::steady_clock::time_point start);

 private:
  std::optional<shared::ProxyEndpoint> httpProxy_;
  std::vector<asio::ip::address> remoteAddresses_;
  std::optional<std::chrono::nanoseconds> dialTimeout_;
  std::optional<std::chrono::steady_clock::time_point> checkStart_;
  std::shared_ptr<struct OpenVPNOptions> openvpnOptions_;
  std::shared_ptr<model::Logger> logger_;
  std::shared_ptr<model::HandshakeTracer> tracer_;
};

// Empty options, the default logger and the no-op tracer, then the option
// functions in order.
Config NewConfig(std::vector<Option> options = {});
Option WithOpenVPNOptions(std::shared_ptr<OpenVPNOptions> o);
Option WithLogger(std::shared_ptr<model::Logger> logger);
Option WithHandshakeTracer(std::shared_ptr<model::HandshakeTracer> tracer);
// The addresses of the remote's name, already looked up: the dial tries them
// in order and its texts still name the remote as the options give it.
Option WithRemoteAddresses(std::vector<asio::ip::address> addresses);
// Bounds the dial: a connection that gets no answer fails once `timeout` has
// passed ("... context deadline exceeded"), before the caller's deadline.
Option WithDialTimeout(std::chrono::nanoseconds timeout);
// Dials a TCP remote through the web proxy: the proxy's CONNECT to the remote's name and port
// (the proxy looks the name up; RemoteAddresses are not used then), and the OpenVPN exchange
// inside the tunnel it opens. A UDP remote is dialled directly all the same.
Option WithHTTPProxy(shared::ProxyEndpoint proxy);
// The start of the caller's check, from which the dial's attempts count
// their times.
Option WithCheckStart(std::chrono::steady_clock::time_point start);

// The process-wide default logger: drops debug records, writes every info and
// warning record as one line on standard error:
// "2006/01/02 15:04:05  info message..." (level right-aligned in 5, message
// left-aligned in 25). The message is written through
// shared::EscapeForTerminal: text from the network cannot steer the terminal,
// and printable text is written unchanged.
std::shared_ptr<model::Logger> DefaultLogger();

// Where the default logger and the plain standard-error logger put their
// lines: standard error, unless a program routes them elsewhere (one that
// draws a status line on the same terminal, say). Each call receives one
// whole line with its line end; calls never overlap.
void SetStdErrWriter(std::function<void(std::string_view line)> writer);
// Writes one line the way the loggers do.
void WriteStdErr(std::string_view line);

// The plain standard-error logger: one line "YYYY/MM/DD HH:MM:SS <msg>" in
// local time. The few messages that bypass the structured logger use it. The
// message is escaped like the default logger's. Its lines are limited like a
// tunnel's (logging/limiter.hpp), for the whole process, the kind being the
// text before the message's first colon; lines still left out at exit are
// counted in one last line per kind.
void StdErrLog(std::string_view msg);
// Writes those last lines now, as the exit would (for a program that ends
// without running exit handlers).
void FlushStdErrLog();

// Formats one record line of the default logger (without the line end), with
// the current local time.
std::string FormatLogLine(std::string_view level, std::string_view msg);
// The same with a given local time: "YYYY/MM/DD hh:mm:ss", a blank, the level
// right-aligned in 5, a blank, the message left-aligned in 25 (longer ones whole).
std::string FormatLogLine(const std::tm& localTime, std::string_view level, std::string_view msg);

}  // namespace ovcore::config
